// HTTP client mode: requests built byte for byte, and the answer filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "httpclient.h"

namespace {

using namespace kiv::dtu;

// memset zeroes the whole config, so http_head and the other strings start empty and http_type
// starts at 0. Each test then sets the type it needs.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(static_cast<void*>(&cfg_), 0, sizeof cfg_);
    std::strcpy(cfg_.http_url, "/api/up?d=");
    std::strcpy(cfg_.http_server, "example.test");
    cfg_.http_port = 8080;
  }
  // The result is cut to the length returned, so bytes past total_len are never compared.
  std::string build(const std::string& block) {
    const int32_t n = http_build_request(cfg_, reinterpret_cast<const uint8_t*>(block.data()), block.size(), &req_);
    EXPECT_EQ(n, req_.total_len);
    return std::string(req_.text, static_cast<size_t>(n));
  }
  DtuConfig cfg_;
  HttpRequest req_;
};

// A GET puts the block straight after the URL with no encoding, so NUL and control bytes appear as
// they are. Host carries the port. With an empty http_head the request ends in three CR LFs; a
// head takes the place of the first one.
TEST_F(HttpRequestTest, GetCarriesTheBlockBehindTheUrl) {
  cfg_.http_type = 1;
  EXPECT_EQ(build("abc"),
            "GET /api/up?d=abc HTTP/1.1\r\nHost: example.test:8080\r\nUser_Agent: Mozilla/4.0\r\n\r\n\r\n");
  // A GET has no body, so the header length is the whole request.
  EXPECT_EQ(req_.header_len, req_.total_len);
  std::strcpy(cfg_.http_head, "X-Key: 1");
  const std::string raw("\x01\x00z", 3);
  EXPECT_EQ(build(raw), "GET /api/up?d=" + raw +
                            " HTTP/1.1\r\nHost: example.test:8080\r\nUser_Agent: Mozilla/4.0\r\nX-Key: 1\r\n\r\n");
}

// A POST puts nothing behind the URL. With no head, an empty line follows the request line.
// Content-Length is right-aligned three wide ("  5"), Host comes last, and then the body follows.
TEST_F(HttpRequestTest, PostHeaderAndThreeWideContentLength) {
  cfg_.http_type = 2;
  const std::string header =
      "POST /api/up?d= HTTP/1.1\r\n\r\nUser_Agent: Mozilla/4.0\r\nContent-Length:   5\r\n"
      "Host: example.test:8080\r\n\r\n";
  EXPECT_EQ(build("hello"), header + "hello");
  EXPECT_EQ(req_.header_len, static_cast<int32_t>(header.size()));
  std::strcpy(cfg_.http_head, "Content-Type: text/plain");
  const std::string req = build(std::string(1234, 'x'));
  // The 52 bytes are the 26-byte request line plus the 26-byte head line: a head goes directly
  // after the request line. 1234 is wider than three digits and is printed in full.
  EXPECT_EQ(req.substr(0, 52), "POST /api/up?d= HTTP/1.1\r\nContent-Type: text/plain\r\n");
  EXPECT_NE(req.find("Content-Length: 1234\r\n"), std::string::npos);
  cfg_.http_type = 0;  // any type but GET posts
  EXPECT_EQ(build("").substr(0, 4), "POST");
}

// 5000 bytes do not fit, so the request fills kHttpRequestSize exactly. The body is the leading
// part of the block, and Content-Length gives the cut size, not 5000.
TEST_F(HttpRequestTest, LongPostBodyIsCutAndTheLengthRewritten) {
  cfg_.http_type = 2;
  const std::string req = build(std::string(5000, 'b'));
  ASSERT_EQ(req.size(), kHttpRequestSize);
  const std::string body = req.substr(static_cast<size_t>(req_.header_len));
  EXPECT_EQ(body, std::string(body.size(), 'b'));
  EXPECT_NE(req.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << req;
}

// A GET cannot be cut because the block lies in the URL, so 3000 bytes return 0 while 1900 still
// fit.
TEST_F(HttpRequestTest, GetThatDoesNotFitIsRefused) {
  cfg_.http_type = 1;
  EXPECT_EQ(http_build_request(cfg_, reinterpret_cast<const uint8_t*>(std::string(3000, 'q').data()), 3000, &req_),
            0);
  EXPECT_GT(build(std::string(1900, 'q')).size(), 1900u);
}

HttpForward filter(const std::string& answer, bool on) {
  return http_filter_answer(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), on);
}

// With the filter off, an HTTP answer is forwarded whole; with it on, only the body goes. The
// header name is matched without regard to case. The length is capped at the bytes present, even
// for a number too big for any integer, and it cuts to 1 when shorter. A non-numeric length
// forwards nothing. A missing Content-Length, an unfinished header, non-HTTP bytes (even with the
// filter off) and empty input are reported rather than forwarded.
TEST(HttpFilter, Cases) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  struct Case {
    std::string answer;
    bool on;
    HttpForward::Kind kind;
    std::string forwarded;
  } cases[] = {
      {ok, false, HttpForward::Forward, ok},
      {ok, true, HttpForward::Forward, "hi"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi", true, HttpForward::Forward, "hi"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, HttpForward::Forward, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", true, HttpForward::Forward, "abc"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", true, HttpForward::Forward, "a"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", true, HttpForward::Forward, ""},
      {"HTTP/1.1 200 OK\r\n\r\nbody", true, HttpForward::NoContentLength, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", true, HttpForward::NotHttp, ""},  // header not finished
      {"just some bytes\r\n\r\n", false, HttpForward::NotHttp, ""},
      {"", true, HttpForward::NotHttp, ""},
      {std::string("HTTP/1.1 200 OK\r\nX: \0\r\nContent-Length: 1\r\n\r\nZ", 45), true, HttpForward::Forward, "Z"},
  };
  for (const auto& c : cases) {
    const HttpForward f = filter(c.answer, c.on);
    EXPECT_EQ(f.kind, c.kind) << c.answer;
    if (f.kind == HttpForward::Forward) {
      // Every Forward range must lie inside the answer before substr is used.
      ASSERT_LE(f.offset + f.length, c.answer.size());
      EXPECT_EQ(c.answer.substr(f.offset, f.length), c.forwarded) << c.answer;
    }
  }
}

}  // namespace
