// kiv_dtu data path, measured at process level: mcu_sim on the sandbox's
// /dev/ttyS0, the customer's device on mcu_sim's serial socket, one TCP
// client channel to a loopback server.
//
//   SerialToTcp_Throughput   device → server, 64 KiB per iteration; bytes
//                            per second and the daemon's CPU time per MB
//   SerialToTcp_Latency64    1000 blocks of 64 bytes, one at a time:
//                            median and 99th percentile, microseconds
//   TcpToSerial_Throughput   server → device (paced by the MCU link)
//   TcpToSerial_Latency64    as above, the other way; line_us is the line
//                            time of the block's 72-byte frame
//   Idle                     20 s with the channel connected and no data:
//                            the daemon's CPU in % of a core (its own
//                            threads; children_cpu_pct: the route/ifconfig
//                            programs of its route checks) and wake-ups per
//                            second (context switches of all its threads)
//
// Each runs against build/bin/kiv_dtu ("/current"); with
// DTU_SPEED_BASELINE=<path of another kiv_dtu> each runs against that one
// too ("/baseline"), in the same run, for before/after figures.
//
// mcu_sim cuts device data at 64 bytes (frame length) so that a 64-byte block
// leaves at once instead of waiting for the frame timer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/fd.h"
#include "kiv/process.h"

namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes (bounded by timeout_ms); false on time-out or end.
bool recv_exact(int fd, char* out, size_t n, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// The /proc directories of every thread of a process.
std::vector<std::string> task_dirs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return out;
}

