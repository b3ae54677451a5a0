// The hub address request, the stored server addresses and the daily
// re-check (check_addr) with its flag files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "hub.h"
#include "kiv/fd.h"
#include "kiv/net.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/time.h"
#include "spread.h"

namespace kiv::cloud {
namespace {

constexpr int kResolveAttempts = 5;
constexpr unsigned kResolvePause_s = 3;
constexpr int kHubTries = 10;
constexpr uint64_t kRecvTimeoutMs = 5000;
constexpr size_t kRecvSize = 256;

}  // namespace

// Zeroes addr first, so a rejected host or port, or a lookup that never succeeds, leaves it empty.
// The socket is not connected: callers pass addr to sendto and match answers against it. The
// result is -1 if socket() fails.
int cloudcomm_udp_connect(const char* host, int port, sockaddr_in* addr) {
  CLOUD_LOG(6, "start cloudcomm_udp_connect");
  std::memset(addr, 0, sizeof *addr);
  if (host == nullptr || host[0] == '\0' || port <= 0 || port > 65535) {
    return -1;
  }
  // Up to 5 lookups with a 3 s pause between them; a failure on attempt 5 returns without pausing,
  // so the worst case is 4 pauses, or 12 s.
  for (int attempt = 1;; ++attempt) {
    int rc = 0;
    if (kiv::resolve_ipv4(host, static_cast<uint16_t>(port), *addr, &rc)) {
      break;
    }
    CLOUD_LOG(3, "NO.%d gethostbyname:%d", attempt, rc);
    if (attempt == kResolveAttempts) {
      return -1;
    }
    clock.pause_s(kResolvePause_s);
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
  CLOUD_LOG(6, "%s DNS=\"%s\"", host, dotted);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

// The deadline is absolute: each pass recomputes the remaining time. Retries after EINTR and
// dropped foreign datagrams therefore never stretch the total wait.
long recv_from_peer(int fd, const sockaddr_in& peer, uint8_t* buf, size_t size,
                    uint64_t deadline_ms) {
  for (;;) {
    uint64_t now = kiv::mono_ms();
    if (now >= deadline_ms) {
      return kRecvTimeout;
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(deadline_ms - now));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (rc == 0) {
      return kRecvTimeout;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT keeps a datagram that poll reported but that is gone by now from blocking.
    // EAGAIN simply goes back to poll with the time that is left.
    ssize_t n = ::recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // An ICMP "port unreachable" of an earlier send reads as a refused
      // receive on Linux: the server is not there, which is a lost answer.
      if (errno == ECONNREFUSED) continue;
      return -1;
    }
    // Only the server asked may answer: anyone else's datagram is dropped.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != peer.sin_addr.s_addr ||
        from.sin_port != peer.sin_port) {
      continue;
    }
    return static_cast<long>(n);
  }
}

// true only when the whole datagram went out in one sendto.
bool send_to_peer(int fd, const sockaddr_in& peer, std::span<const uint8_t> pkt) {
  ssize_t n = ::sendto(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  return n == static_cast<ssize_t>(pkt.size());
}

// The socket is held by kiv::Fd and closed on every return. Each try sends the request again and
// waits up to the scaled 5000 ms for an answer from the hub's address only.
int cloudkiv_req_addr_from_hub(const char* host, int port, const char* sn, HubAnswer* answer,
                               int service) {
  CLOUD_LOG(6, "start cloudkiv_req_addr_from_hub");
  sockaddr_in hub{};
  kiv::Fd fd(cloudcomm_udp_connect(host, port, &hub));
  if (!fd) {
    return -1;
  }
  const auto request = encode_hub_request(sn, service);
  uint8_t buf[kRecvSize];
  for (int attempt = 1; attempt <= kHubTries; ++attempt) {
    say("------udp try time:%d-----------\n", attempt);
    send_to_peer(fd.get(), hub, request);
    long n = recv_from_peer(fd.get(), hub, buf, sizeof buf, kiv::mono_ms() + clock.scaled_ms(kRecvTimeoutMs));
    // A timeout takes no back-off pause: the next try is sent at once.
    if (n == kRecvTimeout) {
      continue;
    }
    if (n < 0) {
      CLOUD_LOG(3, "socket recvfrom error!");
      return -1;
    }
    std::span<const uint8_t> pkt(buf, static_cast<size_t>(n));
    say("recv: %s\n", hex_text(pkt).c_str());
    HubVerdict v = decode_hub_answer(pkt, sn, service, *answer);
    if (v != HubVerdict::Malformed) {
      say("req online status is %d !\n", service);
      say("rsp online status is %d !\n", answer->status);
      if (v == HubVerdict::Accepted) {
        CLOUD_LOG(6, "cloudkiv_req_addr_from_hub success!");
        return 0;
      }
      if (v == HubVerdict::WrongStatus) {
        CLOUD_LOG(3, "cloudkiv_req_addr_from_hub online status is error!!");
      }
    }
    // Malformed, WrongStatus and any other non-accepted verdict pause time_table[attempt], which
    // is 75 s after try 4 and 495 s after try 10. The pause after the last try comes before the
    // -1.
    pause_spread_s(static_cast<unsigned>(time_table[static_cast<size_t>(attempt)]));
  }
  CLOUD_LOG(3, "cloudkiv_req_addr_from_hub failed!");
  return -1;
}

// Service 1 selects the MQTT keys; every other value selects the UDP keys.
ServerKeys server_keys(int service) {
  if (service == 1) {
    return {"kiv_cloud.server.mqtt_srv_addr", "kiv_cloud.server.mqtt_srv_port"};
  }
  return {"kiv_cloud.server.udp_srv_addr", "kiv_cloud.server.udp_srv_port"};
}

void read_server(int service, std::string& addr, int& port) {
  ServerKeys keys = server_keys(service);
  char text[128] = {};
  addr = ::get_param_string(keys.addr, text, sizeof text) == 0 ? text : "0";
  if (::get_param_int(keys.port, &port) != 0) {
    port = 0;
  }
}

// The port is written before the address.
void store_server(int service, const std::string& addr, int port) {
  ServerKeys keys = server_keys(service);
  ::set_param_int(keys.port, port);
  ::set_param_string(keys.addr, addr.c_str());
}

// As in server_keys, only service 1 has its own file; any other value shares the UDP flag.
std::string addr_flag_file(int service) {
  return service == 1 ? "/etc/config/kiv_cloud_addr_flag" : "/etc/config/kiv_cloud_addr_flag_udp";
}

namespace {

void touch(const std::string& path) {
  kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (fd) {
    ::futimens(fd.get(), nullptr);
  }
}

}  // namespace

// A missing flag file is created. Its age then starts near 0, so a fresh device waits a full
// re-request age before its first re-check.
long flag_age_s(const std::string& sys_file) {
  const std::string path = kiv::sys_path(sys_file);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      return -1;
    }
  }
  // A clock set back before the file's mtime gives a negative age, which check_addr treats as not
  // due.
  return static_cast<long>(std::time(nullptr) - st.st_mtime);
}

// The generator is seeded once, on the first call. The result lies in 86401..89999, which spreads
// the daily re-checks over an hour.
int rereq_age_s() {
  static std::mt19937 rng(static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<int> extra(1, 3599);
  return 86400 + extra(rng);
}

// 0 only when a different address was received and stored. It is -1 when the check is not due, the
// hub fails, or nothing changed.
int check_addr(const char* host, int port, const char* sn, const std::string& cur_addr,
               int cur_port, int service, int rereq_age) {
  const std::string flag = addr_flag_file(service);
  long age = flag_age_s(flag);
  if (age < 0 || age <= rereq_age) {
    return -1;
  }
  CLOUD_LOG(6, "Is time to rereq addr from hub");
  HubAnswer answer{};
  if (cloudkiv_req_addr_from_hub(host, port, sn, &answer, service) != 0) {
    CLOUD_LOG(3, "get address from hub error");
    return -1;
  }
  // The flag is touched only after an accepted answer. A failed request therefore stays due and is
  // tried again on the next call.
  touch(kiv::sys_path(flag));
  // The check needs both to match: a changed port alone is enough to store the new server.
  if (answer.port == cur_port && cur_addr == answer.addr) {
    CLOUD_LOG(6, "Address and port  have not changed");
    return -1;
  }
  CLOUD_LOG(6, "addr has changed:%s:%d --> %s:%d", cur_addr.c_str(), cur_port, answer.addr,
            answer.port);
  CLOUD_LOG(6, "%s", service == 1 ? "mqtt addr has changed,need to update!"
                                  : "udp addr has changed,need to update!");
  store_server(service, answer.addr, answer.port);
  return 0;
}

}  // namespace kiv::cloud
