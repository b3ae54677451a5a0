// libFuzzer entry: the MCU link's receive state machine over arbitrary UART
// bytes, cut into reads at points taken from the input itself. Every frame
// handed on must lie inside the frame buffer with a known type, and after
// the drop reset a good frame must come through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "mcu_link.h"

using namespace kiv::dtu;

namespace {

struct Count {
  size_t frames = 0;
  const McuRxState* st = nullptr;
};

void check(const McuRxFrame& f, void* user) {
  auto* c = static_cast<Count*>(user);
  if (f.type < 1 || f.type > 6 || f.length > kMcuRxBufferSize || f.payload != c->st->buf) {
    std::abort();
  }
  ++c->frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto st = std::make_unique<McuRxState>();
  mcu_rx_reset(*st);
  Count c;
  c.st = st.get();
  // The first byte picks the read size.
  size_t step = size > 0 ? 1 + data[0] * 40u : 1;
  for (size_t off = size > 0 ? 1 : 0; off < size; off += step) {
    mcu_rx_feed(*st, data + off, size - off < step ? size - off : step, check, &c);
  }
  mcu_rx_reset(*st);
  const uint8_t good[] = {0x55, 0xFF, 0xAA, 0x01, 0x01, 0x02, 0x00, 0x02, 'o', 'k'};
  size_t before = c.frames;
  mcu_rx_feed(*st, good, sizeof good, check, &c);
  if (c.frames != before + 1) {
    std::abort();
  }
  return 0;
}
