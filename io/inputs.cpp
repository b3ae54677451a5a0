// The digital inputs: an alarm contact reports each change to its active or
// inactive level; a counter counts its edges and reports once when the count
// reaches the threshold. Reports go to the alarm service through the reporter
// (kiv_altsend, started with an argument vector so that a message reaches it
// byte for byte).
#include "kiv_io.h"

namespace kiv::io {
namespace {

struct Input {
  InputSettings cfg;
  int last_level = 0;     // last alarm level, 0 or 1
  int64_t count = 0;      // counting edges seen, never reset
  bool thr_raised = false;
};

Input g_inputs[kInputCount];

void alarm_change(int index, Input& in, int level) {
  int active = level == 1 ? 1 : 0;
  if (in.last_level == active) {
    return;
  }
  in.last_level = active;
  // With reverse the high level is the contact's inactive state.
  bool on = (active == 1) != (in.cfg.reverse == 1);
  if (on) {
    report_event(index, "on", in.cfg.on_message);
    queue_event(index, EVENT_ON);
  } else {
    report_event(index, "off", in.cfg.off_message);
    queue_event(index, EVENT_OFF);
  }
  IO_LOG(6, "ALARM %s, value: %d, index %d", on ? "ON" : "OFF", active, index);
}

void counter_change(int index, Input& in, int level, StatusUpdates& updates) {
  int counting_level = in.cfg.reverse == 1 ? 0 : 1;
  if ((level == 1 ? 1 : 0) != counting_level) {
    return;
  }
  ++in.count;
  if (in.count >= in.cfg.threshold && !in.thr_raised) {
    in.thr_raised = true;
    queue_event(index, EVENT_THRESHOLD);
    report_event(index, "thr", in.cfg.on_message);
    IO_LOG(6, "counter ALARM ON: %lld", static_cast<long long>(in.count));
  }
  updates.emplace_back("di_counter" + std::to_string(index), std::to_string(in.count));
}

}  // namespace

void inputs_init(const Settings& s, const uint8_t levels[3]) {
  for (int i = 0; i < kInputCount; ++i) {
    g_inputs[i].cfg = s.inputs[i];
    g_inputs[i].last_level = levels[i + 1] == 1 ? 1 : 0;
    g_inputs[i].count = 0;
    g_inputs[i].thr_raised = false;
  }
}

void input_changed(int index, int level, StatusUpdates& updates) {
  if (index < 0 || index >= kInputCount) {
    return;
  }
  Input& in = g_inputs[index];
  if (in.cfg.enable != 1) {
    return;
  }
  if (in.cfg.mode == 1) {
    counter_change(index, in, level, updates);
  } else {
    alarm_change(index, in, level);
  }
  updates.emplace_back("di_status" + std::to_string(index), level_text(level));
}

}  // namespace kiv::io
