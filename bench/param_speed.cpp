// Start-up configuration read of the DTU daemon: every option it reads with
// Para_Get_type, natively against the store versus one "uci get <path> -q"
// shell per option (the project's own uci tool on PATH), in a sandbox.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kiv/param.h"
#include "kiv/paths.h"

namespace {
namespace fs = std::filesystem;

// One start-up read: the option path, the type code handed to Para_Get_type and the buffer length
// passed with it.
struct Read {
  std::string path;
  int type;
  size_t capacity;
};

// The daemon's start-up reads, in its order: codes 1..3 into integers, words
// and texts (code 4) into buffers of the field's size.
std::vector<Read> startup_reads() {
  // Eight uart2 options here, six for each socket channel a to d below and 37 after them: 69
  // reads, the count the options counter and the summary show.
  std::vector<Read> r = {
      {"kiv_dtu.uart2.baud", 3, 4},   {"kiv_dtu.uart2.parity", 4, 512},
      {"kiv_dtu.uart2.data", 1, 1},   {"kiv_dtu.uart2.stop", 1, 1},
      {"kiv_dtu.uart2.flow", 4, 512}, {"kiv_dtu.uart2.mode", 2, 2},
      {"kiv_dtu.uart2.ft", 2, 2},     {"kiv_dtu.uart2.fl", 2, 4},
  };
  for (char x : {'a', 'b', 'c', 'd'}) {
    // For channel b the prefix is kiv_dtu.socket.sb_, giving sb_enable, sb_type and so on.
    const std::string s = std::string("kiv_dtu.socket.s") + x + "_";
    r.push_back({s + "enable", 4, 512});
    r.push_back({s + "type", 4, 512});
    r.push_back({s + "link", 4, 512});
    r.push_back({s + "server", 4, 101});
    r.push_back({s + "port", 2, 2});
    r.push_back({s + "timeout", 3, 4});
  }
  const std::vector<Read> rest = {
      {"kiv_dtu.basic.reg_enable", 4, 512},   {"kiv_dtu.basic.reg_type", 4, 512},
      {"kiv_dtu.basic.reg_send", 4, 512},     {"kiv_dtu.basic.reg_data", 4, 513},
      {"kiv_dtu.basic.heart_enable", 4, 512}, {"kiv_dtu.basic.heart_send", 4, 512},
      {"kiv_dtu.basic.heart_data", 4, 513},   {"kiv_dtu.basic.heart_period", 3, 4},
      {"kiv_dtu.basic.cloud_id", 4, 21},      {"kiv_dtu.basic.cloud_psw", 4, 9},
      {"kiv_dtu.basic.wkmod", 4, 512},        {"kiv_dtu.basic.cmdpw", 4, 21},
      {"kiv_dtu.basic.starmsg", 4, 21},       {"kiv_dtu.basic.rfc", 4, 512},
      {"kiv_dtu.basic.echo", 4, 512},         {"kiv_dtu.basic.sock_ind", 4, 512},
      {"kiv_dtu.http.type", 4, 512},          {"kiv_dtu.http.url", 4, 101},
      {"kiv_dtu.http.server", 4, 101},        {"kiv_dtu.http.port", 2, 2},
      {"kiv_dtu.http.timeout", 3, 4},         {"kiv_dtu.http.head", 4, 251},
      {"kiv_dtu.http.filter", 4, 512},        {"kiv_dtu.basic.hstname", 4, 21},
      {"kiv_dtu.pipe.enable", 4, 512},        {"kiv_dtu.pipe.id1", 4, 512},
      {"kiv_dtu.pipe.id2", 4, 512},           {"position.position.basestation_enable", 4, 512},
      {"position.position.basestation_type", 4, 6},
      {"position.position.basestation_addr", 4, 101},
      {"position.position.basestation_port", 2, 2},
      {"position.position.basestation_time", 2, 2},
      {"kiv_dtu.modbus.type", 4, 5},          {"kiv_dtu.modbus.client", 1, 1},
      {"kiv_dtu.basic.nodata_rcen", 4, 512},  {"kiv_dtu.basic.nodata_rctim", 3, 4},
      {"kiv_dtu.basic.nodata_rstim", 3, 4},
  };
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}

// A fully set-up kiv_dtu package: uart2 first, then basic, socket (channels
// a..d), http, pipe, modbus.
std::string full_dtu_package() {
  // Each kiv_dtu option listed in startup_reads appears here once; a new read needs its option
  // added here too, or set 1 no longer finds a value for every read.
  std::string p =
      "\nconfig uart 'uart2'\n\toption baud '115200'\n\toption parity 'NONE'\n\toption data '8'\n"
      "\toption stop '1'\n\toption flow 'NFC'\n\toption mode '0'\n\toption ft '120'\n"
      "\toption fl '1024'\n"
      "\nconfig basic 'basic'\n\toption reg_enable 'ON'\n\toption reg_type 'USER'\n"
      "\toption reg_send 'LINK'\n\toption reg_data '4B49562D445455'\n\toption heart_enable 'ON'\n"
      "\toption heart_send 'NET'\n\toption heart_data '6865617274'\n\toption heart_period '60'\n"
      "\toption cloud_id '12345678901234567890'\n\toption cloud_psw 'abcdefgh'\n"
      "\toption wkmod 'NET'\n\toption cmdpw 'demo.ab#'\n\toption starmsg 'hello'\n"
      "\toption rfc 'OFF'\n\toption echo 'OFF'\n\toption sock_ind 'OFF'\n"
      "\toption hstname 'kiv-dtu'\n\toption nodata_rcen 'OFF'\n\toption nodata_rctim '3600'\n"
      "\toption nodata_rstim '36000'\n"
      "\nconfig socket 'socket'\n";
  for (char x : {'a', 'b', 'c', 'd'}) {
    const std::string s = std::string("\toption s") + x + "_";
    // The port is 800 followed by the channel index: a gives 8000, d gives 8003.
    p += s + "enable 'ON'\n" + s + "type 'TCPC'\n" + s + "link 'LONG'\n" + s +
         "server '127.0.0.1'\n" + s + "port '800" + std::to_string(x - 'a') + "'\n" + s +
         "timeout '30'\n";
  }
  p += "\nconfig http 'http'\n\toption type 'GET'\n\toption url '/data[3F]x=1'\n"
       "\toption server '127.0.0.1'\n\toption port '8080'\n\toption timeout '10'\n"
       "\toption head 'Accept: */*'\n\toption filter 'ON'\n"
       "\nconfig pipe 'pipe'\n\toption enable 'OFF'\n\toption id1 'SOCKA'\n\toption id2 'SOCKB'\n"
       "\nconfig modbus 'modbus'\n\toption type 'RTU'\n\toption client '0'\n";
  return p;
}

// The position package for set 1, written beside the full kiv_dtu package.
const char* kPosition =
    "\nconfig position 'position'\n\toption basestation_enable 'OFF'\n"
    "\toption basestation_type 'tcp'\n\toption basestation_addr '127.0.0.1'\n"
    "\toption basestation_port '9000'\n\toption basestation_time '10'\n";

// Two sandboxes: the shipped default packages (what a fresh device reads;
// many options unset) when the source tree has them, and a fully set-up
// package in which every read finds a value.
struct Fixture {
  std::string roots[2];  // [0] shipped defaults, [1] every option set
  bool have_shipped = false;
  bool have_tool = false;

