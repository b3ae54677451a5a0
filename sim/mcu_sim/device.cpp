// The simulated MCU: answers the router's frames, records the line
// parameters, and carries the customer's serial data both ways, cutting the
// device's bytes into blocks by frame length and frame time.
//
// Control commands (one line each; see server.cpp for the protocol):
//
//   at <text...>            send "<text>\r\n" as an AT frame (type 2)
//   at-raw <hex>            send an AT frame with exactly these bytes
//   frame <type> [<hex>]    send a well-formed frame of any type
//   inject <hex>            put raw bytes on the UART (malformed or split frames)
//   serial <text...>        bytes from the customer's device, as if written to
//                           the serial socket (cut into blocks the same way)
//   version <n>|none        the version answered to a version query (decimal
//                           or 0x..), or no answer at all
//   cut <ms>|auto <len>|auto
//                           frame time and frame length for device data
//                           (auto: as the last line-parameter frame says)
//   params [clear]          the line-parameter frames received, one a line
//   at-answers [clear]      the AT answer frames received (escaped text)
//   received [clear]        "type=<t> len=<n>" per frame received (last 1000)
//   stats                   counters
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kiv/hex.h"
#include "kiv/paths.h"
#include "mcu_sim.h"

namespace mcu_sim {
namespace {

constexpr size_t kMaxQueued = 8u << 20;  // bytes waiting for the router or the device
constexpr size_t kMaxRecorded = 1000;
constexpr size_t kMaxBlock = 10240;      // the router's frame buffer
constexpr int kDefaultFrameTimeMs = 20;
constexpr size_t kDefaultFrameLength = 1024;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    out.push_back(w);
  }
  return out;
}

// The text after the first word (one blank removed).
std::string rest_after_first(const std::string& line) {
  size_t sp = line.find(' ');
  return sp == std::string::npos ? "" : line.substr(sp + 1);
}

bool parse_number(const std::string& s, long min, long max, long& out) {
  if (s.empty()) {
    return false;
  }
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || v < min || v > max) {
    return false;
  }
  out = v;
  return true;
}

void record(std::deque<std::string>& list, std::string item) {
  list.push_back(std::move(item));
  while (list.size() > kMaxRecorded) {
    list.pop_front();
  }
}

