// Line state of the simulated GPIO device and the driver's bank requests.
#include "device.h"

#include "kiv/time.h"

namespace gpio_sim {
namespace {

enum Kind { kDirIn, kDirOut, kRead, kWrite };

// Pairs a range of consecutive lines with the four request codes that address it; bit b of a
// bank's mask or word maps to line first + b.
struct BankRequests {
  int first;
  int count;
  uint32_t requests[4];  // indexed by Kind
};

constexpr BankRequests kBankRequests[] = {
    {0, 24, {kiv::GPIO_REQ_DIR_IN_BANK0, kiv::GPIO_REQ_DIR_OUT_BANK0, kiv::GPIO_REQ_READ_BANK0,
             kiv::GPIO_REQ_WRITE_BANK0}},
    {24, 16, {kiv::GPIO_REQ_DIR_IN_BANK1, kiv::GPIO_REQ_DIR_OUT_BANK1, kiv::GPIO_REQ_READ_BANK1,
              kiv::GPIO_REQ_WRITE_BANK1}},
    {40, 32, {kiv::GPIO_REQ_DIR_IN_BANK2, kiv::GPIO_REQ_DIR_OUT_BANK2, kiv::GPIO_REQ_READ_BANK2,
              kiv::GPIO_REQ_WRITE_BANK2}},
    {72, 32, {kiv::GPIO_REQ_DIR_IN_BANK3, kiv::GPIO_REQ_DIR_OUT_BANK3, kiv::GPIO_REQ_READ_BANK3,
              kiv::GPIO_REQ_WRITE_BANK3}},
};

}  // namespace

Device::Device(ChangeFn on_change) : start_ms_(kiv::mono_ms()), on_change_(std::move(on_change)) {
  // The reload button pulls its line up; pressing it reads low.
  lines_[kiv::kGpioReloadLine].level = 1;
  lines_[kiv::kGpioReloadLine].touched = true;
}

// Linear search over the four banks; a code that is valid only for another kind does not match.
bool Device::bank_for(uint32_t request, int kind, BankRef& bank) {
  for (const auto& b : kBankRequests) {
    if (b.requests[kind] == request) {
      bank = {b.first, b.count};
      return true;
    }
  }
  return false;
}

bool Device::set_direction(uint32_t request, uint32_t mask) {
  BankRef bank{};
  bool output;
  if (bank_for(request, kDirOut, bank)) {
    output = true;
  } else if (bank_for(request, kDirIn, bank)) {
    output = false;
  } else {
    return false;
  }
  for (int bit = 0; bit < bank.count; ++bit) {
    if (mask & (1u << bit)) {
      Line& l = lines_[static_cast<size_t>(bank.first + bit)];
      l.output = output;
      l.touched = true;
    }
  }
  return true;
}

bool Device::read_bank(uint32_t request, uint32_t& word) const {
  BankRef bank{};
  if (!bank_for(request, kRead, bank)) {
    return false;
  }
  word = 0;
  for (int bit = 0; bit < bank.count; ++bit) {
    if (lines_[static_cast<size_t>(bank.first + bit)].level != 0) {
      word |= 1u << bit;
    }
  }
  return true;
}

bool Device::write_bank(uint32_t request, uint32_t word) {
  BankRef bank{};
  if (!bank_for(request, kWrite, bank)) {
    return false;
  }
  // Like the data register of the hardware: only outputs take the written bit.
  for (int bit = 0; bit < bank.count; ++bit) {
    // Goes through set_level so changes are recorded, reported and passed along wires; input lines
    // keep their level.
    int n = bank.first + bit;
    if (lines_[static_cast<size_t>(n)].output) {
      set_level(n, (word >> bit) & 1u ? 1 : 0);
    }
  }
  return true;
}

// Out-of-range lines are ignored. The line counts as touched even when its level stays the same,
// but only a real change is logged, reported through on_change_ and passed along a wire.
void Device::set_level(int n, int level) {
  if (n < 0 || n >= kiv::kGpioLineCount) {
    return;
  }
  Line& l = lines_[static_cast<size_t>(n)];
  l.touched = true;
  level = level != 0 ? 1 : 0;
  if (l.level == level) {
    return;
  }
  l.level = level;
  // History keeps the newest kHistoryLimit changes, each timestamped relative to construction.
  l.history.push_back({kiv::mono_ms() - start_ms_, level});
  if (l.history.size() > kHistoryLimit) {
    l.history.pop_front();
  }
  if (on_change_) {
    on_change_(n);
  }
  // Wires form short chains at most; a loop of wires stops after a few hops.
  if (l.wired_to && wire_depth_ < 4) {
    ++wire_depth_;
    set_level(*l.wired_to, l.wire_inverts ? !level : level);
    --wire_depth_;
  }
}

// Each output drives at most one input: a new wire replaces the old one, and the input takes the
// output's current level at once, inverted if asked.
void Device::wire(int out, int in, bool invert) {
  if (out < 0 || out >= kiv::kGpioLineCount || in < 0 || in >= kiv::kGpioLineCount || out == in) {
    return;
  }
  Line& l = lines_[static_cast<size_t>(out)];
  l.wired_to = in;
  l.wire_inverts = invert;
  set_level(in, invert ? !l.level : l.level);
}

std::array<uint8_t, 3> Device::watched_levels() const {
  return {static_cast<uint8_t>(lines_[kiv::kGpioReloadLine].level),
          static_cast<uint8_t>(lines_[kiv::kGpioInput0Line].level),
          static_cast<uint8_t>(lines_[kiv::kGpioInput1Line].level)};
}

}  // namespace gpio_sim
