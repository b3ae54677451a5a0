/*
 * Forks n children, each running body(i) and exiting 0 only on a 0 result; true only if every fork
 * succeeded and every child exited 0.
 */
#include "children.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kiv::test {

bool run_in_children(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> kids;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      ::_exit(body(i) == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    // ok comes last so each child is still waited for after a failure.
    ok = ::waitpid(k, &st, 0) == k && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
  }
  return ok;
}

}  // namespace kiv::test
