// The request record of the LTE manager's queue "lteserver" (544 bytes, host
// byte order): what its clients send it. The alarm service sends SMS through
// it as the client "alertclient".
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kiv {

enum LteRequestCmd : int32_t {
  LTE_REQ_SEND_SMS = 2,
  LTE_REQ_AT_COMMANDS = 3,
  LTE_REQ_SMS_TEST = 4,
};

struct LteRequest {
  int32_t cmd;
  int32_t len;     // AT commands: bytes of text including its NUL; SMS: text length
  char text[513];  // NUL-terminated
  char phone[21];  // NUL-terminated
};
static_assert(std::is_standard_layout_v<LteRequest> && std::is_trivially_copyable_v<LteRequest>);
static_assert(sizeof(LteRequest) == 544, "lteserver payload is 544 bytes");
static_assert(offsetof(LteRequest, len) == 4);
static_assert(offsetof(LteRequest, text) == 8);
static_assert(offsetof(LteRequest, phone) == 521);

inline constexpr const char* kLteServiceName = "lteserver";
inline constexpr const char* kLteAlarmClientName = "alertclient";

}  // namespace kiv
