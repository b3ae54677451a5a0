// The simulated cloud's behaviour: what the hub and the presence server
// answer under the current scenario, and the control commands.
//
// Control commands (one line each; "cloud_sim ctl <command>"):
//   ports                         hub=<port> presence=<port>
//   hub right|wrong-sn|wrong-status|silent|short
//                                 how the hub answers an address request
//   presence right|refuse|silent|garbage
//                                 how the online request is answered
//   hearts answer|ignore|bad-reply
//                                 heart replies 23 00, none, or 23 01
//   order-online [all|<SN>]       order to go online (24 14 token) to the device that
//                                 spoke last, to every device, or to the one of that SN
//   reconnect                     command packet 0x30 with code 0x10
//   command <code> [<len>]        command packet with any code and length (>= 23)
//   send hub|presence <hex>       any datagram to the device from that socket
//   flood <count> <hex>           the same datagram <count> times (presence socket)
//   broker <addr> <port>          the broker the hub names for service 1
//   token <hex>                   the presence token (20 bytes)
//   received [clear]              what arrived, one datagram a line
//   stats                         counts by kind
//   devices                       one line per SN that sent an online request
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cloud_sim.h"
#include "kiv/hex.h"

namespace cloud_sim {
namespace {

constexpr size_t kSnLen = 20;
constexpr size_t kTokenLen = 20;
constexpr size_t kMaxRecords = 1000;
constexpr long kMaxFlood = 10000;
constexpr size_t kMaxDevices = 100000;  // SNs told apart; more are only recorded

uint64_t peer_key(const sockaddr_in& a) {
  return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

const char* side_name(Side s) { return s == Side::Hub ? "hub" : "presence"; }

// Takes up to width bytes from offset, cuts at the first NUL (strlen over c_str) and turns every
// non-printable byte into '.', so "AB\0CD" yields "AB"; callers check the datagram size first
// because substr throws when offset exceeds the length.
std::string text_field(const std::string& bytes, size_t offset, size_t width) {
  std::string out = bytes.substr(offset, width);
  out.resize(std::strlen(out.c_str()));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The text after the first n words of a line.
std::string rest_after(const std::string& line, size_t n) {
  // Skips n runs of non-blank text; e.g. "send hub 01 02" with n = 2 gives "01 02", and a line
  // with n or fewer words gives "".
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(" \t", pos);
    pos = pos == std::string::npos ? line.size() : line.find_first_of(" \t", pos);
    if (pos == std::string::npos) return "";
  }
  size_t start = line.find_first_not_of(" \t", pos);
  return start == std::string::npos ? "" : line.substr(start);
}

// Base 0 lets "0x10" be read as hex and a leading 0 as octal; empty text, any trailing character
// or a value outside the inclusive min..max range is rejected and out is left unchanged.
bool parse_long(const std::string& s, long min, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool one_of(const std::string& w, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return w == a; });
}

}  // namespace

// The default token is exactly 20 characters; hub_answer, on_datagram and the order and command
// packets all copy kTokenLen bytes from token_, and the token command only accepts 20 bytes.
Cloud::Cloud(Options opt, uint16_t hub_port, uint16_t presence_port)
    : opt_(std::move(opt)), hub_port_(hub_port), presence_port_(presence_port),
      token_("cloud_sim-token-0001") {}

// Builds a 43-byte answer: 0x02, 41 (the bytes that follow), address text in 2..17 NUL-padded to
// 16 bytes, big-endian port in 18..19 (1883 gives 07 5B), status in 22, echoed SN in 23..42;
// service 1 names the broker with status 2, any other service names the presence server with
// status 1.
std::string Cloud::hub_answer(const std::string& sn, uint8_t service) const {
  std::string a(43, '\0');
  a[0] = 0x02;
  a[1] = 41;
  const std::string& addr = service == 1 ? opt_.broker_addr : presence_addr_;
  const uint16_t port = service == 1 ? opt_.broker_port : presence_port_;
  std::memcpy(&a[2], addr.data(), std::min<size_t>(addr.size(), 16));
  a[18] = static_cast<char>(port >> 8);
  a[19] = static_cast<char>(port & 0xff);
  uint8_t status = service == 1 ? 2 : 1;
  if (hub_mode_ == "wrong-status") status = service == 1 ? 1 : 2;
  a[22] = static_cast<char>(status);
  std::string echoed = sn;
  if (hub_mode_ == "wrong-sn") {
    std::reverse(echoed.begin(), echoed.end());
    // Reversing a palindromic SN would echo it unchanged, so an all-'X' SN is used instead to keep
    // the answer wrong.
    if (echoed == sn) echoed.assign(kSnLen, 'X');
  }
  std::memcpy(&a[23], echoed.data(), std::min(echoed.size(), kSnLen));
  // "short" drops the last SN byte, giving 42 bytes.
  if (hub_mode_ == "short") a.pop_back();
  return a;
}

// Each line reads like "presence from=5000 len=22 heart : 22 14 ..."; only the source port is
// shown, not the address. The log file is opened and closed on every call and is simply skipped
// when it cannot be opened.
void Cloud::record(Side side, const sockaddr_in& from, const std::string& bytes,
                   const std::string& what) {
  char head[64];
  std::snprintf(head, sizeof head, "%s from=%u len=%zu ", side_name(side), ntohs(from.sin_port),
                bytes.size());
  received_.push_back(head + what + " : " + kiv::hex_encode(bytes, kiv::HexCase::Lower, ' '));
  if (received_.size() > kMaxRecords) received_.pop_front();
  std::FILE* f = std::fopen(kiv::sys_path(kReceivedLog).c_str(), "a");
  if (f != nullptr) {
    std::fprintf(f, "%s\n", received_.back().c_str());
    std::fclose(f);
  }
}

// Hub datagrams only count as requests when they are exactly 23 bytes starting 01 15, with the SN
// in bytes 2..21 and the service in byte 22. On the presence side every datagram, even an unknown
// one, makes its sender the target of later device commands.
void Cloud::on_datagram(Side side, const sockaddr_in& from, const std::string& b,
                        std::vector<Outgoing>& out) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (side == Side::Hub) {
    if (b.size() == 23 && byte(0) == 0x01 && byte(1) == 21) {
      ++stats_.hub_requests;
      const std::string sn = b.substr(2, kSnLen);
      record(side, from, b, "hub-request sn=" + text_field(b, 2, kSnLen) +
                                " service=" + std::to_string(byte(22)));
      if (hub_mode_ != "silent") out.push_back({Side::Hub, from, hub_answer(sn, byte(22))});
    } else {
      ++stats_.other;
      record(side, from, b, "unknown");
    }
    return;
  }
  device_ = from;
  have_device_ = true;
  // The sender is matched to an SN before parsing, so hearts and acks are counted against
  // whichever SN last sent an online request from this address:port.
  const auto known = sn_of_peer_.find(peer_key(from));
  Device* dev = known == sn_of_peer_.end() ? nullptr : &devices_[known->second];
  if (b.size() == 35 && byte(0) == 0x20 && byte(1) == 0x21) {
    ++stats_.online_requests;
    // The SN key is the printable form from text_field, not the raw bytes, so SNs differing only
    // in unprintable bytes share one entry.
    const std::string sn = text_field(b, 2, kSnLen);
    if (devices_.count(sn) != 0 || devices_.size() < kMaxDevices) {
      dev = &devices_[sn];
      // When a known SN moves to a new address:port, its old peer key is dropped; the
      // online_requests check skips the zero peer of an entry created just now. A peer key reused
      // by another SN is overwritten below.
      if (dev->online_requests > 0) sn_of_peer_.erase(peer_key(dev->peer));
      dev->peer = from;
      ++dev->online_requests;
      sn_of_peer_[peer_key(from)] = sn;
    }
    record(side, from, b, "online sn=" + text_field(b, 2, kSnLen) + " heart=" +
                              std::to_string(byte(30)));
    if (presence_mode_ == "silent") return;
    // The 24-byte answer is 21 16, a result byte (2 under "refuse", else 1), the token in 3..22
    // and a zero byte 23; "garbage" replaces it with three bytes.
    std::string a(24, '\0');
    a[0] = 0x21;
    a[1] = 0x16;
    a[2] = presence_mode_ == "refuse" ? 2 : 1;
    std::memcpy(&a[3], token_.data(), kTokenLen);
    if (presence_mode_ == "garbage") a = std::string("\x21\x16\x01", 3);
    out.push_back({Side::Presence, from, a});
  } else if (b.size() == 22 && byte(0) == 0x22 && byte(1) == 0x14) {
    ++stats_.hearts;
    if (dev != nullptr) ++dev->hearts;
    record(side, from, b, b.substr(2) == token_ ? "heart" : "heart wrong-token");
    if (hearts_mode_ == "answer") out.push_back({Side::Presence, from, std::string("\x23\x00", 2)});
    if (hearts_mode_ == "bad-reply") out.push_back({Side::Presence, from, std::string("\x23\x01", 2)});
  } else if (b.size() == 23 && byte(0) == 0x25 && byte(1) == 0x15) {
    ++stats_.acks;
    if (dev != nullptr) ++dev->acks;
    record(side, from, b, "order-ack");
  } else {
    ++stats_.other;
    record(side, from, b, "unknown");
  }
}

