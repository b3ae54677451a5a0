// libFuzzer entry: request text through the AT engine as the DTU hands it over
// from a network channel (DTU profile), in a throw-away sandbox holding the
// shipped configuration. Handlers that would start a program get the
// stand-in runner, which starts nothing. Every answer must stay inside the
// response buffer, terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_sandbox.h"
#include "kiv/at.h"
#include "kiv/profile.h"

namespace {
char g_resp[AT_RESP_SIZE + 1];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::fuzz::make_sandbox();
  for (const char* pkg : {"kiv_dtu", "network", "apnset", "position", "kiv_io", "kiv_alarm", "kiv_cloud"}) {
    kiv::fuzz::write_file(kiv::fuzz::sandbox_root() + "/etc/config/" + pkg,
                          kiv::fuzz::read_file(std::string(KIV_SOURCE_DIR "/packaging/files/etc/config/") + pkg));
  }
  kiv::set_program_profile(kiv::Profile::Dtu);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AtCmdRequest req{};
  size_t n = size < AT_TEXT_SIZE - 5 ? size : AT_TEXT_SIZE - 5;
  std::memcpy(req.text, data, n);
  n = std::strlen(req.text);
  if (n < 2 || req.text[n - 2] != '\r' || req.text[n - 1] != '\n') {
    std::memcpy(req.text + n, "\r\n", 3);
  }
  std::memset(g_resp, 0x5a, sizeof g_resp);
  g_resp[0] = '\0';
  req.resp = g_resp;
  req.resp_size = AT_RESP_SIZE;
  req.source = AT_SOURCE_DAEMON;
  AtCmd_CmdHandler_Normal(&req);
  // Terminated inside the buffer; the guard byte past it untouched.
  if (std::memchr(g_resp, '\0', AT_RESP_SIZE) == nullptr || g_resp[AT_RESP_SIZE] != 0x5a) {
    std::abort();
  }
  return 0;
}
