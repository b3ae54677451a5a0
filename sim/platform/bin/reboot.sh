#!/bin/sh
# Stand-in for the platform's device restart script on the simulated device:
# records the request in the sandbox and returns, restarting nothing.
if [ -z "$KIV_ROOT" ]; then
	echo "reboot.sh (simulated): KIV_ROOT is not set, refusing to run" >&2
	exit 1
fi
dir="$KIV_ROOT/tmp/sim"
mkdir -p "$dir" || exit 1
printf '%s reboot.sh %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$dir/reboot.log"
exit 0
