// The slot rules of the local connections: which are idle long enough to be
// closed and when the next one will be, which gives way on a full table; and
// where the server's register answer ends and tunnel data begins.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "owp.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(LocalIdle, DueConnectionsAndTheNextWait) {
  constexpr uint64_t kLimit = 60000;
  constexpr uint64_t kNow = 5'000'000;
  struct Case {
    const char* name;
    std::vector<uint64_t> last;
    std::vector<size_t> due;
    uint64_t next_in;
  };
  const Case cases[] = {
      {"no connections", {}, {}, UINT64_MAX},
      {"traffic just now", {kNow}, {}, kLimit},
      {"one millisecond short", {kNow - kLimit + 1}, {}, 1},
      {"exactly the idle time", {kNow - kLimit}, {0}, UINT64_MAX},
      {"long idle", {0}, {0}, UINT64_MAX},
      // Traffic written after the sweep read the clock: not idle at all.
      {"traffic later than now", {kNow + 5}, {}, kLimit},
      {"mixed", {kNow - 10, kNow - kLimit - 1, kNow - 50000, kNow - kLimit}, {1, 3}, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kiv::owp::IdleSweep s = kiv::owp::sweep_idle(kNow, c.last, kLimit);
    EXPECT_EQ(s.due, c.due);
    EXPECT_EQ(s.next_in_ms, c.next_in);
  }
}

TEST(LocalIdle, LongestWithoutTrafficGivesWay) {
  struct Case {
    const char* name;
    std::vector<uint64_t> last;
    size_t pick;
  };
  const Case cases[] = {
      {"none to pick", {}, 0},
      {"the only one", {700}, 0},
      {"earliest traffic", {500, 100, 300}, 1},
      {"equal times: the first of them", {400, 200, 200, 900}, 1},
      {"the last one", {9, 8, 7, 6}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kiv::owp::longest_without_traffic(c.last), c.pick);
  }
}

TEST(RegisterAnswer, WhatFollowsTheAnswerIsKeptOnlyWhenItBeginsAPacket) {
  struct Case {
    const char* name;
    Bytes got;
    size_t answer;  // bytes taken as the answer; the rest is tunnel data
  };
  const Case cases[] = {
      {"one byte", {0x01}, 1},
      {"answer and a data packet", {0x01, 0x55, 0x66, 0x02, 0, 0, 0, 5, 0, 0, 0, 1, 'G'}, 1},
      {"answer and the start of a packet header", {0x01, 0x55, 0x66}, 1},
      {"answer and the magic's first byte only", {0x01, 0x55}, 1},
      {"a longer answer", {'O', 'K', '\r', '\n'}, 4},
      {"the magic's first byte then something else", {0x01, 0x55, 0x67, 0x02}, 4},
      // An answer shaped like a packet: its second byte is no packet start.
      {"packet-shaped answer", {0x55, 0x66, 0x01, 0, 0, 0, 0}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kiv::owp::register_answer_size(c.got), c.answer);
  }
}

}  // namespace
