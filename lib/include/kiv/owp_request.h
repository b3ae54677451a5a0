// The request record of the web tunnel service's queue "owpserver" (52
// bytes, host byte order): the cloud agent asks it, as the client
// "owp_client", to open a tunnel; the service answers with the same record,
// result set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kiv {

inline constexpr size_t kOwpSessionSize = 20;

struct OwpRequest {
  int32_t command;                // kOwpOpen
  char session[kOwpSessionSize];  // not terminated when 20 characters long
  char server[20];                // host name or dotted address, terminated
  uint16_t port;
  uint16_t pad;
  int32_t result;                 // answer: 1 registered, 0 not
};
static_assert(std::is_standard_layout_v<OwpRequest> && std::is_trivially_copyable_v<OwpRequest>);
static_assert(sizeof(OwpRequest) == 52, "owpserver payload is 52 bytes");
static_assert(offsetof(OwpRequest, session) == 4);
static_assert(offsetof(OwpRequest, server) == 24);
static_assert(offsetof(OwpRequest, port) == 44);
static_assert(offsetof(OwpRequest, result) == 48);

inline constexpr int32_t kOwpOpen = 1;
inline constexpr size_t kOwpServerMax = sizeof(OwpRequest::server) - 1;
inline constexpr const char* kOwpServiceName = "owpserver";
inline constexpr const char* kOwpCloudClientName = "owp_client";

}  // namespace kiv
