// gpiopulse: toggles GPIO line 0 forever with the board's gpio tool, a
// 2-second period after a 2-second start delay.
#include "kiv/process.h"
#include "kiv/time.h"

int main() {
  kiv::RunOptions opt;
  opt.capture = false;  // the tool's own output goes where ours goes
  kiv::sleep_s(2);
  for (;;) {
    kiv::run_program({"gpio", "s", "0", "1"}, opt);
    kiv::sleep_s(1);
    kiv::run_program({"gpio", "s", "0", "0"}, opt);
    kiv::sleep_s(1);
  }
}
