// kiv_altsend: raise one event. Fills an event record from the options and
// leaves it in the alarm service's queue "altserver", without waiting for the
// service or for any reply.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "kiv/event_record.h"
#include "kiv/msg_queue.h"
#include "kiv/text.h"

namespace {

constexpr const char kUsage[] =
    " -t msgtype\n -n msgname\n -s time stamp\n -r returnenable\n -f returnmsgsavefile\n"
    " -o timeout\n -m message send to server\n     ";
constexpr int kExitUsage = -1;

// Decimal conversion as atoi/atoll do (non-numeric text is 0), clamped
// instead of overflowing.
long long to_number(const char* text) { return std::strtoll(text, nullptr, 10); }

int32_t to_int32(const char* text) {
  long long v = to_number(text);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Parses the options into the cleared record; false on -h or a bad option.
bool parse_options(int argc, char** argv, kiv::EventRecord& rec) {
  int opt;
  while ((opt = getopt(argc, argv, "hrt:n:m:f:o:s:")) != -1) {
    switch (opt) {
      case 't':
        break;  // accepted and ignored
      case 'n':
        kiv::copy_text(rec.name, optarg);
        break;
      case 's':
        rec.time = static_cast<int64_t>(to_number(optarg));
        break;
      case 'r':
        rec.returnenable = 1;
        break;
      case 'f':
        kiv::copy_text(rec.returnmsgsavefile, optarg);
        break;
      case 'o':
        rec.timeout = to_int32(optarg);
        break;
      case 'm':
        kiv::copy_text(rec.message, optarg);
        break;
      default:
        return false;
    }
  }
  return true;
}

// Leaves the record in the service's queue; a full queue loses the event.
int post_event(const kiv::EventRecord& rec) {
  kiv::msg_handle handle{};
  if (kiv::msg_client_init_2(&handle, kiv::kEventClientName, kiv::kEventServiceName) != 0) {
    std::printf("error");
    return 0;
  }
  handle.mtype = kiv::kEventMsgType;
  kiv::msg_client_send_nowait(&handle, &rec, static_cast<int>(sizeof rec));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::EventRecord rec{};
  if (!parse_options(argc, argv, rec)) {
    std::fputs(kUsage, stdout);
    return kExitUsage;
  }
  if (rec.name[0] == '\0') {
    return kExitUsage;
  }
  return post_event(rec);
}
