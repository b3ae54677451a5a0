// Records that cross a process boundary keep one byte layout on the 64-bit
// development host and on the 32-bit little-endian MIPS router. The headers
// hold static_asserts; these checks look at the bytes a filled record really
// has, so a layout that compiles but differs from the peers shows here.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "kiv/event_record.h"
#include "kiv/gpio.h"
#include "kiv/gpio_sim_protocol.h"
#include "kiv/msg_queue.h"

namespace {

template <typename T>
std::vector<uint8_t> bytes_of(const T& v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

uint64_t le_at(const std::vector<uint8_t>& b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(b.at(off + i)) << (8 * i);
  }
  return v;
}

TEST(Layout, TargetsAreLittleEndianWithTheirOwnLongWidth) {
  const uint32_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  EXPECT_EQ(first, 1) << "host byte order of the records is little-endian on both targets";
  // long and pointers follow the target: 8 bytes on the host, 4 on the router.
  EXPECT_EQ(sizeof(long), sizeof(void*));
  EXPECT_TRUE(sizeof(long) == 4 || sizeof(long) == 8);
  EXPECT_EQ(sizeof(key_t), 4u);
}

TEST(Layout, EventRecordFieldsSitAtTheirOffsets) {
  struct Field {
    size_t offset, width;
  };
  const Field id{offsetof(kiv::EventRecord, id), sizeof(kiv::EventRecord::id)};
  const Field ret{offsetof(kiv::EventRecord, returnenable), sizeof(kiv::EventRecord::returnenable)};
  const Field timeout{offsetof(kiv::EventRecord, timeout), sizeof(kiv::EventRecord::timeout)};
  const Field time{offsetof(kiv::EventRecord, time), sizeof(kiv::EventRecord::time)};
  const Field file{offsetof(kiv::EventRecord, returnmsgsavefile), sizeof(kiv::EventRecord::returnmsgsavefile)};
  const Field name{offsetof(kiv::EventRecord, name), sizeof(kiv::EventRecord::name)};
  const Field msg{offsetof(kiv::EventRecord, message), sizeof(kiv::EventRecord::message)};
  const Field expected[] = {{0, 4}, {4, 1}, {8, 4}, {16, 8}, {24, 128}, {152, 32}, {184, 1024}};
  const Field actual[] = {id, ret, timeout, time, file, name, msg};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(actual[i].offset, expected[i].offset) << "field " << i;
    EXPECT_EQ(actual[i].width, expected[i].width) << "field " << i;
  }
  EXPECT_EQ(sizeof(kiv::EventRecord), 1208u);

  kiv::EventRecord r{};
  r.id = 7;
  r.returnenable = 1;
  r.timeout = -2;
  r.time = 1700000000LL + (1LL << 40);  // needs all 64 bits
  std::strcpy(r.returnmsgsavefile, "/tmp/ret");
  std::strcpy(r.name, "di1on");
  std::strcpy(r.message, "x");
  const auto b = bytes_of(r);
  EXPECT_EQ(le_at(b, 0, 4), 7u);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(le_at(b, 5, 3), 0u) << "padding is cleared";
  EXPECT_EQ(le_at(b, 8, 4), 0xFFFFFFFEu);
  EXPECT_EQ(le_at(b, 12, 4), 0u) << "padding is cleared";
  EXPECT_EQ(le_at(b, 16, 8), 1700000000ULL + (1ULL << 40));
  EXPECT_EQ(std::memcmp(&b[24], "/tmp/ret", 9), 0);
  EXPECT_EQ(std::memcmp(&b[152], "di1on", 6), 0);
  EXPECT_EQ(std::memcmp(&b[184], "x", 2), 0);
}

TEST(Layout, QueueMessageHeaderFollowsTheKernelsLongType) {
  // The kernel reads the type as a long; the reply key and payload follow it
  // directly, so their offsets differ between the two targets.
  EXPECT_EQ(kiv::kMsgReplyKeyOffset, sizeof(long));
  EXPECT_EQ(kiv::kMsgPayloadOffset, sizeof(long) + 4);
  EXPECT_EQ(kiv::kMsgPayloadOffset, sizeof(long) == 4 ? 8u : 12u);

  kiv::msg_queue_header h{};
  h.mtype = 1;
  h.reply_key = 0x11223344;
  const auto b = bytes_of(h);
  EXPECT_EQ(le_at(b, 0, sizeof(long)), 1u);
  EXPECT_EQ(le_at(b, kiv::kMsgReplyKeyOffset, 4), 0x11223344u);
}

TEST(Layout, GpioRecordsMatchTheDriverAndTheSimulator) {
  EXPECT_EQ(sizeof(kiv::GpioIrqRegistration), 8u);
  kiv::GpioIrqRegistration irq{22, 1234};
  auto b = bytes_of(irq);
  EXPECT_EQ(le_at(b, 0, 4), 22u);
  EXPECT_EQ(le_at(b, 4, 4), 1234u);

  EXPECT_EQ(sizeof(kiv::GpioSimRequest), 20u);
  kiv::GpioSimRequest req{kiv::GPIO_SIM_MAGIC, kiv::GPIO_SIM_OP_HELLO, 0xA5, 28, 99};
  b = bytes_of(req);
  EXPECT_EQ(le_at(b, 0, 4), 0x4B475031u);
  EXPECT_EQ(le_at(b, 4, 4), 0x1000u);
  EXPECT_EQ(le_at(b, 8, 4), 0xA5u);
  EXPECT_EQ(le_at(b, 12, 4), 28u);
  EXPECT_EQ(le_at(b, 16, 4), 99u);

  EXPECT_EQ(sizeof(kiv::GpioSimResponse), 16u);
  kiv::GpioSimResponse resp{kiv::GPIO_SIM_MAGIC, -22, 0x80000001u, {1, 0, 1, 0}};
  b = bytes_of(resp);
  EXPECT_EQ(le_at(b, 4, 4), 0xFFFFFFEAu);
  EXPECT_EQ(le_at(b, 8, 4), 0x80000001u);
  EXPECT_EQ(le_at(b, 12, 4), 0x00010001u);
}

}  // namespace
