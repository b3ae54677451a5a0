# Sourced by the stand-ins that restart programs or the device: whether a
# kivsim supervisor runs the sandbox's device, and how to ask it to act.
# The request format is described in sim/kivsim/README.md ("Restarts").

# Prints the supervisor's pid; fails when none runs (no pid file, a dead
# pid, or a pid that now belongs to another program).
kivsim_supervisor() {
	ks_pid=$(cat "$KIV_ROOT/tmp/sim/kivsim.pid" 2>/dev/null) || return 1
	case "$ks_pid" in '' | *[!0-9]*) return 1 ;; esac
	kill -0 "$ks_pid" 2>/dev/null || return 1
	case "$(readlink "/proc/$ks_pid/exe" 2>/dev/null)" in */kivsim) ;; *) return 1 ;; esac
	echo "$ks_pid"
}

# kivsim_request <line>: hands one request ("restart <program>",
# "reboot <reason>", "upgrade <version>") to the running supervisor and
# returns at once: the supervisor may end the caller while acting on it.
# Fails when no supervisor runs.
kivsim_request() {
	ks_pid=$(kivsim_supervisor) || return 1
	ks_dir="$KIV_ROOT/tmp/sim/requests"
	mkdir -p "$ks_dir" || return 1
	ks_tmp=$(mktemp "$ks_dir/.request.XXXXXX") || return 1
	printf '%s\n' "$*" > "$ks_tmp" && mv -- "$ks_tmp" "$ks_dir/${ks_tmp##*/.}" || return 1
	kill -USR1 "$ks_pid" 2>/dev/null
	return 0
}
