// The web tunnel's framing of the server's byte stream: however the stream
// is cut into reads, the same packets come out in the same order and the
// same error ends it, every packet starts with the magic and is as long as
// its header says, and nothing held exceeds the packet limit.
//
// Input: one byte giving the read size (1..256), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "owp.h"

namespace {

struct Result {
  std::vector<std::vector<uint8_t>> packets;
  kiv::owp::FrameError error = kiv::owp::FrameError::None;
};

Result run(std::span<const uint8_t> stream, size_t read_size) {
  kiv::owp::TunnelFramer framer;
  Result r;
  auto handle = [&](uint8_t type, std::span<const uint8_t> pkt) {
    if (pkt.size() < kiv::owp::kHeaderSize || pkt[0] != kiv::owp::kMagic0 || pkt[1] != kiv::owp::kMagic1 ||
        pkt[2] != type || pkt.size() != kiv::owp::kHeaderSize + kiv::owp::get_be32(pkt.data() + 3)) {
      std::abort();
    }
    r.packets.emplace_back(pkt.begin(), pkt.end());
  };
  for (size_t pos = 0; pos < stream.size(); pos += read_size) {
    r.error = framer.feed(stream.subspan(pos, std::min(read_size, stream.size() - pos)), handle);
    if (framer.pending() > kiv::owp::kMaxPacketSize) std::abort();
    if (r.error != kiv::owp::FrameError::None) break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t read_size = size_t{data[0]} + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  Result whole = run(stream, stream.size() + 1);
  Result cut = run(stream, read_size);
  if (whole.packets != cut.packets || whole.error != cut.error) std::abort();
  return 0;
}
