// Concurrency tests: the same work in several processes at once.
#pragma once
#include <functional>

namespace kiv::test {

// Runs body(i) for i in [0, n) each in its own forked child, all at once,
// and waits for them; true when every child's body returned 0.
bool run_in_children(int n, const std::function<int(int)>& body);

}  // namespace kiv::test
