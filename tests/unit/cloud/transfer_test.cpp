// The "up" and "ulf" handlers (what they accept, refuse and store), the URL
// rule, the result names and the log archive's name.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud_test_env.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "transfer.h"

namespace {

// Runs once during static initialization, before any test in this file starts.
const bool kFastClock = cloud_test::use_agent_library_fast();

// Collects what one handler call produced. rc and error start at -1, so a handler that never
// writes them cannot pass a check for 0.
struct Answer {
  int rc = -1;
  int error = -1;
  std::string info;
  kiv::cloud::FileServer server{};
};

// Ties the parsed tree to cJSON_Delete, so it is freed when the pointer goes out of scope.
// cJSON_Parse yields null for text it cannot parse.
std::unique_ptr<cJSON, void (*)(cJSON*)> parse(const std::string& text) {
  return {cJSON_Parse(text.c_str()), cJSON_Delete};
}

using Handler = int (*)(const cJSON*, kiv::cloud::FileServer&, int&, char*, size_t);

// Parses the argument text, hands the tree and a fresh Answer's fields to the handler, then copies
// the info text out. EXPECT_NE only records a failure, so the handler is still called when parsing
// fails.
Answer deal(Handler handler, const std::string& c) {
  auto json = parse(c);
  EXPECT_NE(json, nullptr) << c;
  Answer a;
  // Starts as "stale", so a test expecting "" shows that the handler cleared info and did not just
  // leave the buffer alone. sizeof info (50) is passed as its capacity.
  char info[50] = "stale";
  a.rc = handler(json.get(), a.server, a.error, info, sizeof info);
  a.info = info;
  return a;
}
Answer deal_up(const std::string& c) { return deal(kiv::cloud::topica_deal_up, c); }
Answer deal_ulf(const std::string& c) { return deal(kiv::cloud::topica_deal_ulf, c); }

// Reads the stored old-version parameter. A nonzero return from get_param_string gives "", so a
// read failure never shows leftover buffer bytes.
std::string old_ver() {
  char buf[128] = {};
  return ::get_param_string("kiv_cloud.topic.a_old_ver", buf, sizeof buf) == 0 ? buf : "";
}

// An "up" argument with one member of the ftp object replaced (or, with an
// empty value text, left out).
std::string up_with(const std::string& member, const std::string& value_json) {
  // Emits the five members in a fixed order. The named member gets value_json and the others get
  // defaults. Passing member "" matches none, so the default object is whole. For example,
  // up_with("pass", "") yields
  // {"ver":"V2.0.0","ftp":{"user":"kiv","host":"files.example:21","path":"firmware/","fileName":"fw.bin"}}.
  std::string obj;
  for (const char* m : {"user", "pass", "host", "path", "fileName"}) {
    // m is a const char* and member a std::string, so == compares text and not pointers.
    std::string v = m == member ? value_json
                    : std::string(m) == "user"     ? "\"kiv\""
                    : std::string(m) == "pass"     ? "\"secret-pw\""
                    : std::string(m) == "host"     ? "\"files.example:21\""
                    : std::string(m) == "path"     ? "\"firmware/\""
                                                   : "\"fw.bin\"";
    // An empty value text drops the member entirely, which is how the "missing" cases are built.
    if (v.empty()) continue;
    // Puts a comma only between members, never before the first one.
    if (!obj.empty()) obj += ",";
    obj += "\"" + std::string(m) + "\":" + v;
  }
  return R"({"ver":"V2.0.0","ftp":{)" + obj + "}}";
}

// Builds a JSON string whose value is n characters long. quoted(32) is 34 bytes of JSON carrying a
// 32-character value.
std::string quoted(size_t n, char ch = 'a') { return "\"" + std::string(n, ch) + "\""; }

class TransferDeal : public ::testing::Test {
 protected:
  void SetUp() override {
    // a_old_ver starts as 'none', so a test can tell whether a handler stored a version: old_ver()
    // leaves "none" only when something was written.
    cloud_test::lay_out_device(sb_, cloud_test::cloud_config("", "\toption a_old_ver 'none'\n"));
  }
  kiv::test::Sandbox sb_;
};

// The host text "files.example:21" is split at the colon into host and port. protocol 0 marks the
// ftp object. A successful "up" also replaces "none" with the running version.
TEST_F(TransferDeal, UpAcceptsAWholeFtpObjectAndStoresTheRunningVersion) {
  Answer a = deal_up(up_with("", ""));
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.info, "");
  EXPECT_EQ(a.server.protocol, 0);
  EXPECT_STREQ(a.server.host, "files.example");
  EXPECT_STREQ(a.server.port, "21");
  EXPECT_STREQ(a.server.user, "kiv");
  EXPECT_STREQ(a.server.pass, "secret-pw");
  EXPECT_STREQ(a.server.path, "firmware/");
  EXPECT_STREQ(a.server.file_name, "fw.bin");
  EXPECT_EQ(old_ver(), "V1.2.3");
}

