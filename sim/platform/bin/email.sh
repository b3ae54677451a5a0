#!/bin/sh
# Stand-in for the platform's e-mail script on the simulated device: sends
# nothing, records each mail in the sandbox.
#
#   email.sh alivetest                exit 1: the SMTP server answers, 2: none is
#                                     configured, 0: no answer
#   email.sh send <body file> <to>    exit 1: sent, else failed
#
# State: $KIV_ROOT/tmp/sim/email.conf, key=value lines (the last of a key
# wins): alive=<exit status of alivetest> (default 1), send=<exit status of
# send> (default 1), subject=<subject of every mail> (default "Router alarm").
# Each mail sent is written to $KIV_ROOT/tmp/sim/mail/<n>.eml ("To: ",
# "Subject: ", a blank line, the body byte for byte); every request is
# appended to $KIV_ROOT/tmp/sim/email.log.
if [ -z "$KIV_ROOT" ]; then
	echo "email.sh (simulated): KIV_ROOT is not set, refusing to run" >&2
	exit 1
fi
dir="$KIV_ROOT/tmp/sim"
mkdir -p "$dir/mail" || exit 0
printf '%s email.sh %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$dir/email.log"

setting() {
	value=$2
	if [ -f "$dir/email.conf" ]; then
		line=$(grep "^$1=" "$dir/email.conf" | tail -n 1)
		[ -n "$line" ] && value=${line#*=}
	fi
	printf '%s' "$value"
}

case "$1" in
	alivetest)
		[ $# -eq 1 ] || exit 0
		exit "$(setting alive 1)"
		;;
	send)
		[ $# -eq 3 ] || exit 0
		body=$2
		# The body is a file of the device: read it inside the sandbox only.
		case "$body" in
			/tmp/*) ;;
			*) echo "email.sh (simulated): body file must lie under /tmp" >&2; exit 0 ;;
		esac
		case "$body" in
			*/../*|*/..) echo "email.sh (simulated): body file must lie under /tmp" >&2; exit 0 ;;
		esac
		status=$(setting send 1)
		[ "$status" = 1 ] || exit "$status"
		n=$(ls "$dir/mail" | wc -l)
		n=$((n + 1))
		file=$(printf '%s/mail/%04d.eml' "$dir" "$n")
		{
			printf 'To: %s\n' "$3"
			printf 'Subject: %s\n\n' "$(setting subject 'Router alarm')"
			cat "$KIV_ROOT$body"
		} > "$file.tmp" && mv "$file.tmp" "$file"
		exit 1
		;;
esac
echo "usage: email.sh alivetest | send <body file> <address>" >&2
exit 0
