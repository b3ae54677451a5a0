// kivsim soak: a short run carries records both ways without a loss, gets
// every kind of answer, samples every daemon and leaves nothing running.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/paths.h"
#include "sandbox.h"

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Under AddressSanitizer freed memory waits in a quarantine, so RssAnon
// grows with the traffic and the soak's verdict on flat memory means
// nothing; everything else it judges still holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryVerdictHolds = false;
#else
constexpr bool kMemoryVerdictHolds = true;
#endif

double number(const cJSON* o, const char* member) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, member);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

TEST(KivsimSoak, AMinuteOfTrafficLosesNothingAndLeavesNothingRunning) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  const std::string json_path = sb.root() + "-soak.json";
  const auto r = kiv::test::run({kiv::test::bin("kivsim"), "soak", "--minutes", "1", "--every", "0.25", "--root",
                                 sb.root(), "--json", json_path});
  if (kMemoryVerdictHolds) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string text;
  ASSERT_TRUE(kiv::read_file(json_path, text)) << r.out << r.err;
  ::unlink(json_path.c_str());
  Json soak(cJSON_Parse(text.c_str()), cJSON_Delete);
  ASSERT_NE(soak, nullptr) << text;
  if (kMemoryVerdictHolds) {
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(soak.get(), "ok"))) << text;
  }
  const cJSON* restart = nullptr;
  cJSON_ArrayForEach(restart, cJSON_GetObjectItemCaseSensitive(soak.get(), "restarts")) {
    EXPECT_EQ(restart->valuedouble, 0) << restart->string << " restarted";
  }

  // Records both ways, each one arrived once; the DTU counted at least the
  // bytes the soak wrote on the serial side and on the channel.
  const cJSON* dtu = cJSON_GetObjectItemCaseSensitive(soak.get(), "kiv_dtu_stats");
  struct Way {
    const char* member;
    const char* dtu_in;
  };
  for (const Way& w :
       {Way{"serial_to_network", "serial_received_bytes"}, Way{"network_to_serial", "socka_received_bytes"}}) {
    SCOPED_TRACE(w.member);
    const cJSON* d = cJSON_GetObjectItemCaseSensitive(soak.get(), w.member);
    EXPECT_GE(number(d, "sent"), 100);
    EXPECT_EQ(number(d, "received"), number(d, "sent"));
    EXPECT_EQ(number(d, "lost"), 0);
    EXPECT_EQ(number(d, "duplicated"), 0);
    const cJSON* counted = cJSON_GetObjectItemCaseSensitive(dtu, w.dtu_in);
    ASSERT_TRUE(cJSON_IsString(counted)) << text;
    EXPECT_GE(std::stod(counted->valuestring), number(d, "sent_bytes"));
  }

  // Every kind of traffic besides the records came at least once and was answered.
  const cJSON* answers = cJSON_GetObjectItemCaseSensitive(soak.get(), "answers");
  for (const char* kind : {"cloud_at", "sms", "alarms", "tunnel_pages"}) {
    EXPECT_GE(number(answers, kind), 1) << kind;
  }
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(answers, "missed")), 0) << text;

  // At the start, every quarter minute and at the end, each of the six
  // daemons; none of them runs any more.
  const cJSON* samples = cJSON_GetObjectItemCaseSensitive(soak.get(), "samples");
  EXPECT_GE(cJSON_GetArraySize(samples), 4);
  const cJSON* sample = nullptr;
  cJSON_ArrayForEach(sample, samples) {
    for (const char* daemon : {"kiv_dtu", "kiv_lte", "kiv_cloud", "kiv_alarm", "kiv_owp", "kiv_io"}) {
      const cJSON* d = cJSON_GetObjectItemCaseSensitive(sample, daemon);
      ASSERT_NE(d, nullptr) << daemon << " at minute " << number(sample, "minute");
      EXPECT_GT(number(d, "rss_anon_kb"), 0) << daemon;
      EXPECT_GT(number(d, "fds"), 0) << daemon;
      EXPECT_GE(number(d, "threads"), 1) << daemon;
      const pid_t pid = static_cast<pid_t>(number(d, "pid"));
      EXPECT_TRUE(pid > 0 && ::kill(pid, 0) != 0) << daemon << " pid " << pid << " still runs";
    }
  }
  EXPECT_FALSE(sb.exists("/tmp/sim/kivsim.pid")) << "the supervisor was not stopped";
}

TEST(KivsimSoak, RefusesAnIncompleteCommandLine) {
  KIV_REQUIRE_BUILT_PROGRAMS();
  kiv::test::Sandbox sb;
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"--minutes"},
      {"--minutes", "0"},
      {"--minutes", "-1"},
      {"--minutes", "ten"},
      {"--minutes", "1", "--every", "0"},
      {"--minutes", "1", "--every"},
      {"--minutes", "1", "--fast"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv{kiv::test::bin("kivsim"), "soak", "--root", sb.root() + "/device"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = kiv::test::run(argv);
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("usage: kivsim soak"), std::string::npos) << shown;
    EXPECT_FALSE(sb.exists("/device")) << shown << ": a sandbox was laid out";
  }
}

}  // namespace