// CPU time of a process in milliseconds: the run time of all its threads
// (schedstat, nanoseconds, so short intervals measure well); with children,
// that of its waited-for children (clock ticks).
double cpu_ms(pid_t pid, bool children = false) {
  if (!children) {
    double ns = 0;
    for (const std::string& task : task_dirs(pid)) {
      std::ifstream f(task + "/schedstat");
      double run = 0;
      if (f >> run) ns += run;
    }
    return ns / 1e6;
  }
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i == 16) ut = std::atof(field.c_str());
    if (i == 17) st = std::atof(field.c_str());
  }
  return (ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of a process: each one a wake-up.
double context_switches(pid_t pid) {
  double total = 0;
  for (const std::string& task : task_dirs(pid)) {
    std::ifstream f(task + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atof(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

class Rig {
 public:
  bool up = false;
  int device = -1;  // customer's device
  int server = -1;  // accepted connection of the TCP server
  pid_t dtu = -1;

  explicit Rig(const std::string& daemon) {
    // The router's /tmp is a tmpfs: so is the sandbox, where the host has one
    // (the flag files are rewritten every second).
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/kiv-dtu-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    ::setenv("KIV_ROOT", root_.c_str(), 1);
    ::setenv("KIV_LOG_DIR", (root_ + "/var/log").c_str(), 1);
    std::filesystem::create_directories(root_ + "/etc/config");
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/fakebin");
    // Link alarms are recorded, not raised.
    write(root_ + "/fakebin/kiv_altsend", "#!/bin/sh\nexit 0\n");
    ::chmod((root_ + "/fakebin/kiv_altsend").c_str(), 0755);

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);

    write(root_ + "/etc/config/kiv_dtu",
          "\nconfig uart 'uart2'\n\toption baud '115200'\n\toption parity 'NONE'\n\toption data '8'\n"
          "\toption stop '1'\n\toption ft '5'\n\toption fl '64'\n"
          "\nconfig basic 'basic'\n\toption wkmod 'NET'\n\toption cmdpw_default 'demo.ab#'\n"
          "\toption cloud_id 'BENCH'\n\toption nodata_rcen 'OFF'\n\toption nodata_rctim '3600'\n"
          "\toption nodata_rstim '36000'\n"
          "\nconfig socket 'socket'\n\toption sa_enable 'ON'\n\toption sa_type 'TCPC'\n"
          "\toption sa_server '127.0.0.1'\n\toption sa_port '" +
              std::to_string(ntohs(a.sin_port)) + "'\n");

    kiv::SpawnOptions quiet;
    null_.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    quiet.stdout_fd = null_.get();
    quiet.stderr_fd = null_.get();
    mcu_ = kiv::spawn_program({std::string(KIV_BIN_DIR) + "/mcu_sim"}, quiet);
    if (mcu_ <= 0 || !wait_path(root_ + "/tmp/mcu_sim.serial")) return;
    kiv::run_program({std::string(KIV_BIN_DIR) + "/mcu_sim", "ctl", "cut", "5", "64"});

    const char* path = std::getenv("PATH");
    quiet.env = {"PATH=" + root_ + "/fakebin:" + std::string(KIV_SOURCE_DIR) + "/sim/platform/bin:" +
                 KIV_BIN_DIR + ":" + (path ? path : "")};
    dtu = kiv::spawn_program({daemon}, quiet);
    if (dtu <= 0) return;
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return;
    server_fd_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    server = server_fd_.get();
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    device_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s/tmp/mcu_sim.serial", root_.c_str());
    if (::connect(device_fd_.get(), reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) return;
    device = device_fd_.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drain(server);
    drain(device);
    up = true;
  }

  ~Rig() {
    device_fd_.reset();
    server_fd_.reset();
    for (pid_t pid : {dtu, mcu_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

 private:
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static bool wait_path(const std::string& path) {
    for (int i = 0; i < 250; ++i) {
      if (::access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string root_;
  kiv::Fd listener_, server_fd_, device_fd_, null_;
  pid_t mcu_ = -1;
};

// One rig at a time: the daemon under test changes between the groups.
Rig& rig(const std::string& daemon) {
  static std::unique_ptr<Rig> r;
  static std::string running;
  if (!r || running != daemon) {
    r.reset();
    r = std::make_unique<Rig>(daemon);
    running = daemon;
  }
  return *r;
}

void throughput(benchmark::State& state, const std::string& daemon, bool serial_to_tcp, size_t chunk) {
  Rig& r = rig(daemon);
  if (!r.up) {
    state.SkipWithError("kiv_dtu / mcu_sim did not come up");
    return;
  }
  const int from = serial_to_tcp ? r.device : r.server;
  const int to = serial_to_tcp ? r.server : r.device;
  std::string block(chunk, 'x');
  std::vector<char> in(chunk);
  const double cpu0 = cpu_ms(r.dtu);
  size_t total = 0;
  for (auto _ : state) {
    std::thread writer([&] { send_all(from, block.data(), block.size()); });
    const bool ok = recv_exact(to, in.data(), chunk, 60000);
    writer.join();
    if (!ok) {
      state.SkipWithError("data did not arrive");
      break;
    }
    total += chunk;
  }
  const double cpu = cpu_ms(r.dtu) - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (total > 0) {
    state.counters["dtu_cpu_ms_per_MB"] = cpu / (static_cast<double>(total) / 1e6);
  }
}

void latency(benchmark::State& state, const std::string& daemon, bool serial_to_tcp) {
  Rig& r = rig(daemon);
  if (!r.up) {
    state.SkipWithError("kiv_dtu / mcu_sim did not come up");
    return;
  }
  const int from = serial_to_tcp ? r.device : r.server;
  const int to = serial_to_tcp ? r.server : r.device;
  constexpr int kBlocks = 1000;
  char block[64];
  char in[64];
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kBlocks; ++i) {
      std::fill(std::begin(block), std::end(block), static_cast<char>('a' + i % 26));
      const auto t0 = Clock::now();
      send_all(from, block, sizeof block);
      if (!recv_exact(to, in, sizeof in, 5000)) {
        state.SkipWithError("block did not arrive");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[(us.size() * 99) / 100];
  if (!serial_to_tcp) {
    state.counters["line_us"] = 72 * 10 * 1e6 / 230400;  // header + 64 bytes, 10 bits a byte
  }
}

void idle(benchmark::State& state, const std::string& daemon) {
  Rig& r = rig(daemon);
  if (!r.up) {
    state.SkipWithError("kiv_dtu / mcu_sim did not come up");
    return;
  }
  constexpr int kSeconds = 20;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the last traffic settle
  const double cpu0 = cpu_ms(r.dtu), child0 = cpu_ms(r.dtu, true), cs0 = context_switches(r.dtu);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  }
  const double ms = kSeconds * 1000.0;
  state.counters["cpu_pct"] = (cpu_ms(r.dtu) - cpu0) * 100.0 / ms;
  state.counters["children_cpu_pct"] = (cpu_ms(r.dtu, true) - child0) * 100.0 / ms;
  state.counters["wakeups_per_s"] = (context_switches(r.dtu) - cs0) / kSeconds;
}

void register_all(const std::string& label, const std::string& daemon) {
  auto name = [&](const char* what) { return std::string(what) + "/" + label; };
  benchmark::RegisterBenchmark(name("SerialToTcp_Throughput").c_str(),
                               [daemon](benchmark::State& s) { throughput(s, daemon, true, 64 * 1024); })
      ->Unit(benchmark::kMillisecond)->Iterations(32)->UseRealTime();
  benchmark::RegisterBenchmark(name("SerialToTcp_Latency64").c_str(),
                               [daemon](benchmark::State& s) { latency(s, daemon, true); })
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark(name("TcpToSerial_Throughput").c_str(),
                               [daemon](benchmark::State& s) { throughput(s, daemon, false, 8 * 1024); })
      ->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
  benchmark::RegisterBenchmark(name("TcpToSerial_Latency64").c_str(),
                               [daemon](benchmark::State& s) { latency(s, daemon, false); })
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark(name("Idle").c_str(), [daemon](benchmark::State& s) { idle(s, daemon); })
      ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  register_all("current", std::string(KIV_BIN_DIR) + "/kiv_dtu");
  if (const char* baseline = std::getenv("DTU_SPEED_BASELINE"); baseline != nullptr && *baseline != '\0') {
    register_all("baseline", baseline);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
