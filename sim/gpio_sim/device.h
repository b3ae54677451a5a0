// The simulated GPIO lines: direction, level, loop-back wiring and a history
// of level changes per line. Pure state, no I/O: the server turns the driver's
// requests into these calls and fans the reported changes out to clients.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "kiv/gpio.h"

namespace gpio_sim {

struct LevelChange {
  uint64_t ms;  // milliseconds since the device started
  int level;
};

struct Line {
  bool output = false;
  int level = 0;
  bool touched = false;  // configured, driven or set: shown by "list"
  std::deque<LevelChange> history;
  std::optional<int> wired_to;  // an output driving an input line
  bool wire_inverts = false;
};

class Device {
 public:
  static constexpr size_t kHistoryLimit = 1000;

  // Called for every line whose level changed.
  using ChangeFn = std::function<void(int line)>;

  explicit Device(ChangeFn on_change);

  // Driver requests on one bank; false for a request the driver does not know.
  bool set_direction(uint32_t request, uint32_t mask);
  bool read_bank(uint32_t request, uint32_t& word) const;
  bool write_bank(uint32_t request, uint32_t word);

  // Sets a line's level from outside (a test, a person, a wire). Outputs
  // driving a wired input pass the level on.
  void set_level(int line, int level);
  // Connects an output to an input (the factory loop-back plugs).
  void wire(int out, int in, bool invert);

  void enable_irq() { irq_enabled_ = true; }
  bool irq_enabled() const { return irq_enabled_; }

  const Line& line(int n) const { return lines_[static_cast<size_t>(n)]; }
  // Levels of lines 22, 24 and 28.
  std::array<uint8_t, 3> watched_levels() const;

 private:
  struct BankRef {
    int first;
    int count;
  };
  static bool bank_for(uint32_t request, int kind, BankRef& bank);

  std::array<Line, kiv::kGpioLineCount> lines_{};
  bool irq_enabled_ = false;
  int wire_depth_ = 0;
  uint64_t start_ms_;
  ChangeFn on_change_;
};

}  // namespace gpio_sim
