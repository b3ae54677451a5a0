// Shared by the engine and DTU-handler tests: a sandbox holding the shipped
// kiv_dtu package, and one-call helpers to run a request and read a key.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kiv/at.h"
#include "kiv/uci.h"
#include "sandbox.h"

namespace kiv::test {

inline constexpr const char* kUnset = "<unset>";

class AtSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(std::string(KIV_SOURCE_DIR) + "/packaging/files/etc/config/kiv_dtu",
                               sb_.path("/etc/config/kiv_dtu"));
  }

  // Runs one request text through AtCmd_CmdHandler_Normal; the answer text.
  static std::string at(const std::string& text, uint32_t source = AT_SOURCE_DAEMON) {
    AtCmdRequest req{};
    text.copy(req.text, sizeof req.text - 1);
    std::vector<char> resp(AT_RESP_SIZE, '\0');
    req.resp = resp.data();
    req.resp_size = static_cast<uint32_t>(resp.size());
    req.source = source;
    EXPECT_EQ(AtCmd_CmdHandler_Normal(&req), 0);
    return resp.data();
  }

  // A stored option as the store has it, kUnset when unset.
  static std::string get(const std::string& path) {
    kiv::uci::Context ctx;
    std::string v;
    return kiv::uci::get(ctx, path, v) == kiv::uci::UCI_OK ? v : std::string(kUnset);
  }
  // Sets (or with "" deletes) an option directly in the store.
  static void put(const std::string& path, const std::string& value) {
    kiv::uci::Context ctx;
    ASSERT_EQ(kiv::uci::set_commit(ctx, path, value), kiv::uci::UCI_OK) << path;
  }

  Sandbox sb_;
};

}  // namespace kiv::test
