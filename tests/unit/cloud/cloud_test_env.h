// What the cloud agent's unit tests share: a sandbox laid out as a device
// (identity, version, cloud settings, the network as the kernel shows it)
// and removal of the queues it made.
#pragma once
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/msg_queue.h"
#include "kiv/profile.h"
#include "net_publish.h"
#include "sandbox.h"

namespace cloud_test {

// The agent's library calls in a test process: its configuration variant,
// and every pause divided (read once, at the first pause).
inline bool use_agent_library_fast() {
  setenv("KIV_CLOUD_TIME_DIVISOR", "1000", 1);
  kiv::set_program_profile(kiv::Profile::Cloud);
  return true;
}

// The project's kiv_cloud and cloud_sim found through PATH, as on the device.
inline void programs_on_path() {
  const std::string dir = std::filesystem::path(kiv::test::bin("kiv_cloud")).parent_path().string();
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

inline constexpr const char* kSn = "KV20260101ABCDEF0001";
inline constexpr const char* kPsw = "pw123456";

// The shipped cloud settings with the given lines added to their sections.
inline std::string cloud_config(const std::string& server_extra = "",
                                const std::string& topic_extra = "") {
  return "\nconfig server 'server'\n\toption private '0'\n\toption div_srv_addr '127.0.0.1'\n"
         "\toption div_srv_port '7100'\n\toption mqtt_srv_addr '0'\n\toption mqtt_srv_port '0'\n"
         "\toption udp_srv_addr '0'\n\toption udp_srv_port '0'\n" +
         server_extra + "\nconfig status 'status'\n\toption kiv_cloud_enable '2'\n\toption udp_heart '1'\n" +
         "\nconfig topic 'topic'\n\toption h_time '30'\n\toption d_data_up '0'\n\toption d_data_down '0'\n" +
         topic_extra;
}

inline void lay_out_device(const kiv::test::Sandbox& sb, const std::string& cloud = cloud_config()) {
  sb.write("/etc/config/kiv_cloud", cloud);
  sb.write("/etc/ver", "V1.2.3\n");
  sb.write("/tmp/kiv_info", std::string("\nconfig info 'info'\n\toption sn '") + kSn +
                                "'\n\toption psw '" + kPsw + "'\n");
  EXPECT_TRUE(simcommon::publish_network());
}

// The simulated device's routing table (tmp/sim/routes), published in the
// kernel's file the agent reads.
inline void set_routes(const kiv::test::Sandbox& sb, std::string_view routes) {
  sb.write("/tmp/sim/routes", routes);
  EXPECT_TRUE(simcommon::publish_network());
}

// Removes the kernel queue of every key file under the sandbox's key
// directory; declared after the sandbox so that it runs first.
class QueueCleanup {
 public:
  explicit QueueCleanup(const kiv::test::Sandbox& sb) : dir_(sb.path("/tmp/ipc/msgqueue")) {}
  QueueCleanup(const QueueCleanup&) = delete;
  QueueCleanup& operator=(const QueueCleanup&) = delete;
  ~QueueCleanup() {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      key_t key = kiv::queue_key((dir_ + "/" + e->d_name).c_str());
      int id = key == -1 ? -1 : ::msgget(key, 0);
      if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
    }
    ::closedir(d);
  }

 private:
  std::string dir_;
};

}  // namespace cloud_test
