// The event record that kiv_altsend posts to the alarm service's queue
// "altserver": 1208 bytes in host byte order, cleared before it is filled.
// The layout is the same on 64-bit hosts and on the 32-bit MIPS target: the
// padding is explicit and the time stamp is aligned to 8 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kiv {

struct alignas(8) EventRecord {
  int32_t id;                       // 0 from the sender; the alarm service numbers events
  uint8_t returnenable;             // 1 when a return message is wanted
  uint8_t reserved0[3];
  int32_t timeout;
  uint8_t reserved1[4];
  alignas(8) int64_t time;          // time stamp, seconds
  char returnmsgsavefile[128];      // at most 127 characters
  char name[32];                    // event name, at most 31 characters
  char message[1024];               // at most 1023 characters
};

static_assert(std::is_standard_layout_v<EventRecord> && std::is_trivially_copyable_v<EventRecord>);
static_assert(sizeof(EventRecord) == 1208);
static_assert(offsetof(EventRecord, id) == 0);
static_assert(offsetof(EventRecord, returnenable) == 4);
static_assert(offsetof(EventRecord, timeout) == 8);
static_assert(offsetof(EventRecord, time) == 16);
static_assert(offsetof(EventRecord, returnmsgsavefile) == 24);
static_assert(offsetof(EventRecord, name) == 152);
static_assert(offsetof(EventRecord, message) == 184);

// Where events go: the alarm service's queue, its one client, the type.
inline constexpr const char* kEventServiceName = "altserver";
inline constexpr const char* kEventClientName = "kiv_altsend";
inline constexpr long kEventMsgType = 1;

}  // namespace kiv