// When both objects are present, every field comes from sftp and protocol becomes 1. The ftp
// values are ignored.
TEST_F(TransferDeal, SftpObjectWinsOverFtp) {
  Answer a = deal_up(R"({"ver":"V2","ftp":{"user":"f","pass":"p","host":"a:21","path":"/","fileName":"x"},)"
                     R"("sftp":{"user":"s","pass":"q","host":"b:22","path":"/up/","fileName":"y"}})");
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.server.protocol, 1);
  EXPECT_STREQ(a.server.user, "s");
  EXPECT_STREQ(a.server.host, "b");
  EXPECT_STREQ(a.server.port, "22");
}

// A "ver" equal to the running version is refused with "same version", yet the version is still
// stored first.
TEST_F(TransferDeal, UpWithTheRunningVersionIsRefusedAfterStoringIt) {
  Answer a = deal_up(R"({"ver":"V1.2.3","ftp":{}})");
  EXPECT_EQ(a.error, 1);
  EXPECT_EQ(a.info, "same version");
  EXPECT_EQ(old_ver(), "V1.2.3");
  // Without "ver" nothing is stored and there is no info.
  sb_.write("/etc/ver", "V9\n");
  // With no "ver", the request is refused with empty info. /etc/ver now reads V9, so a store would
  // have changed old_ver(); it still reads V1.2.3.
  a = deal_up(R"({"ftp":{}})");
  EXPECT_EQ(a.error, 1);
  EXPECT_EQ(a.info, "");
  EXPECT_EQ(old_ver(), "V1.2.3");
}

