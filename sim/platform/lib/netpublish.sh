#!/bin/sh
# Publishes the sandbox's network state ($KIV_ROOT/tmp/sim/net/<device>,
# $KIV_ROOT/tmp/sim/routes) in the kernel's files under $KIV_ROOT
# (proc/net/route, sys/class/net/<device>/), as the network stand-ins do after
# every change they make. For whoever changes the state files directly: a
# test, modem_sim, kivsim when it lays the sandbox out.
. "$(dirname "$0")/netstate.sh"
net_publish
