// GPIO access through the platform's GPIO device /dev/gpio.
//
// Lines are numbered from 0 and grouped into banks; every request addresses
// one bank with a 32-bit mask or word:
//
//   lines     bit     dir in  dir out  read  write
//   0..23     n        17      18       2     3
//   24..39    n-24     19      20       82    83
//   40..71    n-40     21      22       98    99
//   72..103   n-72     23      24       114   115
//
// Two backends sit behind the same operations, chosen when the device is
// opened: a character device (the board's driver, driven by ioctl) or a Unix
// socket (the simulated device, sim/gpio_sim, see gpio_sim_protocol.h). The
// descriptor gpio_open() returns behaves the same with both: poll() reports it
// readable when a registered line changes level.
//
// The operations take no lock of their own around the bank read-modify-write
// of gpio_write(): two threads writing lines of one bank can lose each other's
// change, exactly as with the driver.
#pragma once
#include <cstdint>

namespace kiv {

inline constexpr int kGpioLineCount = 104;  // lines 0..103: four banks

// Edge-notification lines, in the order gpio_read_levels() returns them.
inline constexpr int kGpioReloadLine = 22;
inline constexpr int kGpioInput0Line = 24;
inline constexpr int kGpioInput1Line = 28;

enum GpioDirection : int { GPIO_DIR_IN = 0, GPIO_DIR_OUT = 1 };

// Driver request numbers.
enum GpioRequest : uint32_t {
  GPIO_REQ_ENABLE_IRQ = 8,
  GPIO_REQ_REG_IRQ = 10,
  GPIO_REQ_READ_BANK0 = 2,
  GPIO_REQ_WRITE_BANK0 = 3,
  GPIO_REQ_DIR_IN_BANK0 = 17,
  GPIO_REQ_DIR_OUT_BANK0 = 18,
  GPIO_REQ_DIR_IN_BANK1 = 19,
  GPIO_REQ_DIR_OUT_BANK1 = 20,
  GPIO_REQ_DIR_IN_BANK2 = 21,
  GPIO_REQ_DIR_OUT_BANK2 = 22,
  GPIO_REQ_DIR_IN_BANK3 = 23,
  GPIO_REQ_DIR_OUT_BANK3 = 24,
  GPIO_REQ_READ_BANK1 = 82,
  GPIO_REQ_WRITE_BANK1 = 83,
  GPIO_REQ_READ_BANK2 = 98,
  GPIO_REQ_WRITE_BANK2 = 99,
  GPIO_REQ_READ_BANK3 = 114,
  GPIO_REQ_WRITE_BANK3 = 115,
};

// Argument of GPIO_REQ_REG_IRQ.
struct GpioIrqRegistration {
  int32_t line;
  int32_t pid;
};
static_assert(sizeof(GpioIrqRegistration) == 8);

// The bank of a line and its requests; false for a line outside 0..103.
struct GpioBank {
  int first_line;
  uint32_t dir_in;
  uint32_t dir_out;
  uint32_t read;
  uint32_t write;
};
bool gpio_bank_of(int line, GpioBank& bank);

// Opens the device: a missing device node is first created with
// "mknod /dev/gpio c 252 0". Returns the descriptor, or -1 after printing
// "open /dev/gpio error".
int gpio_open();
// Closes a descriptor from gpio_open() and whatever the backend holds for it.
void gpio_close(int fd);

// Direction GPIO_DIR_OUT (1) or anything else for input. 0, or -1 after
// printing "ioctl error" (also for fd < 0 or a line outside 0..103).
int gpio_set_dir(int fd, int line, int dir);
// Level 1 high, anything else low; the other lines of the bank keep the
// levels just read. 0, or -1 after printing "ioctl error".
int gpio_write(int fd, int line, int level);
// 0 or 1; -1 after printing "ioctl error".
int gpio_read(int fd, int line);

// Edge notification. These print nothing: the caller logs its own message.
// Enables the driver's interrupts (request 8). 0 or -1.
int gpio_enable_irq(int fd);
// Registers this process for edges of a line (request 10 with the line and
// the process id). 0 or -1.
int gpio_register_edge(int fd, int line);
// Reads the current levels of lines 22, 24 and 28 (1 high) into out and
// clears the readable state. 0 or -1.
int gpio_read_levels(int fd, uint8_t out[3]);

}  // namespace kiv
