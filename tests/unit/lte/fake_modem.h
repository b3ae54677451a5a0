// A scripted cellular module on a PTY for the LTE manager's tests: answers
// each command line from a table (default "OK"), records what it received,
// and can push unsolicited bytes. Also the recording stand-ins of the platform
// programs the manager runs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/process.h"

namespace lte_test {

class FakeModem {
 public:
  // Links <root>/dev/ttyUSB0..3 (the AT port is ttyUSB2) with the PTY on 2.
  explicit FakeModem(const std::string& root) : root_(root) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_path_ = ::ptsname(master_);
    // Hold the slave open so that the master never sees a hang-up while the
    // daemon closes and reopens the port.
    hold_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
    std::filesystem::create_directories(root + "/dev");
    for (int i = 0; i < 4; ++i) {
      std::string p = root + "/dev/ttyUSB" + std::to_string(i);
      std::filesystem::remove(p);
      if (i == 2) {
        std::filesystem::create_symlink(slave_path_, p);
      } else {
        std::ofstream(p).put('\n');
      }
    }
    defaults();
    thread_ = std::thread([this] { run(); });
  }
  ~FakeModem() {
    stop_ = true;
    thread_.join();
    ::close(hold_);
    ::close(master_);
  }

  void defaults() {
    std::lock_guard<std::mutex> g(mu_);
    replies_ = {
        {"ATI", "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n"},
        {"AT+CGSN", "\r\n866123456789012\r\n\r\nOK\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+QGMR", "\r\nEC25EFAR06A06M4G_01.002.01.002\r\n\r\nOK\r\n"},
        {"AT+QCCID", "\r\n+QCCID: 89860117851014783481\r\n\r\nOK\r\n"},
        {"AT+CNUM", "\r\nOK\r\n"},
        {"AT+CIMI", "\r\n460011234567890\r\n\r\nOK\r\n"},
        {"AT+CGREG?", "\r\n+CGREG: 2,1,\"1A2B\",\"0C3D4E5\",7\r\n\r\nOK\r\n"},
        {"AT+CREG?", "\r\n+CREG: 2,1,\"1A2B\",\"0C3D4E5\",7\r\n\r\nOK\r\n"},
        {"AT+CGATT?", "\r\n+CGATT: 1\r\n\r\nOK\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+QNWINFO", "\r\n+QNWINFO: \"FDD LTE\",\"46001\",\"LTE BAND 3\",1650\r\n\r\nOK\r\n"},
        {"AT+COPS?", "\r\n+COPS: 0,0,\"CHN-UNICOM\",7\r\n\r\nOK\r\n"},
        {"at+qeng=\"servingcell\"",
         "\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DE10,-87,-9,"
         "-59,14,39\r\n\r\nOK\r\n"},
    };
  }

  // Sets the answer to one command line (without its line end); "" = silence.
  void reply(const std::string& cmd, const std::string& answer) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[cmd] = answer;
  }
  // Every command answers nothing (a dead AT channel) while set.
  void silent(bool on) { silent_ = on; }
  void push(const std::string& bytes) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    (void)n;
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }
  size_t count(const std::string& cmd) {
    size_t n = 0;
    for (const auto& c : received()) {
      n += c == cmd ? 1 : 0;
    }
    return n;
  }
  void clear_received() {
    std::lock_guard<std::mutex> g(mu_);
    received_.clear();
  }

 private:
  void run() {
    std::string pending;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        continue;
      }
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = pending.find_first_of("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        if (line.empty()) {
          continue;
        }
        std::string answer = "\r\nOK\r\n";
        {
          std::lock_guard<std::mutex> g(mu_);
          received_.push_back(line);
          auto it = replies_.find(line);
          if (it != replies_.end()) {
            answer = it->second;
          }
        }
        if (!silent_ && !answer.empty()) {
          push(answer);
        }
      }
    }
  }

  std::string root_;
  int master_ = -1;
  int hold_ = -1;
  std::string slave_path_;
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> received_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::thread thread_;
};

