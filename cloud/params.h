// Start-up parameters (params.cpp): get_cloud_param, the hub in use, the
// reachability probe (check_ping) and the sampling and report periods.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud.h"

namespace kiv::cloud {

// Start-up parameters (get_cloud_param). Text fields are NUL-terminated.
struct CloudParam {
  char hub_host[128];
  char psw[9];
  char version[21];
  char sn[21];
  char phy[20];  // default interface
  char ip[20];   // its address
  int32_t hub_port;
  int32_t cloud_enable;  // 1 MQTT, 2 UDP presence only
  int32_t udp_heart;
  int32_t heart_time;
};

int get_cloud_param(CloudParam* param);

// The hub in use: private when server.private is non-zero, else public with
// its defaults. false when the private hub's address or port is missing.
struct HubTarget {
  std::string host;
  int port = 0;
  bool is_private = false;
};
bool read_hub(HubTarget& hub);

// Interface of the first default route ("ip r"), "" when there is none; false
// when the program cannot be run.
bool default_interface(std::string& iface);
// IPv4 address of an interface ("ifconfig <iface>"); false on failure.
bool interface_address(const std::string& iface, std::string& addr);
// Serial number of the identity package (the status package kiv_info).
std::string read_sn();
// The running firmware version: first line of /etc/ver, at most 100
// characters; false when the file cannot be read.
bool read_running_version(std::string& ver);

// Probe table of check_ping, in order.
extern const std::array<const char*, 16> kProbeTable;
// One probe through the platform's ping; true when one reply came back.
bool ping_once(const std::string& host);
// Blocks until one probe answers; 0.
int check_ping();

// Sampling and report periods in seconds, with the 40-sample cap applied to
// the report periods (a capped value is written back in minutes).
struct Periods {
  int data_tk_s = 600;
  int net_tk_s = 300;
  int data_up_s = 3600;
  int net_up_s = 1200;
};
inline constexpr int kMaxSamplesPerReport = 40;
// The report period after the cap; capped tells whether it changed.
int cap_report_period(int up_s, int tk_s, bool& capped);
Periods read_periods();

}  // namespace kiv::cloud
