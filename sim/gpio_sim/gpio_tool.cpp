// "gpio_sim gpio ...": the board's gpio tool on the simulated device, through
// the same library operations the daemons use.
//   s <line> <level>   make the line an output and drive it (1 high, else low)
//   g <line>           print the line's level
#include <cstdio>

#include "gpio_sim.h"
#include "kiv/gpio.h"

namespace gpio_sim {

int run_gpio_tool(const std::vector<std::string>& args) {
  long line = 0, level = 0;
  bool set = args.size() == 3 && args[0] == "s" && parse_int(args[1], 0, kiv::kGpioLineCount - 1, line) &&
             parse_int(args[2], -2147483647L, 2147483647L, level);
  bool get = args.size() == 2 && args[0] == "g" && parse_int(args[1], 0, kiv::kGpioLineCount - 1, line);
  if (!set && !get) {
    std::fputs("usage: gpio s <line> <level> | gpio g <line>\n", stderr);
    return 1;
  }
  int fd = kiv::gpio_open();
  if (fd < 0) {
    return 1;
  }
  int rc;
  if (set) {
    rc = kiv::gpio_set_dir(fd, static_cast<int>(line), kiv::GPIO_DIR_OUT);
    if (rc == 0) {
      rc = kiv::gpio_write(fd, static_cast<int>(line), static_cast<int>(level));
    }
  } else {
    rc = kiv::gpio_read(fd, static_cast<int>(line));
    if (rc >= 0) {
      std::printf("%d\n", rc);
    }
  }
  kiv::gpio_close(fd);
  return rc < 0 ? 1 : 0;
}

}  // namespace gpio_sim
