// kiv_dtu data path, measured at process level: mcu_sim on the sandbox's
// /dev/ttyS0, the customer's device on mcu_sim's serial socket, one TCP
// client channel to a loopback server.
//
//   BM_SerialToTcp_Throughput   device → server, 64 KiB per iteration; bytes
//                               per second and the daemon's CPU time per MB
//   BM_SerialToTcp_Latency64    1000 blocks of 64 bytes, one at a time:
//                               median and 99th percentile, microseconds
//   BM_TcpToSerial_Throughput   server → device (paced by the MCU link)
//   BM_TcpToSerial_Latency64    as above, the other way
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

// CPU time (user + system) of a process in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) st = std::atof(field.c_str());
  }
  return (ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Rig {
 public:
  bool up = false;
  int device = -1;  // customer's device
  int server = -1;  // accepted connection of the TCP server
  pid_t dtu = -1;

  Rig() {
    char tmpl[] = "/tmp/kiv-dtu-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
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
    dtu = kiv::spawn_program({std::string(KIV_BIN_DIR) + "/kiv_dtu"}, quiet);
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

Rig& rig() {
  static Rig r;
  return r;
}

void throughput(benchmark::State& state, bool serial_to_tcp, size_t chunk) {
  Rig& r = rig();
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

void latency(benchmark::State& state, bool serial_to_tcp) {
  Rig& r = rig();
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
}

void BM_SerialToTcp_Throughput(benchmark::State& s) { throughput(s, true, 64 * 1024); }
void BM_SerialToTcp_Latency64(benchmark::State& s) { latency(s, true); }
void BM_TcpToSerial_Throughput(benchmark::State& s) { throughput(s, false, 8 * 1024); }
void BM_TcpToSerial_Latency64(benchmark::State& s) { latency(s, false); }

BENCHMARK(BM_SerialToTcp_Throughput)->Unit(benchmark::kMillisecond)->Iterations(32)->UseRealTime();
BENCHMARK(BM_SerialToTcp_Latency64)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TcpToSerial_Throughput)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_TcpToSerial_Latency64)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