void append_param_log(const std::string& line) {
  kiv::make_dirs(kiv::sys_path(kStateDir));
  if (FILE* f = std::fopen(kiv::sys_path(kParamLog).c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int Device::frame_time_ms() const {
  if (opt_.ft_ms >= 0) {
    return opt_.ft_ms;
  }
  if (!params_.empty() && params_.back().ft > 0) {
    return params_.back().ft;
  }
  return kDefaultFrameTimeMs;
}

size_t Device::frame_length() const {
  size_t fl = kDefaultFrameLength;
  if (opt_.fl > 0) {
    fl = static_cast<size_t>(opt_.fl);
  } else if (!params_.empty() && params_.back().fl > 0) {
    fl = params_.back().fl;
  }
  return fl > kMaxBlock ? kMaxBlock : fl;
}

void Device::send_frame(uint8_t type, const std::string& payload) {
  if (to_uart_.size() > kMaxQueued) {
    return;  // the router does not read: drop rather than grow without end
  }
  to_uart_ += encode_frame(type, payload);
  ++stats_.frames_out;
}

void Device::flush_block() {
  while (!block_.empty()) {
    size_t n = block_.size() < frame_length() ? block_.size() : frame_length();
    send_frame(1, block_.substr(0, n));
    block_.erase(0, n);
  }
}

void Device::on_uart(const char* data, size_t n) {
  std::vector<Frame> frames;
  reader_.feed(data, n, frames);
  for (const auto& f : frames) {
    handle(f);
  }
}

void Device::handle(const Frame& f) {
  ++stats_.frames_in[f.type < 8 ? f.type : 0];
  record(received_, "type=" + std::to_string(f.type) + " len=" + std::to_string(f.payload.size()));
  switch (f.type) {
    case 1:  // data for the customer's device
      if (to_serial_.size() < kMaxQueued) {
        to_serial_ += f.payload;
        stats_.bytes_to_device += f.payload.size();
      }
      break;
    case 2:  // answer to an AT command: recorded, and shown on the port
      record(at_answers_, escape(f.payload));
      if (to_serial_.size() < kMaxQueued) {
        to_serial_ += f.payload;
      }
      break;
    case 3: {
      LineParams p;
      if (decode_params(f, p)) {
        params_.push_back(p);
        if (params_.size() > kMaxRecorded) {
          params_.erase(params_.begin());
        }
        append_param_log(describe(p));
        std::fprintf(stderr, "mcu_sim: line parameters %s\n", describe(p).c_str());
      }
      break;
    }
    case 4:  // keep-alive
    case 7:  // start
      send_frame(4, "");
      break;
    case 5:
      if (opt_.version >= 0) {
        send_frame(5, std::string(1, static_cast<char>(opt_.version)));
        ++stats_.version_answers;
      }
      break;
    default:
      break;
  }
}

void Device::on_serial(const char* data, size_t n, uint64_t now_ms) {
  stats_.bytes_from_device += n;
  block_.append(data, n);
  block_last_ms_ = now_ms;
  const size_t fl = frame_length();
  while (block_.size() >= fl) {
    send_frame(1, block_.substr(0, fl));
    block_.erase(0, fl);
  }
}

int Device::tick(uint64_t now_ms) {
  if (block_.empty()) {
    return -1;
  }
  const uint64_t due = block_last_ms_ + static_cast<uint64_t>(frame_time_ms());
  if (now_ms >= due) {
    flush_block();
    return -1;
  }
  return static_cast<int>(due - now_ms);
}

bool Device::control(const std::string& line, std::string& out) {
  const auto w = words(line);
  if (w.empty()) {
    out = "empty command";
    return false;
  }
  const std::string& cmd = w[0];
  std::string bytes;
  if (cmd == "at" && w.size() >= 2) {
    send_frame(2, rest_after_first(line) + "\r\n");
    return true;
  }
  if (cmd == "at-raw" && w.size() >= 2) {
    if (!kiv::hex_decode_separated(rest_after_first(line), bytes)) {
      out = "bad hex";
      return false;
    }
    send_frame(2, bytes);
    return true;
  }
  if (cmd == "frame" && w.size() >= 2) {
    long type = 0;
    if (!parse_number(w[1], 0, 255, type)) {
      out = "bad frame type";
      return false;
    }
    std::string rest = rest_after_first(line);
    rest = rest_after_first(rest);
    if (!kiv::hex_decode_separated(rest, bytes) || bytes.size() > 0xFFFF) {
      out = "bad hex";
      return false;
    }
    send_frame(static_cast<uint8_t>(type), bytes);
    return true;
  }
  if (cmd == "inject" && w.size() >= 2) {
    if (!kiv::hex_decode_separated(rest_after_first(line), bytes)) {
      out = "bad hex";
      return false;
    }
    to_uart_ += bytes;
    return true;
  }
  if (cmd == "serial" && w.size() >= 2) {
    std::string text = rest_after_first(line);
    on_serial(text.data(), text.size(), block_last_ms_);
    block_last_ms_ = 0;  // due at once
    return true;
  }
  if (cmd == "version" && w.size() == 2) {
    long v = 0;
    if (w[1] == "none") {
      opt_.version = -1;
    } else if (parse_number(w[1], 0, 255, v)) {
      opt_.version = static_cast<int>(v);
    } else {
      out = "version must be 0..255 or none";
      return false;
    }
    return true;
  }
  if (cmd == "cut" && w.size() == 3) {
    long ft = -1, fl = -1;
    if ((w[1] != "auto" && !parse_number(w[1], 0, 60000, ft)) ||
        (w[2] != "auto" && !parse_number(w[2], 1, static_cast<long>(kMaxBlock), fl))) {
      out = "usage: cut <ms>|auto <len>|auto";
      return false;
    }
    opt_.ft_ms = static_cast<int>(ft);
    opt_.fl = static_cast<int>(fl);
    return true;
  }
  const bool clear = w.size() == 2 && w[1] == "clear";
  if (cmd == "params" && (w.size() == 1 || clear)) {
    if (clear) {
      params_.clear();
    } else {
      for (const auto& p : params_) {
        out += describe(p) + "\n";
      }
    }
    return true;
  }
  if (cmd == "at-answers" && (w.size() == 1 || clear)) {
    if (clear) {
      at_answers_.clear();
    } else {
      for (const auto& a : at_answers_) {
        out += a + "\n";
      }
    }
    return true;
  }
  if (cmd == "received" && (w.size() == 1 || clear)) {
    if (clear) {
      received_.clear();
    } else {
      for (const auto& r : received_) {
        out += r + "\n";
      }
    }
    return true;
  }
  if (cmd == "stats" && w.size() == 1) {
    std::ostringstream s;
    s << "frames_in data=" << stats_.frames_in[1] << " at=" << stats_.frames_in[2]
      << " params=" << stats_.frames_in[3] << " keepalive=" << stats_.frames_in[4]
      << " version_query=" << stats_.frames_in[5] << " start=" << stats_.frames_in[7] << "\n"
      << "frames_out " << stats_.frames_out << "\n"
      << "version_answers " << stats_.version_answers << "\n"
      << "bytes_to_device " << stats_.bytes_to_device << "\n"
      << "bytes_from_device " << stats_.bytes_from_device << "\n"
      << "skipped_bytes " << reader_.skipped() << "\n"
      << "version " << (opt_.version < 0 ? std::string("none") : std::to_string(opt_.version)) << "\n"
      << "frame_time_ms " << frame_time_ms() << "\n"
      << "frame_length " << frame_length() << "\n";
    out = s.str();
    return true;
  }
  out = "unknown command or arguments: " + cmd;
  return false;
}

}  // namespace mcu_sim