bool Cloud::to_device(std::string& text, sockaddr_in& to) const {
  if (!have_device_) {
    text = "no device has spoken to the presence server yet";
    return false;
  }
  to = device_;
  return true;
}

// With no argument the last presence sender is used; "all" takes the last peer of every known SN
// and succeeds even when there are none; any other word is looked up as an SN, so an SN spelled
// "all" cannot be addressed singly.
bool Cloud::to_devices(const std::vector<std::string>& w, std::string& text,
                       std::vector<sockaddr_in>& to) const {
  if (w.size() == 1) {
    sockaddr_in one{};
    if (!to_device(text, one)) return false;
    to.push_back(one);
  } else if (w[1] == "all") {
    for (const auto& [sn, dev] : devices_) to.push_back(dev.peer);
    text = std::to_string(to.size()) + " device(s)\n";
  } else if (const auto it = devices_.find(w[1]); it != devices_.end()) {
    to.push_back(it->second.peer);
  } else {
    text = "no online request from " + w[1];
    return false;
  }
  return true;
}

// Returns false with an error in text; each command needs its exact word count, so extra words
// fall through to the unknown-command case.
bool Cloud::control(const std::string& line, std::string& text, std::vector<Outgoing>& out) {
  std::vector<std::string> w = words(line);
  if (w.empty()) {
    text = "empty command";
    return false;
  }
  const std::string& cmd = w[0];
  sockaddr_in to{};
  if (cmd == "ports" && w.size() == 1) {
    text = "hub=" + std::to_string(hub_port_) + " presence=" + std::to_string(presence_port_) + "\n";
  } else if (cmd == "hub" && w.size() == 2 &&
             one_of(w[1], {"right", "wrong-sn", "wrong-status", "silent", "short"})) {
    hub_mode_ = w[1];
  } else if (cmd == "presence" && w.size() == 2 &&
             one_of(w[1], {"right", "refuse", "silent", "garbage"})) {
    presence_mode_ = w[1];
  } else if (cmd == "hearts" && w.size() == 2 && one_of(w[1], {"answer", "ignore", "bad-reply"})) {
    hearts_mode_ = w[1];
  } else if (cmd == "order-online" && w.size() <= 2) {
    std::vector<sockaddr_in> targets;
    if (!to_devices(w, text, targets)) return false;
    for (const sockaddr_in& t : targets) {
      out.push_back({Side::Presence, t, std::string("\x24\x14", 2) + token_});
    }
  } else if ((cmd == "reconnect" && w.size() == 1) || (cmd == "command" && (w.size() == 2 || w.size() == 3))) {
    // Byte 1 carries len - 23, so the default 26 gives 3 and the largest length, 278, gives 255;
    // the token fills 2..21. The code goes in byte 25 only when len is at least 26, so lengths
    // 23..25 carry no code: "command 0x40 30" gives 30 bytes with byte 1 = 7 and byte 25 = 0x40.
    long code = 0x10, len = 26;
    if (cmd == "command" && (!parse_long(w[1], 0, 255, code) ||
                             (w.size() == 3 && !parse_long(w[2], 23, 278, len)))) {
      text = "usage: command <code 0..255> [<length 23..278>]";
      return false;
    }
    if (!to_device(text, to)) return false;
    std::string p(static_cast<size_t>(len), '\0');
    p[0] = 0x30;
    p[1] = static_cast<char>(len - 23);
    std::memcpy(&p[2], token_.data(), kTokenLen);
    if (len > 25) p[25] = static_cast<char>(code);
    out.push_back({Side::Presence, to, p});
  } else if (cmd == "send" && w.size() >= 3 && (w[1] == "hub" || w[1] == "presence")) {
    std::string bytes;
    if (!kiv::hex_decode_separated(rest_after(line, 2), bytes)) {
      text = "bad hex";
      return false;
    }
    if (!to_device(text, to)) return false;
    out.push_back({w[1] == "hub" ? Side::Hub : Side::Presence, to, bytes});
  } else if (cmd == "flood" && w.size() >= 3) {
    long count = 0;
    std::string bytes;
    if (!parse_long(w[1], 1, kMaxFlood, count) || !kiv::hex_decode_separated(rest_after(line, 2), bytes)) {
      text = "usage: flood <count 1..10000> <hex>";
      return false;
    }
    if (!to_device(text, to)) return false;
    for (long i = 0; i < count; ++i) out.push_back({Side::Presence, to, bytes});
  } else if (cmd == "broker" && w.size() == 3) {
    long port = 0;
    in_addr a{};
    // Only a dotted IPv4 address is taken, so its text (at most 15 characters) fits the 16-byte
    // address field in hub_answer.
    if (::inet_pton(AF_INET, w[1].c_str(), &a) != 1 || !parse_long(w[2], 0, 65535, port)) {
      text = "usage: broker <dotted address> <port>";
      return false;
    }
    opt_.broker_addr = w[1];
    opt_.broker_port = static_cast<uint16_t>(port);
  } else if (cmd == "token" && w.size() >= 2) {
    std::string bytes;
    if (!kiv::hex_decode_separated(rest_after(line, 1), bytes) || bytes.size() != kTokenLen) {
      text = "the token is 20 bytes of hex";
      return false;
    }
    token_ = bytes;
  } else if (cmd == "received" && (w.size() == 1 || (w.size() == 2 && w[1] == "clear"))) {
    // Clearing empties only the in-memory list; lines already appended to the log file remain.
    if (w.size() == 2) {
      received_.clear();
    } else {
      for (const auto& r : received_) text += r + "\n";
    }
  } else if (cmd == "devices" && w.size() == 1) {
    for (const auto& [sn, dev] : devices_) {
      text += "sn=" + sn + " from=" + std::to_string(ntohs(dev.peer.sin_port)) +
              " online=" + std::to_string(dev.online_requests) + " hearts=" + std::to_string(dev.hearts) +
              " order_acks=" + std::to_string(dev.acks) + "\n";
    }
  } else if (cmd == "stats" && w.size() == 1) {
    // snprintf truncates if the counters and mode names outgrow 256 bytes.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "hub_requests=%llu online_requests=%llu hearts=%llu order_acks=%llu other=%llu\n"
                  "hub=%s presence=%s hearts=%s\n",
                  static_cast<unsigned long long>(stats_.hub_requests),
                  static_cast<unsigned long long>(stats_.online_requests),
                  static_cast<unsigned long long>(stats_.hearts),
                  static_cast<unsigned long long>(stats_.acks),
                  static_cast<unsigned long long>(stats_.other), hub_mode_.c_str(),
                  presence_mode_.c_str(), hearts_mode_.c_str());
    text = buf;
  } else {
    text = "unknown command or wrong arguments: " + line;
    return false;
  }
  return true;
}

}  // namespace cloud_sim
