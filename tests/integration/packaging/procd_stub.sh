# Stand-ins for the procd helpers an init script calls from start_service,
# service_triggers and reload_service. Each call prints one line to standard
# output, so a test can compare what a script declares:
#   open | param <name> <values...> | append <name> <values...> | close
#   trigger <packages...> | stop | start
# Nesting faults (an instance opened twice, a parameter outside an instance,
# a close without an open) print "error: ..." and fail.

_stub_open=0

procd_open_instance() {
	if [ "$_stub_open" = 1 ]; then
		echo "error: instance opened twice"
		return 1
	fi
	_stub_open=1
	echo "open${1:+ $1}"
}

procd_set_param() {
	if [ "$_stub_open" != 1 ]; then
		echo "error: parameter $1 outside an instance"
		return 1
	fi
	echo "param $*"
}

procd_append_param() {
	if [ "$_stub_open" != 1 ]; then
		echo "error: parameter $1 outside an instance"
		return 1
	fi
	echo "append $*"
}

procd_close_instance() {
	if [ "$_stub_open" != 1 ]; then
		echo "error: close without an open instance"
		return 1
	fi
	_stub_open=0
	echo "close"
}

procd_add_reload_trigger() {
	echo "trigger $*"
}

stop() {
	echo "stop"
}

start() {
	echo "start"
}