TEST_F(TransferDeal, MembersThatAreMissingTooLongOrUnsafeAreRefused) {
  struct Case {
    const char* member;
    std::string value;  // JSON text; "" leaves the member out
    const char* info;
  };
  // Each limit sits one past what the next test accepts: 32 characters for user, pass and host,
  // 512 for path, 256 for fileName, and 8 digits for the port. A host needs a colon, a non-empty
  // name and a port from 1 to 65535 made only of digits. '/' and '@' are refused in the host. A CR
  // LF inside path is refused. fileName may not be empty, "." or "..", or contain any '/'.
  const Case cases[] = {
      {"user", "", "no user"},
      {"user", "42", "no user"},
      {"user", quoted(32), "user too long"},
      {"pass", "", "no pass"},
      {"pass", quoted(32), "pass too long"},
      {"host", "", "no host/port"},
      {"host", "\"files.example\"", "no host/port"},
      {"host", "\"files.example:\"", "bad host/port"},
      {"host", "\":21\"", "bad host/port"},
      {"host", "\"files.example:0\"", "bad host/port"},
      {"host", "\"files.example:70000\"", "bad host/port"},
      {"host", "\"files.example:21x\"", "bad host/port"},
      {"host", "\"files/x:21\"", "bad host/port"},
      {"host", "\"h@evil:21\"", "bad host/port"},
      {"host", "\"" + std::string(32, 'h') + ":21\"", "host/port too long"},
      {"host", "\"files.example:12345678\"", "host/port too long"},
      {"path", "", "no path"},
      {"path", quoted(512), "path too long"},
      {"path", "\"up\\r\\nDELE x/\"", "bad path"},
      {"fileName", "", "no fileName"},
      {"fileName", "\"\"", "bad fileName"},
      {"fileName", "\".\"", "bad fileName"},
      {"fileName", "\"..\"", "bad fileName"},
      {"fileName", "\"../fw.bin\"", "bad fileName"},
      {"fileName", "\"/etc/passwd\"", "bad fileName"},
      {"fileName", "\"sub/fw.bin\"", "bad fileName"},
      {"fileName", quoted(256), "fileName too long"},
  };
  const size_t secrets = kiv::log_secret_count();
  for (const Case& c : cases) {
    Answer a = deal_up(up_with(c.member, c.value));
    EXPECT_EQ(a.rc, 0) << c.member << "=" << c.value;
    EXPECT_EQ(a.error, 1) << c.member << "=" << c.value;
    EXPECT_EQ(a.info, c.info) << c.member << "=" << c.value;
    // A refusal caused by another member still leaves file_name filled in, while a refused
    // fileName leaves it empty.
    EXPECT_STREQ(a.server.file_name, c.member == std::string("fileName") ? "" : "fw.bin");
    // Refused before any transfer: no outcome to report at the next login,
    // and no password held for masking.
    EXPECT_EQ(old_ver(), "none") << c.member << "=" << c.value;
    EXPECT_EQ(kiv::log_secret_count(), secrets) << c.member << "=" << c.value;
  }
  // An argument with neither an ftp nor an sftp object is refused and stores nothing.
  Answer a = deal_up(R"({"ver":"V2.0.0","other":{}})");
  EXPECT_EQ(a.error, 1);
  EXPECT_EQ(old_ver(), "none");
}

// Values one below each refused size pass. Path is not checked for ".." or spaces. fileName may
// hold spaces, an inner "..", '#', '?' and ';', because transfer_url escapes them.
TEST_F(TransferDeal, MembersAtTheirFieldSizeAreAccepted) {
  struct Case {
    const char* member;
    std::string value;
  };
  const Case cases[] = {
      {"user", quoted(31)},
      {"pass", quoted(31)},
      {"host", "\"" + std::string(31, 'h') + ":65535\""},
      {"path", quoted(511)},
      {"path", "\"/abs/../dir with space/\""},
      {"fileName", quoted(255)},
      {"fileName", "\"fw ..#?;type=a.bin\""},
  };
  for (const Case& c : cases) {
    Answer a = deal_up(up_with(c.member, c.value));
    EXPECT_EQ(a.error, 0) << c.member << "=" << c.value << " info " << a.info;
  }
  // A port of seven digits fits its field but is no port.
  EXPECT_EQ(deal_up(up_with("host", "\"10.0.0.1:1234567\"")).info, "bad host/port");
}

// "ulf" never stores a version: old_ver() stays "none" even on success. It still applies the
// host/port rule and still needs an ftp or sftp object.
TEST_F(TransferDeal, UlfNeedsNeitherVersionNorFileName) {
  Answer a = deal_ulf(R"({"sftp":{"user":"u","pass":"p","host":"127.0.0.1:2222","path":"logs/"}})");
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.info, "");
  EXPECT_EQ(a.server.protocol, 1);
  EXPECT_STREQ(a.server.file_name, "");
  EXPECT_EQ(old_ver(), "none");
  a = deal_ulf(R"({"ftp":{"user":"u","pass":"p","host":"127.0.0.1","path":"logs/"}})");
  EXPECT_EQ(a.error, 1);
  EXPECT_EQ(a.info, "no host/port");
  a = deal_ulf(R"({"other":{}})");
  EXPECT_EQ(a.error, 1);
}

