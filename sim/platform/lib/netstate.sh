# Shared by the simulated device's network stand-ins (ifconfig, route,
# ifstatus): reads the sandbox's interface state. Sourced, not run.
#
# $KIV_ROOT/tmp/sim/net/<device>: key=value lines (the last one of a key
# wins); a key that is missing, or a device without a file, takes the default
# below. Keys: present up encap hwaddr addr bcast mask mtu gateway proto
# rx_packets tx_packets rx_bytes tx_bytes.

if [ -z "$KIV_ROOT" ]; then
	echo "${0##*/} (simulated): KIV_ROOT is not set, refusing to run" >&2
	exit 1
fi
SIM_DIR="$KIV_ROOT/tmp/sim"
NET_DIR="$SIM_DIR/net"

# Devices that exist unless their file says present=0, in listing order.
NET_DEFAULT_DEVICES="br-lan eth0 eth0.1 eth0.2 eth1 lo"

# A device name that can name a state file.
net_valid_name() {
	case "$1" in
	"" | .* | */* | *[!A-Za-z0-9._:@-]*) return 1 ;;
	esac
	return 0
}

net_default() {
	case "$1:$2" in
	br-lan:present | eth0:present | eth0.1:present | eth0.2:present | eth1:present | lo:present) echo 1 ;;
	*:present) echo 0 ;;
	*:up) echo 1 ;;
	lo:encap) echo "Local Loopback" ;;
	*:encap) echo Ethernet ;;
	br-lan:hwaddr) echo 02:4B:49:56:00:01 ;;
	eth0:hwaddr) echo 02:4B:49:56:00:00 ;;
	eth0.1:hwaddr) echo 02:4B:49:56:00:01 ;;
	eth0.2:hwaddr) echo 02:4B:49:56:00:02 ;;
	eth1:hwaddr) echo 02:4B:49:56:00:03 ;;
	br-lan:addr) echo 192.168.1.1 ;;
	br-lan:bcast) echo 192.168.1.255 ;;
	br-lan:mask) echo 255.255.255.0 ;;
	eth0.2:addr) echo 192.168.10.23 ;;
	eth0.2:bcast) echo 192.168.10.255 ;;
	eth0.2:mask) echo 255.255.255.0 ;;
	eth0.2:gateway) echo 192.168.10.1 ;;
	eth0.2:proto) echo dhcp ;;
	eth1:addr) echo 10.64.12.7 ;;
	eth1:bcast) echo 10.64.12.7 ;;
	eth1:mask) echo 255.255.255.252 ;;
	eth1:gateway) echo 10.64.12.8 ;;
	eth1:proto) echo dhcp ;;
	lo:addr) echo 127.0.0.1 ;;
	lo:mask) echo 255.0.0.0 ;;
	lo:mtu) echo 65536 ;;
	*:mtu) echo 1500 ;;
	*:proto) echo static ;;
	*:rx_packets | *:tx_packets | *:rx_bytes | *:tx_bytes) echo 0 ;;
	*) echo "" ;;
	esac
}

# net_get <device> <key>: the state value, else the default.
net_get() {
	_f="$NET_DIR/$1"
	if [ -f "$_f" ] && grep -q "^$2=" "$_f"; then
		sed -n "s/^$2=//p" "$_f" | tail -n 1
	else
		net_default "$1" "$2"
	fi
}

# A decimal counter (anything else reads as 0).
net_count() {
	_v=$(net_get "$1" "$2")
	case "$_v" in
	"" | *[!0-9]*) echo 0 ;;
	*) echo "$_v" ;;
	esac
}

net_exists() {
	net_valid_name "$1" || return 1
	[ "$(net_get "$1" present)" = 1 ] && return 0
	# A state file of its own makes a device exist unless it says present=0.
	[ -f "$NET_DIR/$1" ] && ! grep -q '^present=0' "$NET_DIR/$1"
}

# Every existing device, defaults first, then the other state files.
net_devices() {
	for _d in $NET_DEFAULT_DEVICES; do
		net_exists "$_d" && echo "$_d"
	done
	if [ -d "$NET_DIR" ]; then
		for _p in "$NET_DIR"/*; do
			[ -f "$_p" ] || continue
			_d=${_p##*/}
			case " $NET_DEFAULT_DEVICES " in *" $_d "*) continue ;; esac
			net_exists "$_d" && echo "$_d"
		done
	fi
}

# net_set <device> <key> <value>: records a change in the device's file.
net_set() {
	mkdir -p "$NET_DIR" || return 1
	_f="$NET_DIR/$1"
	if [ -f "$_f" ]; then
		grep -v "^$2=" "$_f" > "$_f.tmp.$$"
	else
		: > "$_f.tmp.$$"
	fi
	echo "$2=$3" >> "$_f.tmp.$$" && mv "$_f.tmp.$$" "$_f"
}

# Prefix length of a dotted mask (255.255.255.0 -> 24).
net_prefix() {
	_n=0
	_old_ifs=$IFS
	IFS=.
	for _o in $1; do
		case "$_o" in
		255) _n=$((_n + 8)) ;; 254) _n=$((_n + 7)) ;; 252) _n=$((_n + 6)) ;;
		248) _n=$((_n + 5)) ;; 240) _n=$((_n + 4)) ;; 224) _n=$((_n + 3)) ;;
		192) _n=$((_n + 2)) ;; 128) _n=$((_n + 1)) ;;
		esac
	done
	IFS=$_old_ifs
	echo "$_n"
}

# The routing table, one route a line: <destination> <gateway> <genmask>
# <iface> [metric]. From $SIM_DIR/routes; without that file the cellular
# default route and the subnets of eth1 and br-lan.
net_routes() {
	if [ -f "$SIM_DIR/routes" ]; then
		cat "$SIM_DIR/routes"
	else
		printf '0.0.0.0 10.64.12.8 0.0.0.0 eth1 0\n'
		printf '10.64.12.4 0.0.0.0 255.255.255.252 eth1 0\n'
		printf '192.168.1.0 0.0.0.0 255.255.255.0 br-lan 0\n'
	fi
}
