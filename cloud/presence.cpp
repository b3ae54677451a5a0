// UDP presence with the presence server: online request, heart loop, the
// order to go online and the reconnect command; then the broker's address
// for the MQTT session.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "hub.h"
#include "kiv/fd.h"
#include "kiv/param.h"
#include "kiv/time.h"
#include "status_file.h"

namespace kiv::cloud {
namespace {

// Each call of go_online sends the online request at most this many times. A refused or malformed
// answer pauses before the next try, but never after the last one.
constexpr int kOnlineTries = 3;
// Wait for an answer after each send, scaled by clock.scaled_ms and counted from the moment of
// sending.
constexpr uint64_t kRecvTimeoutMs = 5000;
constexpr unsigned kRefusedPause_s = 600;
constexpr unsigned kOtherDataPause_s = 5;
constexpr unsigned kErrorPause_s = 60;
constexpr unsigned kAbandonPause_s = 5;
constexpr int kMaxUnansweredHearts = 3;
constexpr int kAddrCheckTicks = 3601;
// Size of the receive buffer for one datagram. Anything longer is cut off by recv_from_peer's size
// limit.
constexpr size_t kRecvSize = 256;

enum class Online { Ok, Failed };

// The socket and the online request (3 tries). Fills token.
Online go_online(const CloudParam& param, const std::string& addr, int port, kiv::Fd& fd,
                 sockaddr_in& server, Token& token) {
  // The socket comes from cloudcomm_udp_connect, which also fills server. An empty fd ends the
  // call before anything is sent.
  fd.reset(cloudcomm_udp_connect(addr.c_str(), port, &server));
  if (!fd) {
    return Online::Failed;
  }
  const auto request = encode_online_request(param.sn, param.psw, param.udp_heart);
  // The request as printed: the device password's bytes masked.
  auto masked = request;
  // Only the logged copy is masked: kPswLen bytes from offset 22 become '*'. The request that is
  // sent keeps the real bytes.
  std::fill(masked.begin() + 22, masked.begin() + 22 + kPswLen, uint8_t{'*'});
  const std::string shown_request = hex_text(masked);
  uint8_t buf[kRecvSize];
  for (int attempt = 1; attempt <= kOnlineTries; ++attempt) {
    CLOUD_LOG(6, "online udp server try time %d", attempt);
    send_to_peer(fd.get(), server, request);
    say("send: %s\n", shown_request.c_str());
    long n = recv_from_peer(fd.get(), server, buf, sizeof buf,
                            kiv::mono_ms() + clock.scaled_ms(kRecvTimeoutMs));
    // A timeout goes straight to the next try with no pause. After the last try the loop falls
    // through to Failed.
    if (n == kRecvTimeout) {
      continue;
    }
    // Any other negative result is a socket error. It closes the socket and fails at once, without
    // using the remaining tries.
    if (n < 0) {
      CLOUD_LOG(3, "socket recvfrom error [%d]", errno);
      fd.reset();
      return Online::Failed;
    }
    std::span<const uint8_t> pkt(buf, static_cast<size_t>(n));
    say("recv: %s\n", hex_text(pkt).c_str());
    uint8_t result = 0;
    // Only Accepted returns Ok. decode_online_answer fills the token that heart_loop then uses for
    // the heart and the acknowledgement.
    switch (decode_online_answer(pkt, token, result)) {
      case OnlineVerdict::Accepted:
        CLOUD_LOG(6, "online udp server success!");
        return Online::Ok;
      case OnlineVerdict::Refused:
        CLOUD_LOG(3, "online udp server failed!");
        if (attempt < kOnlineTries) clock.pause_s(kRefusedPause_s);
        break;
      case OnlineVerdict::Malformed:
        if (attempt < kOnlineTries) clock.pause_s(kOtherDataPause_s);
        break;
    }
  }
  // All tries are used up. The socket is closed, so the caller's fd is empty on failure.
  fd.reset();
  return Online::Failed;
}

enum class HeartEnd { Abandon, GoOnline };

// One heart loop on an online presence (a heart every 20 s, or 3600 s
// without `status.udp_heart`). Ticks are whole seconds of
// the clock, so a flood of datagrams neither speeds up the hearts nor the
// address check.
HeartEnd heart_loop(const CloudParam& param, int fd, const sockaddr_in& server, const Token& token,
                    const HubTarget& hub, const std::string& sn, std::string& addr, int& port) {
  const int rereq_age = rereq_age_s();
  say("udp_addr_rereq_time:[%d]\n", rereq_age);
  const auto heart = encode_heart(token);
  const auto ack = encode_order_ack(token);
  // udp_heart 1 gives 20 ticks; any other value gives 3600.
  const int interval = param.udp_heart == 1 ? 20 : 3600;
  const uint64_t tick_ms = clock.scaled_ms(1000);
  int ticks = 0;
  int addr_ticks = 0;
  int unanswered = 0;
  uint64_t next_tick = kiv::mono_ms() + tick_ms;
  uint8_t buf[kRecvSize];
  for (;;) {
    // -1 abandons the loop, and a value of 0 or more is a datagram. Any other negative value means
    // the tick deadline passed.
    long n = recv_from_peer(fd, server, buf, sizeof buf, next_tick);
    if (n == -1) {
      return HeartEnd::Abandon;
    }
    if (n >= 0) {
      std::span<const uint8_t> pkt(buf, static_cast<size_t>(n));
      PresenceEvent ev = classify_presence_packet(pkt, token);
      // The order to go online is acknowledged. MQTT is then enabled, and the stored MQTT and UDP
      // server addresses are set to "0" and their ports to 0.
      if (ev == PresenceEvent::OrderOnline) {
        send_to_peer(fd, server, ack);
        ::set_param_string("kiv_cloud.status.kiv_cloud_enable", "1");
        ::set_param_string("kiv_cloud.server.mqtt_srv_addr", "0");
        ::set_param_int("kiv_cloud.server.mqtt_srv_port", 0);
        ::set_param_string("kiv_cloud.server.udp_srv_addr", "0");
        ::set_param_int("kiv_cloud.server.udp_srv_port", 0);
        CLOUD_LOG(6, "recv order form udp to online mqtt");
        return HeartEnd::GoOnline;
      }
      say("ret=%ld\n", n);
      say("type code=0x%x\n", n > 0 ? pkt[0] : 0);
      say("payload len=%d\n", n > 1 ? pkt[1] : 0);
      if (ev == PresenceEvent::HeartReply) {
        unanswered = 0;
      } else if (ev == PresenceEvent::Reconnect) {
        CLOUD_LOG(6, "recv order form udp to reconnect");
        exit_process();
      }
      // A datagram never advances ticks or next_tick, so the heart and address deadlines keep
      // their timing.
      continue;
    }
    // One tick of the clock. After a stall the next tick is a whole tick
    // away again: missed seconds are not made up in a burst of hearts.
    next_tick = std::max(next_tick + tick_ms, kiv::mono_ms() + tick_ms / 2);
    // ticks must exceed interval. With interval 20, ticks runs 1 to 21 and the heart goes out on
    // the 21st tick.
    if (++ticks > interval) {
      send_to_peer(fd, server, heart);
      note_udp_heart();
      say("sent UDP heart\n");
      ++unanswered;
      ticks = 0;
      // unanswered counts the hearts sent since the last HeartReply, including the one just sent.
      // So the third such heart ends the loop right after it is sent, without waiting for its
      // reply.
      if (unanswered >= kMaxUnansweredHearts) {
        CLOUD_LOG(3, "udp heart timeout times reach max!");
        return HeartEnd::Abandon;
      }
    }
    if (++addr_ticks >= kAddrCheckTicks) {
      addr_ticks = 0;
      // A result of 0 from check_addr ends the loop. addr and port are reloaded through
      // read_server(2, ...) so that the next go_online uses them.
      if (check_addr(hub.host.c_str(), hub.port, sn.c_str(), addr, port, 2, rereq_age) == 0) {
        read_server(2, addr, port);
        return HeartEnd::Abandon;
      }
    }
  }
}

}  // namespace

// Returns only in two cases: NewCycle when going online fails, or GoOnline on the order. An
// abandoned heart loop reconnects with the current addr and port after kAbandonPause_s.
PresenceEnd udp_presence(const CloudParam& param) {
  CLOUD_LOG(6, "start to online udp server");
  std::string addr;
  int port = 0;
  read_server(2, addr, port);
  for (;;) {
    kiv::Fd fd;
    sockaddr_in server{};
    Token token{};
    if (go_online(param, addr, port, fd, server, token) != Online::Ok) {
      CLOUD_LOG(3, "request online udp server error");
      ::set_param_int("kiv_cloud.server.udp_srv_port", 0);
      ::set_param_string("kiv_cloud.server.udp_srv_addr", "0");
      clock.pause_s(kErrorPause_s);
      return PresenceEnd::NewCycle;
    }
    HubTarget hub;
    std::string sn = read_sn();
    HeartEnd end = HeartEnd::Abandon;
    // When read_hub fails, end stays Abandon. The socket is then reconnected after the pause
    // without any heart loop.
    if (read_hub(hub)) {
      end = heart_loop(param, fd.get(), server, token, hub, sn, addr, port);
    }
    if (end == HeartEnd::GoOnline) {
      fd.reset();
      clock.pause_s(5);
      return PresenceEnd::GoOnline;
    }
    CLOUD_LOG(3, "udp heart timeout or addr change, now reconnect udp server");
    fd.reset();
    clock.pause_s(kAbandonPause_s);
  }
}

// Asks the hub for the mode-1 server address. On failure it waits kErrorPause_s and returns -1; on
// success it stores the answer and returns 0.
int request_broker(const CloudParam& param) {
  std::string addr;
  int port = 0;
  read_server(1, addr, port);
  HubAnswer answer{};
  if (cloudkiv_req_addr_from_hub(param.hub_host, param.hub_port, param.sn, &answer, 1) != 0) {
    CLOUD_LOG(3, "get address from hub error");
    clock.pause_s(kErrorPause_s);
    return -1;
  }
  store_server(1, answer.addr, answer.port);
  say("---req cloud hub ip:%s \n", answer.addr);
  say("---req cloud hub port:%d \n", answer.port);
  return 0;
}

}  // namespace kiv::cloud
