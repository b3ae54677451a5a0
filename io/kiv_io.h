// kiv_io: the digital I/O service. Watches the two digital inputs and the
// reload button, drives the two digital outputs and publishes the inputs in
// the status package io_info under /tmp.
//
// Threads: the main thread samples the lines, handles the button and the
// inputs and queues output events; one worker per output carries them out;
// the reporter thread runs kiv_altsend and writes io_info, so that sampling
// never waits for either. SIGTERM and SIGINT end the service with status 0.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kiv/log.h"

namespace kiv::io {

inline constexpr const char* kIdent = "KIV_IO";

// Lines of the board.
inline constexpr int kReloadLine = 22;
inline constexpr int kInputLines[2] = {24, 28};
inline constexpr int kOutputLines[2] = {29, 30};
inline constexpr int kSpareOutputLine = 0;

inline constexpr int kInputCount = 2;
inline constexpr int kOutputCount = 2;
inline constexpr size_t kMessageMax = 512;        // on and off messages
inline constexpr size_t kReloadCommandMax = 511;  // the stored command text

// Output events.
enum Event : int { EVENT_ON = 0, EVENT_OFF = 1, EVENT_THRESHOLD = 2 };
// Output actions.
enum Action : int { ACTION_LOW = 0, ACTION_HIGH = 1, ACTION_PULSE = 2 };

struct InputSettings {
  int enable = 0;
  int reverse = 0;
  int mode = 0;  // 0 alarm contact, 1 counter
  int32_t threshold = 0;
  std::string on_message;
  std::string off_message;
};

struct OutputSettings {
  int enable = 0;
  int on_action = ACTION_HIGH;
  int off_action = ACTION_HIGH;
  int delay_ms = 100;
  int default_level = 1;
  int hold_s = 0;
  int low_width_ms = 1000;
  int high_width_ms = 1000;
  int source = 0;
};

struct Settings {
  InputSettings inputs[kInputCount];
  OutputSettings outputs[kOutputCount];
  std::string reload_command;  // "" when none is configured
};

// ---- settings.cpp: package kiv_io, read once at start -----------------------
void read_settings(Settings& s);

// ---- io_info.cpp: the status package /tmp/io_info ---------------------------
// Creates the package or empties the input values of an existing one.
void io_info_init();
// One batch of option writes ("di_status0", "High"), committed at once.
using StatusUpdates = std::vector<std::pair<std::string, std::string>>;
void io_info_publish(const StatusUpdates& updates);
const char* level_text(int level);  // "High" for 1, "Low" otherwise

// ---- outputs.cpp: output lines, event queues and workers --------------------
// Sets the output lines up (line 0, then each output at its default level or
// low when disabled) and keeps the descriptor for the workers.
void outputs_init(int fd, const Settings& s);
// Starts one worker per output. 0, or -1 after logging why.
int outputs_start();
// Appends an event to every enabled output fed by the input.
void queue_event(int input_index, int event);

// ---- inputs.cpp: alarm contacts and counters ---------------------------------
void inputs_init(const Settings& s, const uint8_t levels[3]);
// A level change of an input line; adds what io_info must show to updates.
void input_changed(int input_index, int level, StatusUpdates& updates);

// ---- reporter.cpp: kiv_altsend runs and io_info writes, off the sampling loop
// Starts the reporter thread. 0, or -1 after logging why.
int reporter_start();
// Queues the event "di<n><suffix>" with the message, stamped now; never waits.
void report_event(int input_index, const char* suffix, const std::string& message);
// Queues io_info values; a later value of the same option replaces an earlier.
void report_status(const StatusUpdates& updates);
// Lets the reporter finish what is queued and stop; false when it did not
// within limit_ms.
bool reporter_drain(int limit_ms);

// ---- button.cpp: the reload button -------------------------------------------
void button_init(const std::string& reload_command);
void button_changed(int level, uint64_t now_ms);

// The standard output copy of a log line: the text and a line feed.
__attribute__((format(printf, 1, 2))) inline void print_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
  std::fflush(stdout);
}

}  // namespace kiv::io

// Syslog line under kIdent and the same text on standard output.
#define IO_LOG(prio, ...)                          \
  do {                                             \
    KIV_LOG(::kiv::io::kIdent, (prio), __VA_ARGS__); \
    ::kiv::io::print_line(__VA_ARGS__);            \
  } while (0)
