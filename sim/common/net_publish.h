// The simulated device's network state as the kernel publishes it.
#pragma once

namespace simcommon {

// Publishes the sandbox's network state (tmp/sim/net/<device>,
// tmp/sim/routes under $KIV_ROOT) in the sandbox's kernel files
// (proc/net/route, sys/class/net/<device>/), as the network stand-ins do
// after a change of their own: whoever writes the state files directly calls
// this afterwards. Runs sim/platform/lib/netpublish.sh; false when it failed.
bool publish_network();

}  // namespace simcommon
