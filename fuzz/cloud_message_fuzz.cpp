// libFuzzer entry: one received cloud message through the agent's command
// routing and handlers (Cloud profile), in a throw-away sandbox holding the
// shipped cloud settings and a module status package. The first input byte
// picks the topic letter; the rest is the payload (two id bytes, JSON).
// Nothing is published (no queues are set up: answers are dropped); the
// transfer commands get the stand-ins below, so no input starts a transfer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "fuzz_sandbox.h"
#include "kiv/profile.h"
#include "transfer.h"

namespace kiv::cloud {

std::atomic<uint8_t> is_upgrade{0};

int topica_deal_up(const cJSON*, FileServer&, int& error, char* info, size_t info_size) {
  error = 1;
  std::snprintf(info, info_size, "%s", "fuzz");
  return 0;
}
int topica_deal_ulf(const cJSON*, FileServer&, int& error, char* info, size_t info_size) {
  error = 0;
  std::snprintf(info, info_size, "%s", "");
  return 0;
}
int start_upgrade(const FileServer&, const CloudRecord&) { return -1; }
int start_log_upload(const FileServer&, const CloudRecord&) { return -1; }
LogUploadCounts log_upload_counts() { return {}; }

}  // namespace kiv::cloud

namespace {

std::string g_cloud_settings;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::fuzz::make_sandbox();
  g_cloud_settings = kiv::fuzz::read_file(KIV_SOURCE_DIR "/packaging/files/etc/config/kiv_cloud");
  kiv::fuzz::write_file(kiv::fuzz::sandbox_root() + "/tmp/module_info",
                        "\nconfig info 'info'\n\toption csq '31'\n\toption iccid '89860012345678901234'\n"
                        "\toption module_lng '113.25'\n\toption module_lat '22.5'\n");
  kiv::fuzz::write_file(kiv::fuzz::sandbox_root() + "/tmp/kiv_info",
                        "\nconfig info 'info'\n\toption sn 'KV20260101ABCDEF0001'\n");
  kiv::set_program_profile(kiv::Profile::Cloud);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kiv::fuzz::write_file(kiv::fuzz::sandbox_root() + "/etc/config/kiv_cloud", g_cloud_settings);
  static constexpr char kLetters[] = {'a', 'd', 'p', 'h', 'x'};
  const char letter = data[0] != '\0' && std::strchr("adph", data[0]) != nullptr
                          ? static_cast<char>(data[0])
                          : kLetters[data[0] % sizeof kLetters];
  kiv::cloud::CloudRecord rec{};
  std::snprintf(rec.topic, sizeof rec.topic, "/%c/KV20260101ABCDEF0001/887766/d", letter);
  const size_t n = size - 1 < sizeof rec.payload ? size - 1 : sizeof rec.payload;
  std::memcpy(rec.payload, data + 1, n);
  rec.len = static_cast<int32_t>(n);
  kiv::msg_handle handle = kiv::cloud::worker_handle(0);
  kiv::cloud::cloudkiv_message_handle(&handle, &rec);
  return 0;
}
