// Registration packets, the cloud login packet (PC1-encrypted), network and
// serial heartbeats.
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "dtu.h"
#include "kiv/hex.h"
#include "kiv/status_package.h"
#include "kiv/text.h"

namespace kiv::dtu {

namespace {

// Identities are cut to 24 characters; an empty IMEI is sent as 15 '0' characters and an empty
// ICCID as 20.
constexpr size_t kIdentityKept = 24;
constexpr size_t kImeiZeros = 15;
constexpr size_t kIccidZeros = 20;

// reg_id and reg_len are cached by whichever thread first needs them.
std::mutex g_reg_id_mutex;

// One message on a TCP socket, or to peer on a UDP socket. Errors are left
// for the channel's next receive to notice.
void send_message(int fd, const sockaddr_in* peer, const void* data, size_t length) {
  if (fd < 0) return;
  if (peer != nullptr) {
    ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(peer), sizeof *peer);
  } else {
    ::send(fd, data, length, MSG_NOSIGNAL);
  }
}

int random_number() {
  unsigned seed = 0;
  // If getrandom does not fill the seed, 0 is returned; otherwise one rand_r value from that seed,
  // which gives the login's two digits.
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    return 0;
  }
  return rand_r(&seed);
}

// Registration when a link comes up; peer is null on TCP.
int registration_on_link(int fd, int channel_index, DtuConfig* cfg, const sockaddr_in* peer) {
  if (cfg->reg_enable == 0) {
    return 0;
  }
  if (cfg->reg_type == REG_CLOUD) {
    // Over TCP the cloud login goes only on the first channel; with a peer any channel sends it.
    // -1 comes only from a failed build_cloud_login.
    if (peer == nullptr && channel_index != 0) {
      return 0;
    }
    uint8_t packet[kCloudLoginSize];
    if (build_cloud_login(cfg, random_number(), packet) != 0) {
      return -1;
    }
    send_message(fd, peer, packet, sizeof packet);
    return 0;
  }
  if (cfg->reg_send != REG_SEND_LINK) {
    return 0;
  }
  switch (cfg->reg_type) {
    case REG_USER: {
      uint8_t bytes[sizeof cfg->reg_data / 2 + 1];
      size_t n = kiv::hex_decode_prefix(std::string_view(cfg->reg_data, cfg->reg_len), bytes, sizeof bytes);
      send_message(fd, peer, bytes, n);
      return 0;
    }
    case REG_ICCID:
    case REG_IMEI: {
      const bool iccid = cfg->reg_type == REG_ICCID;
      std::string id = read_module_identity(iccid ? "iccid" : "imei");
      // Only the TCP path stores the identity in reg_id, under the mutex because
      // registration_prefix reads and fills it too; an empty result is stored empty, so
      // registration_prefix reads again.
      if (peer == nullptr) {
        std::lock_guard<std::mutex> lock(g_reg_id_mutex);
        kiv::copy_text(cfg->reg_id, id.c_str());
      }
      if (id.empty()) {
        id.assign(iccid ? kIccidZeros : kImeiZeros, '0');
      }
      send_message(fd, peer, id.data(), id.size());
      return 0;
    }
    default:
      return 0;
  }
}

template <typename Send>
int net_heartbeat(uint32_t heart_sec, DtuConfig* cfg, Send send) {
  if (cfg->heart_enable == 0) return -1;
  if (heart_sec == 0) return -2;
  // -1 when disabled, -2 for second 0 or when not due. With heart_period 30, second 10 is refused
  // while 30 and every second from 30 on pass; period 0 or no heart data lets every nonzero second
  // pass.
  if (cfg->heart_period != 0 && heart_sec % cfg->heart_period != 0 && heart_sec < cfg->heart_period &&
      cfg->heart_len != 0) {
    return -2;
  }
  uint8_t bytes[sizeof cfg->heart_data / 2 + 1];
  size_t n = kiv::hex_decode_prefix(std::string_view(cfg->heart_data, cfg->heart_len), bytes, sizeof bytes);
  // The data is decoded and 0 returned even when heartbeats go to the serial side; only HEART_NET
  // sends it here.
  if (cfg->heart_send == HEART_NET) {
    send(bytes, n);
  }
  return 0;
}

}  // namespace

// ---- PC1 stream cipher, 128-bit key ----------------------------------------

