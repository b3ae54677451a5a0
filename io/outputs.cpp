// The digital outputs: one worker thread per output carries out the events
// queued for it, in order: wait the delay, then set the line high or low
// (back to the default level after the hold time) or give it one pulse.
//
// Both output lines lie in one GPIO bank and a write is a read-modify-write
// of the bank, so every write of this service goes through one lock.
#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "kiv/gpio.h"
#include "kiv/time.h"
#include "kiv/work_queue.h"
#include "kiv_io.h"

namespace kiv::io {
namespace {

constexpr size_t kWorkerStack = 0x40000;
// Pending events per output. An edge storm on an input must not grow the
// queue without bound; events beyond this are dropped like those that find
// no memory.
constexpr size_t kQueueLimit = 1000;
using EventQueue = kiv::WorkQueue<int>;

struct WorkerArg {
  int fd;
  int index;
};

int g_fd = -1;
OutputSettings g_outputs[kOutputCount];
WorkerArg g_args[kOutputCount];

std::mutex g_write_mutex;
EventQueue g_queues[kOutputCount] = {EventQueue(kQueueLimit), EventQueue(kQueueLimit)};

void set_line(int fd, int line, int level) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (kiv::gpio_write(fd, line, level) != 0) {
    IO_LOG(3, "ioctl error");
  }
}

void set_direction_out(int fd, int line) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  if (kiv::gpio_set_dir(fd, line, kiv::GPIO_DIR_OUT) != 0) {
    IO_LOG(3, "ioctl error");
  }
}

void carry_out(int fd, int index, int event) {
  const OutputSettings& o = g_outputs[index];
  const int line = kOutputLines[index];
  kiv::sleep_ms(static_cast<uint64_t>(o.delay_ms));
  int action = event == EVENT_OFF ? o.off_action : o.on_action;
  switch (action) {
    case ACTION_LOW:
    case ACTION_HIGH:
      set_line(fd, line, action);
      if (o.hold_s != 0) {
        kiv::sleep_s(static_cast<unsigned>(o.hold_s));
        set_line(fd, line, o.default_level);
      }
      break;
    case ACTION_PULSE:
      if (o.default_level == 1) {
        set_line(fd, line, 0);
        kiv::sleep_ms(static_cast<uint64_t>(o.low_width_ms));
      } else {
        set_line(fd, line, 1);
        kiv::sleep_ms(static_cast<uint64_t>(o.high_width_ms));
      }
      set_line(fd, line, o.default_level);
      break;
    default:
      break;
  }
}

void* output_worker(void* raw) {
  const WorkerArg* arg = static_cast<const WorkerArg*>(raw);
  if (arg->fd < 0) {
    IO_LOG(3, "fd is error, exit thread");
    return nullptr;
  }
  if (arg->index < 0 || arg->index >= kOutputCount) {
    IO_LOG(3, "index is error, exit thread");
    return nullptr;
  }
  if (g_outputs[arg->index].enable != 1) {
    IO_LOG(6, "unenable do%d, exit thread", arg->index + 1);
    return nullptr;
  }
  EventQueue& queue = g_queues[arg->index];
  int event = 0;
  while (queue.take(event)) {
    carry_out(arg->fd, arg->index, event);
    IO_LOG(6, "do %d, event %d", arg->index + 1, event);
    queue.done();
  }
  return nullptr;
}

}  // namespace

void outputs_init(int fd, const Settings& s) {
  g_fd = fd;
  for (int i = 0; i < kOutputCount; ++i) {
    g_outputs[i] = s.outputs[i];
  }
  set_direction_out(fd, kSpareOutputLine);
  for (int i = 0; i < kOutputCount; ++i) {
    set_direction_out(fd, kOutputLines[i]);
    set_line(fd, kOutputLines[i], g_outputs[i].enable == 1 ? g_outputs[i].default_level : 0);
  }
}

int outputs_start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    IO_LOG(3, "pthread_attr_init error.");
    return -1;
  }
  if (pthread_attr_setstacksize(&attr, kWorkerStack) != 0) {
    IO_LOG(3, "pthread_attr_setstacksize error.");
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  for (int i = 0; i < kOutputCount && rc == 0; ++i) {
    g_args[i] = WorkerArg{g_fd, i};
    pthread_t tid;
    if (pthread_create(&tid, &attr, output_worker, &g_args[i]) != 0) {
      IO_LOG(3, "create message receive thread failed, index = %d.", i);
      rc = -1;
    }
  }
  if (pthread_attr_destroy(&attr) != 0) {
    IO_LOG(3, "pthread_attr_destroy error.");
    rc = -1;
  }
  return rc;
}

void queue_event(int input_index, int event) {
  if (event < EVENT_ON || event > EVENT_THRESHOLD) {
    IO_LOG(3, "no such event %d", event);
    return;
  }
  for (int i = 0; i < kOutputCount; ++i) {
    if (g_outputs[i].enable != 1 || g_outputs[i].source != input_index) {
      continue;
    }
    bool queued = false;
    try {
      queued = g_queues[i].push(event);
    } catch (const std::bad_alloc&) {
    }
    if (!queued) {
      IO_LOG(3, "no such event %d", event);
    }
  }
}

}  // namespace kiv::io
