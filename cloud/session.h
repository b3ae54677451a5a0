// The connection cycle and its threads (threads.cpp): the main thread's
// cycles, the queue worker that carries out the due work, the one-second
// timer; the MQTT session of a cycle (mqtt_session.cpp): login, callbacks,
// the link loop, heart supervision and the reconnect rules.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud.h"
#include "params.h"

namespace kiv::cloud {

// ---- threads (threads.cpp) --------------------------------------------------------------

void* cloudkiv_main_thread(void*);
void* cloudkiv_msg_thread(void*);
void* cloudkiv_timer_thread(void*);

// Due-flags the timer raises and the worker carries out; the session resets
// the heart supervision at each login and reads it in the link loop.
struct TimerState {
  int d_report_cnt = 0, data_sample_cnt = 0, net_report_cnt = 0, net_sample_cnt = 0;
  int pos_cnt = 0, heart_cnt = 0, day_cnt = 0;
  uint16_t heart_unanswered = 0;
  bool d_report_due = false, data_sample_due = false, net_report_due = false,
       net_sample_due = false, pos_due = false, first_pos_pending = false, heart_due = false,
       day_due = false;
  bool reload = false;
};
extern std::mutex timer_mutex;  // guards timer_state
extern TimerState timer_state;
// A heart reply: the heart counter, its due-flag and the unanswered count
// start again (under timer_mutex).
void heart_reply_received();

// The heart time of the running cycle (topic.h_time), written by the main
// thread at each cycle's start.
extern std::atomic<int> topic_heart;

// ---- the MQTT session (mqtt_session.cpp) ------------------------------------------------

// The MQTT session of one connection cycle, with the broker stored for service 1.
void mqtt_session(const CloudParam& param);

// The link's state, written by the session (the main thread and the MQTT
// library's callbacks) and by the worker for the control events; atomic, no lock.
extern std::atomic<uint8_t> mqtt_connected;  // all four subscriptions done
extern std::atomic<uint8_t> correct_ok;      // the cloud accepted the correct report
extern std::atomic<uint8_t> correct_failed;  // the cloud refused it for good
extern std::atomic<uint8_t> net_switched;    // another route or address than the cycle's
// The cloud's acceptance ("e":0) of an a-message: the login's correct
// exchange ends. Called on the MQTT library's thread.
void note_correct_accepted();

// The default interface and its address the session runs on: set at each
// cycle's start, kept current by check_net; main thread only.
extern char now_phy[20];
extern char now_ip[20];

// The binary login password: 01 00, the heart time (most significant byte
// first), 16 upper-case hex digits of bytes 4..11 of the MD5 of the 8-char
// device password, the version's length byte, the version text.
std::string login_password(int heart_time, std::string_view psw, std::string_view version);
// The session's client, for the worker only: QoS 0; 0 or -1 (no client).
int mqtt_subscribe(const char* topic);
int mqtt_unsubscribe(const char* topic);
// Every fatal condition of the threads: the MQTT link closed (when up),
// then exit_process().
[[noreturn]] void session_fatal_exit();
// 0 no change or change recorded (net-switched flag), 1 the route or address
// could not be read, -1 no default route for 20 reads 1 s apart.
int check_net();
// Runs the connection hook /sbin/kiv_cloud_conn_deal.sh (under the sandbox
// root); is_alarm 0 when its output holds "normal", else 1 with the count it
// starts with stored in topic.d_offline_count. -1 when it cannot be started.
int cloud_conn_alarm_deal(int* is_alarm);

}  // namespace kiv::cloud
