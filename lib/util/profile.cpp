/*
 * Holds one process-wide Profile, Standard until set; relaxed atomics let any thread read or
 * change it without ordering other memory.
 */
#include "kiv/profile.h"

#include <atomic>

namespace kiv {
namespace {
std::atomic<Profile> g_profile{Profile::Standard};
}

void set_program_profile(Profile p) { g_profile.store(p, std::memory_order_relaxed); }
Profile program_profile() { return g_profile.load(std::memory_order_relaxed); }

}  // namespace kiv