  Fixture() {
    const fs::path shipped = fs::path(KIV_SOURCE_DIR) / "packaging/files/etc/config";
    // Both packages must exist for set 0; otherwise that sandbox is still created but stays empty
    // and use(0) refuses it.
    have_shipped = fs::exists(shipped / "kiv_dtu") && fs::exists(shipped / "position");
    for (std::string& root : roots) {
      std::string tmpl = (fs::temp_directory_path() / "kivbenchXXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
      }
      root = tmpl;
      fs::create_directories(root + "/etc/config");
      fs::create_directories(root + "/tmp");
    }
    if (have_shipped) {
      // copy_file without an error_code throws on failure and fails if the target exists; the
      // fresh temporary directory rules out the latter.
      fs::copy_file(shipped / "kiv_dtu", roots[0] + "/etc/config/kiv_dtu");
      fs::copy_file(shipped / "position", roots[0] + "/etc/config/position");
    }
    std::ofstream(roots[1] + "/etc/config/kiv_dtu") << full_dtu_package();
    std::ofstream(roots[1] + "/etc/config/position") << kPosition;

    const std::string bin = KIV_BIN_DIR;
    // have_tool gates the shell benchmark and check_agreement.
    have_tool = fs::exists(bin + "/uci");
    // The build's bin directory goes first on PATH so the shells run the project's uci; an unset
    // PATH falls back to /usr/bin:/bin.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~Fixture() {
    std::error_code ec;
    for (const std::string& root : roots) {
      fs::remove_all(root, ec);
    }
  }
  // Makes configuration set 0 or 1 the process's sandbox; false when absent.
  bool use(int64_t set) const {
    // set must be 0 or 1; it indexes roots directly.
    if (set == 0 && !have_shipped) {
      return false;
    }
    ::setenv("KIV_ROOT", roots[set].c_str(), 1);
    return true;
  }
};

// The first call, in main, builds both sandboxes before any benchmark runs; they are removed at
// exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_all_native(const std::vector<Read>& reads) {
  // One 1024-byte buffer serves every read; each call is given the entry's capacity, at most 513
  // in the table, not the buffer size.
  unsigned char buf[1024];
  for (const Read& r : reads) {
    benchmark::DoNotOptimize(Para_Get_type(r.path.c_str(), buf, r.capacity, r.type));
  }
}