// Code 0 maps to "GET_FILE_OK" instead of a libcurl name. Every code of 95 or more, and any
// negative code, maps to "CURL_LAST".
TEST(TransferNames, CurlResultNames) {
  EXPECT_STREQ(kiv::cloud::curlerr(0), "GET_FILE_OK");
  EXPECT_STREQ(kiv::cloud::curlerr(1), "UNSUPPORTED_PROTOCOL");
  EXPECT_STREQ(kiv::cloud::curlerr(28), "OPERATION_TIMEDOUT");
  EXPECT_STREQ(kiv::cloud::curlerr(67), "LOGIN_DENIED");
  EXPECT_STREQ(kiv::cloud::curlerr(94), "AUTH_ERROR");
  EXPECT_STREQ(kiv::cloud::curlerr(95), "CURL_LAST");
  EXPECT_STREQ(kiv::cloud::curlerr(99), "CURL_LAST");
  EXPECT_STREQ(kiv::cloud::curlerr(-1), "CURL_LAST");
}

TEST(TransferNames, UrlsEscapeEverythingThatCouldChangeTheRequest) {
  kiv::cloud::FileServer s{};
  std::snprintf(s.host, sizeof s.host, "127.0.0.1");
  std::snprintf(s.port, sizeof s.port, "2121");
  // In the format, "%%" writes a single '%', so the path holds "up dir/%2e%2e/?#".
  std::snprintf(s.path, sizeof s.path, "up dir/%%2e%%2e/?#");
  EXPECT_EQ(kiv::cloud::transfer_url(s, false, "fw;type=a.bin"),
            "ftp://127.0.0.1:2121/up%20dir/%252e%252e/%3F%23fw%3Btype%3Da.bin");
  std::snprintf(s.path, sizeof s.path, "~/logs/");
  EXPECT_EQ(kiv::cloud::transfer_url(s, true, "a/b"), "sftp://127.0.0.1:2121/~/logs/a%2Fb");
}

// A name counts only as ".kiv_cloud_xfer." followed by exactly six letters or digits. Five or
// seven characters, a '/' or '.', a missing leading dot, another prefix and "" are all rejected.
TEST(TransferNames, OnlyTransferDirectoryNamesAreTheAgents) {
  struct Case {
    const char* name;
    bool ours;
  };
  for (const Case c : {Case{".kiv_cloud_xfer.a1B2c3", true}, Case{".kiv_cloud_xfer.ZZZZZZ", true},
                       Case{".kiv_cloud_xfer.a1B2c", false}, Case{".kiv_cloud_xfer.a1B2c3d", false},
                       Case{".kiv_cloud_xfer.a1/2c3", false}, Case{".kiv_cloud_xfer.a1.2c3", false},
                       Case{"kiv_cloud_xfer.a1B2c3", false}, Case{".kiv_download.a1B2c3", false},
                       Case{"kiv_info", false}, Case{"", false}}) {
    EXPECT_EQ(kiv::cloud::is_transfer_dir_name(c.name), c.ours) << c.name;
  }
}

TEST(TransferNames, LogArchiveNameKeepsToOneDirectory) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ=UTC plus tzset makes the local-time formatting fixed. The name is
  // <first>_LOG_<second>_<date with the time packed as hhmmss>.tar.gz.
  EXPECT_EQ(kiv::cloud::log_archive_name("Router", "KV01", 1700000000),
            "Router_LOG_KV01_2023-11-14221320.tar.gz");
  // '/' and ' ' become '_' while '.' is kept, so the name cannot leave its directory. An empty
  // second argument leaves two underscores side by side.
  EXPECT_EQ(kiv::cloud::log_archive_name("../etc/x y", "", 0), ".._etc_x_y_LOG__1970-01-01000000.tar.gz");
}

}  // namespace
