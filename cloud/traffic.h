// Traffic accounting (traffic.cpp): the route type, the bandwidth monitor's
// counters and device list, the two spool files of samples, the network
// sample over the AT engine and the data-quota event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud.h"

namespace kiv::cloud {

inline constexpr const char* kDataCollect = "/tmp/data_collect";
inline constexpr const char* kNetCollect = "/tmp/net_collect";
inline constexpr const char* kCounterFile = "/tmp/bandwidthd/eth1_file";
inline constexpr const char* kDeviceFile = "/tmp/bandwidthd/data_file";
inline constexpr const char* kAlarmMarker = "/tmp/kiv_cloud_to_alarm";
inline constexpr size_t kSpoolLimit = 4093;

// "cellular", "eth", "sta" or "unknown" from the interface name.
std::string classify_route_iface(std::string_view iface);
// Route type of the default route in the kernel's routing table; out holds
// at least 9 bytes.
void get_netdev(char* out, size_t size);

// First run of decimal digits within the first 21 characters ("-" right
// before it makes it negative); found tells whether a digit was seen.
int64_t t_atoi(std::string_view text, int* found);

int get_data(uint64_t* upload, uint64_t* download);

struct TrafficNode {
  int index = 0;
  char mac[20] = {};
  char ip[24] = {};
  char time[20] = {};
  char upload[20] = {};
  char download[20] = {};
  TrafficNode* next = nullptr;
};
// Device list behind an empty head node, or null when the file cannot be read.
TrafficNode* traffic_get(char* time_out, size_t time_size, const char* path);
// JSON array text of the devices eligible for "sub"; "" for none.
std::string traffic_to_json(const TrafficNode* head);
void traffic_destroy(TrafficNode* head);

// JSON text with the escapes every JSON printer uses.
std::string json_string(std::string_view text);

// Appends one line to a spool file and trims it to kSpoolLimit bytes by
// dropping its oldest lines (and empty lines). false when the file cannot be
// written (a directory, no space).
bool spool_append(const char* sys_file, std::string_view line);
void spool_trim(const std::string& path, size_t limit);

int take_data();
int take_netdev();
int take_data_to_kiv_alarm();

// The AT engine without its lock; the answer without CR and LF, its length.
int at_main(const char* cmd, char* answer, size_t size);

// The signal rule of the reports: value and level of a CSQ answer.
void csq_signal(int csq, bool gen4, int& signal, int& level);

}  // namespace kiv::cloud
