// One full EC20 status-poll cycle of the LTE manager (eight rows against a
// scripted module on a PTY, the eth1 address read at the end, every
// module_info key its parsers write), against the same key writes done the
// shell way: one `sh -c "uci -c /tmp set ...; uci -c /tmp commit ..."` per
// key with the project's uci tool. The reported time is CPU time (this
// thread plus the waited-for child processes), not wall time: the cycle
// spends most of its wall time waiting for the module.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../tests/unit/lte/fake_modem.h"
#include "kiv/process.h"
#include "lte.h"

namespace {
namespace fs = std::filesystem;

double cpu_seconds() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_THREAD, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) + sec(children.ru_stime);
}

std::vector<std::pair<std::string, std::string>>* g_writes = nullptr;
void record_write(const char* key, std::string_view value) {
  if (g_writes != nullptr) {
    g_writes->emplace_back(key, std::string(value));
  }
}

struct Fixture {
  std::string root;
  std::unique_ptr<lte_test::FakeModem> modem;
  kiv::lte::ModuleInfo mi{};
  std::vector<std::pair<std::string, std::string>> cycle_writes;
  bool have_tool = false;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "kivltebenchXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root = tmpl;
    fs::create_directories(root + "/tmp");
    ::setenv("KIV_ROOT", root.c_str(), 1);
    ::setenv("KIV_LTE_TICK_MS", "1", 1);
    kiv::lte::lte_timing_reload();
    std::string bin = lte_test::install_fake_tools(root);
    lte_test::touch(root + "/tmp/fake/eth1_ip", "10.1.2.3");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + KIV_BIN_DIR + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    have_tool = fs::exists(std::string(KIV_BIN_DIR) + "/uci");
    modem = std::make_unique<lte_test::FakeModem>(root);
    kiv::lte::module_info_reset();
    kiv::lte::ComSettings cs;
    mi.fd = kiv::lte::com_open(cs);
    kiv::lte::set_module_info_observer(record_write);
    // One cycle up front gives the list of writes the shell variant repeats.
    g_writes = &cycle_writes;
    poll_cycle();
    g_writes = nullptr;
  }
  ~Fixture() {
    kiv::lte::com_close(&mi.fd);
    modem.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  int poll_cycle() {
    int rc = 0;
    for (size_t i = 0; i < kiv::lte::kEc20PollRows; ++i) {
      rc = kiv::lte::kEc20Driver.cb_ModulePollStatus(kiv::lte::kEc20Driver, &mi);
    }
    return rc;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PollCycle_Native(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double t0 = cpu_seconds();
    benchmark::DoNotOptimize(f.poll_cycle());
    state.SetIterationTime(cpu_seconds() - t0);
  }
  state.counters["writes"] = static_cast<double>(f.cycle_writes.size());
}
BENCHMARK(BM_PollCycle_Native)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CycleWrites_Native(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    double t0 = cpu_seconds();
    for (const auto& [k, v] : f.cycle_writes) {
      benchmark::DoNotOptimize(kiv::lte::module_info_set(k.c_str(), v));
    }
    state.SetIterationTime(cpu_seconds() - t0);
  }
  state.counters["writes"] = static_cast<double>(f.cycle_writes.size());
}
BENCHMARK(BM_CycleWrites_Native)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CycleWrites_ShellUci(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.have_tool) {
    state.SkipWithError("no uci tool in the build's bin directory");
    return;
  }
  for (auto _ : state) {
    double t0 = cpu_seconds();
    for (const auto& [k, v] : f.cycle_writes) {
      std::string cmd = "uci -c /tmp/ set module_info.info." + k + "=\"" + v +
                        "\" && uci -c /tmp/ commit module_info";
      benchmark::DoNotOptimize(kiv::run_shell(cmd).status);
    }
    state.SetIterationTime(cpu_seconds() - t0);
  }
  state.counters["writes"] = static_cast<double>(f.cycle_writes.size());
}
BENCHMARK(BM_CycleWrites_ShellUci)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
