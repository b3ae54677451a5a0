// Incoming commands. Placeholder until the command handlers land: every
// message is dropped.
#include "cloud.h"

namespace cloud {

int cloudkiv_message_handle(kiv::msg_handle*, CloudRecord*) { return -1; }

}  // namespace cloud