namespace {

// si, x1a2 and the eight x1a0 words carry over from byte to byte; i indexes x1a0 within one pass,
// and inter collects the XOR of each res in that pass.
struct Pc1State {
  uint16_t si = 0, x1a2 = 0, i = 0, inter = 0, res = 0;
  uint16_t x1a0[8] = {};
  uint8_t key[16] = {};
};

// One mixing step on x1a0[i] using the constants 20021 and 346: it stores the new word, leaves res
// as that word XOR x1a2 and moves i on.
void pc1_code(Pc1State& s) {
  uint16_t dx = static_cast<uint16_t>(s.x1a2 + s.i);
  uint16_t ax = s.x1a0[s.i];
  uint16_t cx = 0x015a;  // 346
  const uint16_t bx = 0x4e35;  // 20021
  uint16_t tmp = ax;
  ax = s.si;
  s.si = tmp;
  tmp = ax;
  ax = dx;
  dx = tmp;
  if (ax != 0) ax = static_cast<uint16_t>(ax * bx);
  tmp = ax;
  ax = cx;
  cx = tmp;
  if (ax != 0) {
    ax = static_cast<uint16_t>(ax * s.si);
    cx = static_cast<uint16_t>(ax + cx);
  }
  tmp = ax;
  ax = s.si;
  s.si = tmp;
  ax = static_cast<uint16_t>(ax * bx);
  dx = static_cast<uint16_t>(cx + dx);
  ax = static_cast<uint16_t>(ax + 1);
  s.x1a2 = dx;
  s.x1a0[s.i] = ax;
  s.res = static_cast<uint16_t>(ax ^ dx);
  s.i = static_cast<uint16_t>(s.i + 1);
}

// Each x1a0 word takes two key bytes, high first, XORed with the word before it; inter ends as the
// XOR of the eight res values, and i returns to 0 for the next byte.
void pc1_assemble(Pc1State& s) {
  s.x1a0[0] = static_cast<uint16_t>(s.key[0] * 256 + s.key[1]);
  pc1_code(s);
  s.inter = s.res;
  for (int k = 1; k < 8; ++k) {
    s.x1a0[k] = static_cast<uint16_t>(s.x1a0[k - 1] ^ (s.key[2 * k] * 256 + s.key[2 * k + 1]));
    pc1_code(s);
    s.inter = static_cast<uint16_t>(s.inter ^ s.res);
  }
  s.i = 0;
}

void pc1_run(uint8_t* data, size_t length, const uint8_t key[16], bool encrypt) {
  Pc1State s;
  std::memcpy(s.key, key, sizeof s.key);
  for (size_t n = 0; n < length; ++n) {
    pc1_assemble(s);
    const auto cfc = static_cast<uint8_t>(s.inter >> 8);
    const auto cfd = static_cast<uint8_t>(s.inter & 0xFF);
    uint8_t c = data[n];
    // Both directions fold the plaintext byte into the key, decryption after recovering it and
    // encryption before XORing, so the keystream follows all earlier plaintext and decrypt inverts
    // encrypt under the same key.
    if (!encrypt) c = static_cast<uint8_t>(c ^ (cfc ^ cfd));
    for (uint8_t& k : s.key) k = static_cast<uint8_t>(k ^ c);
    if (encrypt) c = static_cast<uint8_t>(c ^ (cfc ^ cfd));
    data[n] = c;
  }
  s = Pc1State{};
}

}  // namespace

void pc1_encrypt(uint8_t* data, size_t length, const uint8_t key[16]) { pc1_run(data, length, key, true); }
void pc1_decrypt(uint8_t* data, size_t length, const uint8_t key[16]) { pc1_run(data, length, key, false); }

