# Shared by the simulated device's network stand-ins (ifconfig, route,
# ifstatus, ...): reads the sandbox's interface state, and publishes it in
# the kernel's files under the sandbox root (net_publish). Sourced, not run.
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
# default route, the subnet of eth1 while it has an address (the route the
# kernel adds with an address, so it follows eth1's address and mask) and
# the subnet of br-lan.
net_routes() {
	if [ -f "$SIM_DIR/routes" ]; then
		cat "$SIM_DIR/routes"
	else
		printf '0.0.0.0 10.64.12.8 0.0.0.0 eth1 0\n'
		_addr=$(net_get eth1 addr)
		_mask=$(net_get eth1 mask)
		if net_valid_address "$_addr" && net_valid_address "$_mask"; then
			printf '%s 0.0.0.0 %s eth1 0\n' "$(net_network "$_addr" "$_mask")" "$_mask"
		fi
		printf '192.168.1.0 0.0.0.0 255.255.255.0 br-lan 0\n'
	fi
}

# A dotted IPv4 address (four numbers 0-255).
net_valid_address() {
	case "$1" in
	*[!0-9.]* | *..* | .* | *.) return 1 ;;
	esac
	_old_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086 # split at the dots
	set -- $1
	IFS=$_old_ifs
	[ $# = 4 ] && [ "$1" -le 255 ] && [ "$2" -le 255 ] && [ "$3" -le 255 ] && [ "$4" -le 255 ]
}

# The network of an address under a mask (10.64.12.7 255.255.255.252 -> 10.64.12.4).
net_network() {
	_old_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086 # split at the dots
	set -- $1 $2
	IFS=$_old_ifs
	echo "$(($1 & $5)).$(($2 & $6)).$(($3 & $7)).$(($4 & $8))"
}

# An address as /proc/net/route prints it: the hexadecimal of its four bytes
# in memory read as one little-endian integer (10.64.12.8 -> 080C400A).
net_kernel_hex() {
	_old_ifs=$IFS
	IFS=.
	# shellcheck disable=SC2086 # split at the dots
	set -- $1
	IFS=$_old_ifs
	printf '%02X%02X%02X%02X' "$4" "$3" "$2" "$1"
}

# Replaces a file whole with a text and a line end (a reader never sees it
# half written).
net_replace() {
	printf '%s\n' "$2" > "$1.tmp.$$" && mv -f "$1.tmp.$$" "$1"
}

# Sets a file of one line; a file that already holds it is left alone.
net_replace_line() {
	if [ -f "$1" ] && IFS= read -r _cur < "$1" && [ "$_cur" = "$2" ]; then
		return 0
	fi
	net_replace "$1" "$2"
}

# The kernel's view of a device: operstate, carrier and flags, one a line.
net_link_state() {
	if [ "$1" = lo ]; then
		_base=8 _up_state=unknown
	else
		_base=4098 _up_state=up
	fi
	if [ "$(net_get "$1" up)" = 1 ]; then
		printf '%s 1 %#x\n' "$_up_state" $((_base | 1))
	else
		printf 'down 0 %#x\n' "$_base"
	fi
}

# Publishes the state as the kernel would, under the sandbox root: the
# routing table in $KIV_ROOT/proc/net/route, and per existing device
# $KIV_ROOT/sys/class/net/<device>/operstate ("up", "down"; "unknown" for lo
# while up, as the kernel has it), carrier ("1", "0") and flags (IFF_UP
# 0x1, IFF_BROADCAST 0x2, IFF_LOOPBACK 0x8, IFF_MULTICAST 0x1000, "%#x").
# A device appears with its files at once; one that no longer exists loses
# its directory. Every stand-in that changes the state calls this; so must
# whoever writes the state files by hand (sim/platform/lib/netpublish.sh).
net_publish() {
	_tab=$(printf '\t')
	_sys="$KIV_ROOT/sys/class/net"
	mkdir -p "$KIV_ROOT/proc/net" "$_sys" || return 1
	# Every line is padded with blanks to 127 characters, as the kernel does.
	_table=$(
		printf '%-127s\n' "Iface${_tab}Destination${_tab}Gateway ${_tab}Flags${_tab}RefCnt${_tab}Use${_tab}Metric${_tab}Mask${_tab}${_tab}MTU${_tab}Window${_tab}IRTT"
		net_routes | while read -r _dest _gw _mask _dev _metric _rest; do
			case "$_dest" in "" | \#*) continue ;; esac
			[ -n "$_dev" ] || continue
			net_valid_address "$_dest" && net_valid_address "$_gw" && net_valid_address "$_mask" || continue
			case "$_metric" in "" | *[!0-9]*) _metric=0 ;; esac
			_flags=1
			[ "$_gw" != 0.0.0.0 ] && _flags=$((_flags | 2))
			[ "$_mask" = 255.255.255.255 ] && _flags=$((_flags | 4))
			printf '%-127s\n' "$(printf '%s\t%s\t%s\t%04X\t0\t0\t%d\t%s\t0\t0\t0' "$_dev" "$(net_kernel_hex "$_dest")" \
				"$(net_kernel_hex "$_gw")" "$_flags" "$_metric" "$(net_kernel_hex "$_mask")")"
		done
	)
	net_replace "$KIV_ROOT/proc/net/route" "$_table" || return 1

	_devices=$(net_devices)
	for _d in $_devices; do
		# shellcheck disable=SC2046 # three words
		set -- $(net_link_state "$_d")
		if [ -d "$_sys/$_d" ]; then
			net_replace_line "$_sys/$_d/operstate" "$1" && net_replace_line "$_sys/$_d/carrier" "$2" &&
				net_replace_line "$_sys/$_d/flags" "$3" || return 1
		else
			_new="$_sys/.$_d.tmp.$$"
			mkdir -p "$_new" && printf '%s\n' "$1" > "$_new/operstate" && printf '%s\n' "$2" > "$_new/carrier" &&
				printf '%s\n' "$3" > "$_new/flags" && mv "$_new" "$_sys/$_d" || return 1
		fi
	done
	for _p in "$_sys"/*; do
		[ -d "$_p" ] || continue
		for _d in $_devices; do
			[ "$_d" = "${_p##*/}" ] && continue 2
		done
		rm -rf "$_p"
	done
	return 0
}
