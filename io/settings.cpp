// Settings of package kiv_io: one option read at a time, each value checked
// against its accepted range and replaced by its default when unset or out
// of range.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kiv/param.h"
#include "kiv_io.h"

namespace kiv::io {
namespace {

// The option's value, cut at the first line end ("" when unset).
std::string option_text(const std::string& path, size_t capacity) {
  // Room for the line end the tool's output may carry, cut afterwards.
  std::string buf(capacity + 2, '\0');
  Para_Get(path.c_str(), buf.data(), buf.size());
  buf.resize(std::strlen(buf.c_str()));
  size_t eol = buf.find_first_of("\r\n");
  if (eol != std::string::npos) {
    buf.resize(eol);
  }
  if (buf.size() > capacity) {
    buf.resize(capacity);
  }
  return buf;
}

// A whole signed decimal number in the 32-bit range; nothing otherwise.
std::optional<int32_t> option_number(const std::string& path) {
  std::string text = option_text(path, 32);
  if (text.empty()) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

// The number when it lies in [lo, hi], else the fallback.
int option_in_range(const std::string& path, int lo, int hi, int fallback) {
  std::optional<int32_t> v = option_number(path);
  return v && *v >= lo && *v <= hi ? *v : fallback;
}

std::string di_option(int n, const char* name) { return "kiv_io.di.di" + std::to_string(n) + name; }
std::string do_option(int n, const char* name) { return "kiv_io.do.do" + std::to_string(n) + name; }

void read_input(int n, InputSettings& in) {
  in.enable = option_in_range(di_option(n, "enable"), 0, 1, 0);
  in.mode = option_in_range(di_option(n, "mode"), 0, 1, 0);
  in.threshold = option_number(di_option(n, "thr")).value_or(0);
  in.on_message = option_text(di_option(n, "onmsg"), kMessageMax);
  in.off_message = option_text(di_option(n, "offmsg"), kMessageMax);
  in.reverse = option_in_range(di_option(n, "reverse"), 0, 1, 0);
  IO_LOG(6, "di %d enable:%d", n, in.enable);
  IO_LOG(6, "di %d mode:%d", n, in.mode);
  IO_LOG(6, "di %d threshold:%d", n, in.threshold);
  IO_LOG(6, "di %d onmsg:%s", n, in.on_message.c_str());
  IO_LOG(6, "di %d offmsg:%s", n, in.off_message.c_str());
  IO_LOG(6, "di %d reverse:%d", n, in.reverse);
  // A counter with a negative threshold can never fire: the input is off.
  if (in.enable == 1 && in.mode == 1 && in.threshold < 0) {
    in.enable = 0;
  }
}

void read_output(int n, OutputSettings& out) {
  out.enable = option_in_range(do_option(n, "enable"), 0, 1, 0);
  out.on_action = option_in_range(do_option(n, "onact"), 0, 2, ACTION_HIGH);
  out.off_action = option_in_range(do_option(n, "offact"), 0, 2, ACTION_HIGH);
  out.delay_ms = option_in_range(do_option(n, "delay"), 0, 30000, 100);
  out.default_level = option_in_range(do_option(n, "default"), 0, 1, 1);
  out.hold_s = option_in_range(do_option(n, "hold"), 0, 255, 0);
  out.low_width_ms = option_in_range(do_option(n, "lowwidth"), 1, 30000, 1000);
  out.high_width_ms = option_in_range(do_option(n, "highwidth"), 1, 30000, 1000);
  out.source = option_in_range(do_option(n, "source"), 0, 1, 0);
  IO_LOG(6, "do %d enable:%d", n, out.enable);
  IO_LOG(6, "do %d on action:%d", n, out.on_action);
  IO_LOG(6, "do %d off action:%d", n, out.off_action);
  IO_LOG(6, "do %d delay time:%d", n, out.delay_ms);
  IO_LOG(6, "do %d default level:%d", n, out.default_level);
  IO_LOG(6, "do %d hold:%d", n, out.hold_s);
  IO_LOG(6, "do %d lowwidth:%d", n, out.low_width_ms);
  IO_LOG(6, "do %d highwidth:%d", n, out.high_width_ms);
  IO_LOG(6, "do %d source:%d", n, out.source);
}

}  // namespace

void read_settings(Settings& s) {
  for (int i = 0; i < kInputCount; ++i) {
    read_input(i + 1, s.inputs[i]);
  }
  for (int i = 0; i < kOutputCount; ++i) {
    read_output(i + 1, s.outputs[i]);
  }
  // The command runs in the background so that the button stays responsive.
  std::string command = option_text("kiv_io.reload.longpress", kReloadCommandMax);
  if (!command.empty()) {
    command += " &";
    if (command.size() > kReloadCommandMax) {
      command.resize(kReloadCommandMax);
    }
  }
  s.reload_command = command;
  IO_LOG(6, "reload longpress command :%s", s.reload_command.c_str());
}

}  // namespace kiv::io
