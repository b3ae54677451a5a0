// One AT command from a shell, as a whole process: `atcli "AT+SOCKA?"` and
// `atcli "AT+SOCKA=TCPC,host-1.example,8000"` against the same answers made
// the way a shell-based handler would, with one `sh -c "uci ..."` per key
// read or written (the project's own uci tool on PATH), in one sandbox.
// host-1.example is stored text only; nothing is resolved or contacted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/process.h"

namespace {
namespace fs = std::filesystem;

const char* kQuery = "AT+SOCKA?";
// The three fields of kSet are what shell_set writes and what check_agreement expects a later
// query to return, so they must change together.
const char* kSet = "AT+SOCKA=TCPC,host-1.example,8000";

// A temporary root holds a copy of the shipped kiv_dtu package. KIV_ROOT and PATH are set for the
// whole process, so every atcli or shell child inherits them and finds the build's uci and atcli
// first.
struct Fixture {
  std::string root;
  std::string bin = KIV_BIN_DIR;
  bool ready = false;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "kivatbenchXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = tmpl;
    fs::create_directories(root + "/etc/config");
    fs::create_directories(root + "/tmp");
    std::error_code ec;
    // The error_code overload keeps a missing package from throwing; the failure only clears
    // ready.
    fs::copy_file(fs::path(KIV_SOURCE_DIR) / "packaging/files/etc/config/kiv_dtu", root + "/etc/config/kiv_dtu",
                  ec);
    // When ready is false, the benchmarks skip through check and check_agreement reports no
    // difference.
    ready = !ec && fs::exists(bin + "/atcli") && fs::exists(bin + "/uci");
    ::setenv("KIV_ROOT", root.c_str(), 1);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, from check_agreement in main, and destroyed at exit, which removes the
// sandbox.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string atcli(const char* command) {
  // Only the captured output counts; the exit status is not looked at.
  return kiv::run_program({fixture().bin + "/atcli", command}).output;
}

std::string uci_get(const std::string& path) {
  std::string out = kiv::run_shell("uci get " + path + " -q").output;
  if (!out.empty()) {
    // Drops the last character, the newline uci ends its answer with, so TCPC plus newline becomes
    // TCPC; a missing key gives empty text, which stays empty.
    out.pop_back();
  }
  return out;
}

void uci_set(const std::string& path, const std::string& value) {
  // One shell per key runs two uci commands, the set and a commit of the whole package, so
  // shell_set costs three shells and six uci runs.
  kiv::run_shell("uci set " + path + "='" + value + "' && uci commit kiv_dtu");
}

std::string shell_query() {
  std::string type = uci_get("kiv_dtu.socket.sa_type");
  std::string server = uci_get("kiv_dtu.socket.sa_server");
  std::string port = uci_get("kiv_dtu.socket.sa_port");
  // atoi normalises the port: 8000 stays 8000, and an unset port (empty text) gives 0. The line
  // must match atcli's answer byte for byte for check_agreement.
  return "\r\n+SOCKA:" + type + "," + server + "," + std::to_string(std::atoi(port.c_str())) + "\r\n";
}

std::string shell_set() {
  uci_set("kiv_dtu.socket.sa_type", "TCPC");
  uci_set("kiv_dtu.socket.sa_server", "host-1.example");
  uci_set("kiv_dtu.socket.sa_port", "8000");
  return "\r\nOK\r\n";
}

bool check(benchmark::State& state) {
  if (!fixture().ready) {
    state.SkipWithError("atcli, uci or the shipped kiv_dtu package is missing");
    return false;
  }
  return true;
}

void BM_Atcli_Query(benchmark::State& state) {
  if (!check(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(atcli(kQuery));
  }
}
BENCHMARK(BM_Atcli_Query)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Shell_Query(benchmark::State& state) {
  if (!check(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell_query());
  }
}
BENCHMARK(BM_Shell_Query)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Atcli_Set(benchmark::State& state) {
  if (!check(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(atcli(kSet));
  }
}
BENCHMARK(BM_Atcli_Set)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Shell_Set(benchmark::State& state) {
  if (!check(state)) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell_set());
  }
}
BENCHMARK(BM_Shell_Set)->Unit(benchmark::kMillisecond)->Iterations(40);

// Console output plus the ratio of each shell run to its atcli run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) {
        continue;
      }
      const std::string name = r.benchmark_name();
      // Adjusted real time is in the run's unit; dividing by the unit's multiplier gives seconds,
      // e.g. 12.5 ms becomes 0.0125.
      const double t = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      // Names containing Set go to slot 1 and the rest to slot 0; names starting with BM_Atcli
      // fill atcli_, all others shell_.
      const int form = name.find("Set") != std::string::npos ? 1 : 0;
      (name.rfind("BM_Atcli", 0) == 0 ? atcli_ : shell_)[form] = t;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* names[2] = {kQuery, kSet};
    for (int form = 0; form < 2; ++form) {
      // Only forms where both runs succeeded are printed, e.g. shell 30 ms over atcli 3 ms gives
      // 10.0 x.
      if (atcli_[form] > 0 && shell_[form] > 0) {
        std::printf("%s: atcli %.2f ms, one shell per key %.2f ms, ratio %.1f x\n", names[form],
                    atcli_[form] * 1e3, shell_[form] * 1e3, shell_[form] / atcli_[form]);
      }
    }
  }

 private:
  double atcli_[2] = {0, 0};  // seconds per command
  double shell_[2] = {0, 0};
};

// Both ways give the same answers and leave the same stored values.
int check_agreement() {
  if (!fixture().ready) {
    return 0;
  }
  int bad = 0;
  // This first query sees the package as copied, before either way writes; on a mismatch both
  // commands run again just to print them.
  if (atcli(kQuery) != shell_query()) {
    std::fprintf(stderr, "query answers differ: atcli %s / shell %s\n", atcli(kQuery).c_str(),
                 shell_query().c_str());
    ++bad;
  }
  if (atcli(kSet) != shell_set()) {
    ++bad;
  }
  // After both sets, atcli must return exactly kSet's values and the shell query must match it.
  if (atcli(kQuery) != "\r\n+SOCKA:TCPC,host-1.example,8000\r\n" || shell_query() != atcli(kQuery)) {
    std::fprintf(stderr, "stored values differ after the set\n");
    ++bad;
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Any disagreement ends the run before a benchmark is timed.
  if (check_agreement() != 0) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
