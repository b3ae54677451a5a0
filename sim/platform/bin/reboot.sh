#!/bin/sh
# Stand-in for the platform's device restart script on the simulated device:
# records the request in the sandbox; when a kivsim supervisor runs the
# device, asks it to reboot the device (every daemon restarts, /tmp is laid
# out afresh, /etc/config and the identity stay).
if [ -z "$KIV_ROOT" ]; then
	echo "reboot.sh (simulated): KIV_ROOT is not set, refusing to run" >&2
	exit 1
fi
dir="$KIV_ROOT/tmp/sim"
mkdir -p "$dir" || exit 1
printf '%s reboot.sh %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$dir/reboot.log"
. "$(dirname "$0")/../lib/supervisor.sh"
kivsim_request reboot "$*"
exit 0
