// kiv_alarm: the alarm service. Takes the events that kiv_altsend posts to
// "altserver", matches them against the alarm entries of package kiv_alarm
// and carries out their SMS (through "lteserver"), e-mail (email.sh) and
// digital-output actions; drives the user LED from the connection events,
// sends test SMS and reboots the device on a call from an authorised number.
//
// Threads: the receiver reads the queue and hands copies of each record to
// four work lists (SMS, e-mail, DO, LED), each served by its own worker; the
// main thread watches them and ends the service on SIGTERM, SIGQUIT or SIGINT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kiv/clock.h"
#include "kiv/event_record.h"
#include "kiv/log.h"
#include "kiv/status_package.h"

namespace kiv::alarm {

inline constexpr const char* kIdent = "KIV_ALARM";

// Built-in pauses, divided by $KIV_ALARM_TIME_DIVISOR for tests and demos.
inline constinit kiv::ScaledClock clock{"KIV_ALARM_TIME_DIVISOR"};

// ---- event table -------------------------------------------------------------
inline constexpr int kFirstSpecialEvent = 0x80;  // numbers below are alarm events
inline constexpr int kEventCallReboot = 0x81;
inline constexpr int kEventTestSms = 0x82;
inline constexpr int kFirstLedEvent = 0xA0;
inline constexpr int kLastLedEvent = 0xAB;
inline constexpr int kAlarmEventCount = 15;  // "4gup" (0) .. "datatraffic" (14)

// The number of an event name (exact match), or -1 when unknown.
int event_number(const char* name);
// Name of alarm event n (0..14), the option key of the alarm entries.
const char* alarm_event_name(int n);

// ---- settings.cpp: package kiv_alarm, read once at start ----------------------
inline constexpr size_t kDescriptionMax = 511;
inline constexpr size_t kPhoneMax = 20;
inline constexpr size_t kIdMax = 319;
inline constexpr size_t kCallRebootListMax = 1024;
inline constexpr size_t kLedEventMax = 19;

struct AlarmEntry {
  std::string description;
  int32_t index = 0;
  uint8_t smsenable = 0;
  uint8_t emailenable = 0;
  int32_t doenable = 0;    // 0 off, 1 DO1, 2 DO2
  int32_t messagetype = 0; // 0 none, 1 IMEI, 2 SN, 3 MAC, 4 ICCID
  std::string id_label;
  std::string id_value;
  std::string smsphone;
  std::string emailaddr;
  int32_t dolevel = 0;
  uint16_t events = 0;     // bit n: alarm event n selected

  bool selects(int event) const { return event >= 0 && event < 16 && (events >> event & 1u) != 0; }
};

struct Settings {
  std::vector<AlarmEntry> entries;  // package order
  bool callreboot_enable = false;
  bool callreboot_all = false;
  std::vector<std::string> callreboot_numbers;
  bool userled_enable = false;
  std::string userled_event;
};

// Reads everything; false when the package cannot be read at all.
bool read_settings(Settings& s);
// A phone number the module can dial: an optional '+', then 1 to 20 digits
// in all.
bool valid_phone(const std::string& phone);

// ---- workers.cpp: the four work lists and their workers -----------------------
enum ListId { LIST_SMS = 0, LIST_EMAIL = 1, LIST_DO = 2, LIST_LED = 3, LIST_COUNT = 4 };
inline constexpr int kListLimit = 40;

// Sets up the "lteserver" client. false after logging why.
bool workers_init(const Settings& s);
// Appends a copy of the record to a list and wakes its worker; false (and
// logged) when the list is full or memory is short.
bool work_list_append(ListId list, const kiv::EventRecord& rec);
void sms_worker();
void email_worker();
void do_worker();
void led_worker();

// Sends one request to the LTE manager; the SMS worker waits while its queue
// is full, the receiver drops the request instead. false (and logged) when
// refused or not sent.
enum class SmsSender { Worker, Receiver };
bool send_sms(int32_t cmd, const std::string& phone, const std::string& text, SmsSender sender);
// The status package of the LED states.
inline constexpr const char* kUserLedPackage = "user_led";
// Creates /tmp/user_led with its section when missing; false when it cannot.
bool user_led_init();
// The output line of the user LED (low: lit).
inline constexpr int kUserLedLine = 61;
// Writes a value to an output line through the register tool.
void set_output(int line, int value);
// The time stamp as ctime prints it, with its line feed.
std::string ctime_text(int64_t t);

// ---- receiver.cpp --------------------------------------------------------------
// Sets up the service "altserver". false after logging why.
bool receiver_init(const Settings& s);
void receiver();

// ---- main.cpp -------------------------------------------------------------------
// Runs the service; returns only when it cannot start.
int run();

}  // namespace kiv::alarm

#define ALARM_LOG(prio, ...) KIV_LOG(::kiv::alarm::kIdent, (prio), __VA_ARGS__)