// The kernel's files of the fake device: eth1 up, and a routing table with
// the default route over eth1 while the flag route_eth1 is there and eth1's
// subnet while it has an address (the flag eth1_ip; the fake ifconfig's
// subnet is 10.1.2.0/24). Whoever changes those flags runs it afterwards.
inline constexpr const char* kFakeKernelFiles = R"sh(F="$KIV_ROOT/tmp/fake"
mkdir -p "$KIV_ROOT/proc/net" "$KIV_ROOT/sys/class/net/eth1"
printf 'up\n' > "$KIV_ROOT/sys/class/net/eth1/operstate"
printf '1\n' > "$KIV_ROOT/sys/class/net/eth1/carrier"
printf '0x1003\n' > "$KIV_ROOT/sys/class/net/eth1/flags"
{
  printf 'Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n'
  if [ -e "$F/route_eth1" ]; then printf 'eth1\t00000000\t0102010A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n'; fi
  if [ -e "$F/eth1_ip" ]; then printf 'eth1\t0002010A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n'; fi
} > "$KIV_ROOT/proc/net/route.tmp" && mv -f "$KIV_ROOT/proc/net/route.tmp" "$KIV_ROOT/proc/net/route"
)sh";

// Writes the fake device's kernel files from the flags (kFakeKernelFiles);
// root is the sandbox root in $KIV_ROOT.
inline bool publish_fake_network(const std::string& root) {
  return kiv::run_program({"sh", root + "/tmp/fake/kernel_files.sh"}).ok();
}

// Recording stand-ins for the platform programs, in <root>/fakebin: every
// call is appended to <root>/tmp/calls.log; behaviour is steered by flag
// files in <root>/tmp/fake/.
inline std::string install_fake_tools(const std::string& root) {
  std::string bin = root + "/fakebin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root + "/tmp/fake");
  auto tool = [&](const std::string& name, const std::string& body) {
    std::string p = bin + "/" + name;
    std::ofstream f(p);
    f << "#!/bin/sh\necho \"" << name << " $*\" >> \"$KIV_ROOT/tmp/calls.log\"\n"
      << "F=\"$KIV_ROOT/tmp/fake\"\n"
      << body;
    f.close();
    ::chmod(p.c_str(), 0755);
  };
  tool("lsusb", "[ -e \"$F/no_usb\" ] || echo 'Bus 001 Device 002: ID 2c7c:0125 Quectel Wireless'\n");
  tool("ifconfig",
       "[ -e \"$F/eth1_ip\" ] && printf 'eth1      Link encap:Ethernet\\n          inet addr:%s  "
       "Bcast:10.1.2.255  Mask:255.255.255.0\\n' \"$(cat \"$F/eth1_ip\")\"\nexit 0\n");
  tool("route",
       "echo 'Kernel IP routing table'\n[ -e \"$F/route_eth1\" ] && echo '0.0.0.0         10.1.2.1    "
       "    0.0.0.0         UG    0      0        0 eth1'\nexit 0\n");
  tool("fping",
       "if [ -e \"$F/fping_fail\" ]; then echo 'Not enough hosts reachable (required: 1)'; else echo "
       "'Enough hosts reachable (required: 1)'; fi\n");
  tool("quectel-CM",
       "[ -e \"$F/cm_ip\" ] && cp \"$F/cm_ip\" \"$F/eth1_ip\" && sh \"$F/kernel_files.sh\"\nexit 0\n");
  for (const char* name : {"gpio", "kiv_altsend", "ifup", "ifdown", "reg"}) {
    tool(name, "exit 0\n");
  }
  std::ofstream(root + "/tmp/fake/kernel_files.sh") << kFakeKernelFiles;
  publish_fake_network(root);
  return bin;
}

inline std::vector<std::string> read_calls(const std::string& root) {
  std::ifstream f(root + "/tmp/calls.log");
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(f, l)) {
    lines.push_back(l);
  }
  return lines;
}

inline void touch(const std::string& path, const std::string& contents = "") {
  std::ofstream(path) << contents;
}

}  // namespace lte_test