void read_all_shell(const std::vector<Read>& reads) {
  char buf[1024];
  for (const Read& r : reads) {
    // Each read runs its own uci get command through shell_get, 69 per start-up read.
    const std::string cmd = "uci get " + r.path + " -q";
    benchmark::DoNotOptimize(shell_get(cmd.c_str(), buf, sizeof buf));
  }
}

// Argument: 0 shipped defaults, 1 every option set.
void BM_StartupRead_Native(benchmark::State& state) {
  // state.range(0) is the Arg value, 0 or 1, and picks the sandbox through KIV_ROOT before any
  // timed read.
  if (!fixture().use(state.range(0))) {
    state.SkipWithError("no shipped default packages");
    return;
  }
  const auto reads = startup_reads();
  for (auto _ : state) {
    read_all_native(reads);
  }
  state.counters["options"] = static_cast<double>(reads.size());
}
// Both configuration sets, timed in microseconds with iteration counts chosen by the library.
BENCHMARK(BM_StartupRead_Native)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StartupRead_Shell(benchmark::State& state) {
  if (!fixture().have_tool) {
    state.SkipWithError("no uci tool in the build's bin directory");
    return;
  }
  if (!fixture().use(state.range(0))) {
    state.SkipWithError("no shipped default packages");
    return;
  }
  const auto reads = startup_reads();
  for (auto _ : state) {
    read_all_shell(reads);
  }
  state.counters["options"] = static_cast<double>(reads.size());
}
// Three fixed iterations in milliseconds, since each iteration runs 69 uci commands.
BENCHMARK(BM_StartupRead_Shell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Console output plus the ratio of the shell run to the native run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        const std::string name = r.benchmark_name();
        // Runs whose name begins with BM_StartupRead_Native fill native_, every other run shell_.
        const bool native = name.rfind("BM_StartupRead_Native", 0) == 0;
        // Names carry the argument, e.g. BM_StartupRead_Shell/1, so /1 selects slot 1 and anything
        // else slot 0; the time is stored in seconds after dividing by the unit's multiplier.
        const int set = name.find("/1") != std::string::npos ? 1 : 0;
        (native ? native_ : shell_)[set] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* names[2] = {"shipped defaults", "every option set"};
    for (int set = 0; set < 2; ++set) {
      // Printed only when both runs of a set succeeded; the seconds go back to us and ms by 1e6
      // and 1e3.
      if (native_[set] > 0 && shell_[set] > 0) {
        std::printf("start-up read of %zu options (%s): native %.1f us, shell %.1f ms\n",
                    startup_reads().size(), names[set], native_[set] * 1e6, shell_[set] * 1e3);
        // The printed figure is shell time over native time: 150 ms against 50 us gives 3000 x.
        std::printf("ratio native/shell: %.0f x\n", shell_[set] / native_[set]);
      }
    }
  }

 private:
  double native_[2] = {0, 0};  // seconds per start-up read
  double shell_[2] = {0, 0};
};

// Every read gives the same text both ways.
int check_agreement() {
  const auto reads = startup_reads();
  int mismatches = 0;
  for (int set = 0; set < 2; ++set) {
    // Set 0 is skipped when the shipped packages are missing; the last set used stays in KIV_ROOT,
    // which each benchmark sets again for itself.
    if (!fixture().use(set)) {
      continue;
    }
    for (const Read& r : reads) {
      char a[1024], b[1024];
      // Para_Get, not Para_Get_type, so both sides are compared as text.
      Para_Get(r.path.c_str(), a, sizeof a);
      const std::string cmd = "uci get " + r.path + " -q";
      shell_get(cmd.c_str(), b, sizeof b);
      std::string shell_text = b;
      // The shell answer ends with uci's newline; dropping the last character makes TCPC plus
      // newline comparable with Para_Get's TCPC.
      if (!shell_text.empty()) shell_text.pop_back();
      if (shell_text != a) {
        std::printf("differs: %s native '%s' shell '%s'\n", r.path.c_str(), a,
                    shell_text.c_str());
        ++mismatches;
      }
    }
  }
  return mismatches;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Without the uci tool there is nothing to compare; a disagreement is only printed and the
  // benchmarks still run, unlike the atcli bench, which stops.
  if (fixture().have_tool && check_agreement() != 0) {
    std::printf("native and shell reads disagree\n");
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