int build_cloud_login(const DtuConfig* cfg, int r, uint8_t out[kCloudLoginSize]) {
  if (!cfg->cloud_login_key_ok) {
    DTU_LOG(3, "no cloud login key configured: cloud login not sent");
    return -1;
  }
  if (r < 0) r = -r;
  std::memset(out, 0, kCloudLoginSize);
  // The two characters are the units and tens digits of r: 1234 gives '4' then '3'.
  out[0] = static_cast<uint8_t>('0' + r % 10);
  out[1] = static_cast<uint8_t>('0' + (r % 100) / 10);
  // Layout before encryption: cloud_id up to 20 bytes at 2, cloud_psw up to 8 bytes at 22, twenty
  // '0' characters at 30, zero bytes elsewhere; the whole record is encrypted in place.
  std::memcpy(out + 2, cfg->cloud_id, strnlen(cfg->cloud_id, 20));
  std::memcpy(out + 22, cfg->cloud_psw, strnlen(cfg->cloud_psw, 8));
  std::memset(out + 30, '0', 20);
  pc1_encrypt(out, kCloudLoginSize, cfg->cloud_login_key);
  return 0;
}

// ---- identity, registration, heartbeats ----------------------------------------

std::string read_module_identity(const char* option) {
  std::string value = kiv::status_value(std::string("module_info.info.") + option);
  if (value.size() > kIdentityKept) value.resize(kIdentityKept);
  return value;
}

int send_registration(int fd, int channel_index, DtuConfig* cfg) {
  return registration_on_link(fd, channel_index, cfg, nullptr);
}

int send_registration_to(int fd, int channel_index, DtuConfig* cfg, const sockaddr_in* peer) {
  return registration_on_link(fd, channel_index, cfg, peer);
}

size_t registration_prefix(DtuConfig* cfg, uint8_t* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  if (cfg->reg_type == REG_IMEI || cfg->reg_type == REG_ICCID) {
    const bool iccid = cfg->reg_type == REG_ICCID;
    std::lock_guard<std::mutex> lock(g_reg_id_mutex);
    // The identity is read only while reg_id is empty, so a successful read is reused by later
    // calls.
    if (cfg->reg_id[0] == '\0') {
      std::string id = read_module_identity(iccid ? "iccid" : "imei");
      kiv::copy_text(cfg->reg_id, id.c_str());  // at most kIdentityKept characters
    }
    std::string prefix;
    if (cfg->reg_id[0] == '\0') {
      prefix.assign(iccid ? kIccidZeros : kImeiZeros, '0');
    } else {
      // reg_len follows the cached identity's length; with no identity it is left unchanged and
      // the zero string goes out.
      cfg->reg_len = static_cast<uint32_t>(std::strlen(cfg->reg_id));
      prefix = cfg->reg_id;
    }
    std::printf("regdata:%s\n\n", cfg->reg_id);
    size_t n = std::min(prefix.size(), capacity);
    std::memcpy(out, prefix.data(), n);
    return n;
  }
  // Other types give the hex-decoded reg_data, nothing when reg_len is 0.
  if (cfg->reg_len == 0) return 0;
  std::printf("regdata:%s\n\n", cfg->reg_id);
  return kiv::hex_decode_prefix(std::string_view(cfg->reg_data, cfg->reg_len), out, capacity);
}

int send_net_heartbeat(ChannelSocket& link, uint32_t heart_sec, DtuConfig* cfg) {
  // The two variants differ only in the call: send on the link, or send_to_peer to its peer.
  return net_heartbeat(heart_sec, cfg, [&link](const uint8_t* p, size_t n) { link.send(p, n); });
}

int send_net_heartbeat_to(ChannelSocket& link, uint32_t heart_sec, DtuConfig* cfg) {
  return net_heartbeat(heart_sec, cfg, [&link](const uint8_t* p, size_t n) { link.send_to_peer(p, n); });
}

int send_com_heartbeat(DtuConfig* cfg, unsigned serial_idle_seconds) {
  if (cfg->heart_enable == 0) return -1;
  // Sent when the idle seconds are a multiple of heart_period (period 30: at 0, 30, 60, 90);
  // period 0 or empty heart data passes every call.
  if (cfg->heart_period != 0 && serial_idle_seconds % cfg->heart_period != 0 && cfg->heart_len != 0) {
    return -2;
  }
  uint8_t bytes[sizeof cfg->heart_data / 2 + 1];
  size_t n = kiv::hex_decode_prefix(std::string_view(cfg->heart_data, cfg->heart_len), bytes, sizeof bytes);
  // Only HEART_COM writes the data to the MCU; otherwise 0 is returned with nothing sent.
  if (cfg->heart_send == HEART_COM) {
    mcu_send_frame(bytes, static_cast<int16_t>(n), 1);
  }
  return 0;
}

}  // namespace kiv::dtu
