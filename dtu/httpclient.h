// HTTP client mode (work mode HTTPD): every serial block becomes one HTTP
// request on a connection opened on demand; answers go back to the serial
// device with or without their header (httpclient.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dtu.h"

namespace kiv::dtu {

inline constexpr size_t kHttpRequestSize = 2048;
inline constexpr size_t kHttpAnswerMax = 10240;
// How long the dispatcher waits for the HTTP thread to open the connection
// before it drops the block: the serial thread does not read the MCU link
// meanwhile, so the wait stays short.
inline constexpr uint64_t kHttpDispatchWaitMs = 3000;

struct HttpRequest {
  char text[kHttpRequestSize];
  int32_t header_len;
  int32_t total_len;
};

// Builds the request for one serial block: GET (http_type 1) puts the block
// right behind the URL; any other type POSTs it, cut to the room left in the
// record with Content-Length telling the bytes kept. Returns the total
// length; 0 when a GET does not fit the record (nothing is cut from a query).
int32_t http_build_request(const DtuConfig& cfg, const uint8_t* block, size_t length, HttpRequest* req);

// What an answer block gives the serial device.
struct HttpForward {
  enum Kind { NotHttp, NoContentLength, Forward } kind;
  size_t offset;  // Forward: the bytes [offset, offset + length) of the block
  size_t length;
};
// A block must hold "HTTP/" and an empty line; without the filter it goes
// whole; with it, min(Content-Length, bytes present) of the body.
HttpForward http_filter_answer(const uint8_t* block, size_t n, bool filter);

// The HTTPD branch of dispatch_serial_data.
void http_dispatch(const uint8_t* data, size_t length);

void* http_client_thread(void* arg);

}  // namespace kiv::dtu
