// The MQTT session of a connection cycle: login, callbacks, the link loop
// with its subscriptions, post-login exchanges, heart supervision and
// reconnect rules. The worker thread is the only one that subscribes and
// publishes; it reaches the client through the functions at the top. The
// message callback hands commands to the command thread.
#include <MQTTClient.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cloud_json.h"
#include "commands.h"
#include "frame.h"
#include "hub.h"
#include "kiv/hex.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/process.h"
#include "kiv/text.h"
#include "packets.h"
#include "params.h"
#include "reports.h"
#include "session.h"
#include "spread.h"
#include "traffic.h"

namespace kiv::cloud {

std::atomic<uint8_t> mqtt_connected{0};
std::atomic<uint8_t> correct_ok{0};
std::atomic<uint8_t> correct_failed{0};
std::atomic<uint8_t> net_switched{0};
char now_phy[20];
char now_ip[20];

void note_correct_accepted() { correct_ok = 1; }

namespace {

constexpr int kKeepAlive_s = 60;        // travels in the CONNECT packet: never divided
constexpr int kConnectTimeout_s = 30;
constexpr uint64_t kDisconnectMs = 10000;
constexpr unsigned kTurnPause_s = 5;
constexpr int kMaxConnectFailures = 4;
constexpr int kHeartMisses = 4;
constexpr int kSubscribePosts = 6;
constexpr int kSubscribeAnswerReads = 16;  // stale answers skipped before giving up
constexpr unsigned kAddrCheckTurns = 720;  // about an hour of 5 s turns
constexpr int kAlarmHookTries = 3;
constexpr int kAlarmHookTimeoutMs = 30000;
constexpr int kNoRouteReads = 20;
constexpr const char* kDefaultUser = "maplery";
constexpr const char* kAlarmHook = "/sbin/kiv_cloud_conn_deal.sh";
constexpr const char* kAlarmFile = "/etc/config/kiv_cloud_conn_alarm";

// The client of the running session. The main thread creates and destroys
// it; the worker uses it under the lock, so a publish never meets a client
// being destroyed.
std::mutex client_mutex;
MQTTClient g_client = nullptr;

int client_publish(const char* topic, const void* payload, size_t len) {
  std::lock_guard<std::mutex> lock(client_mutex);
  if (g_client == nullptr || topic == nullptr || len > kPayloadMax) {
    return -1;
  }
  MQTTClient_message msg = MQTTClient_message_initializer;
  msg.payload = const_cast<void*>(payload);
  msg.payloadlen = static_cast<int>(len);
  msg.qos = 0;
  msg.retained = 0;
  MQTTClient_deliveryToken token = 0;
  if (MQTTClient_publishMessage(g_client, topic, &msg, &token) != MQTTCLIENT_SUCCESS) {
    return -1;
  }
  return MQTTClient_waitForCompletion(g_client, token, 1000) == MQTTCLIENT_SUCCESS ? 0 : -1;
}

void on_connection_lost(void*, char*) {
  mqtt_connected = 0;
  CLOUD_LOG(3, "cloud connect lost!");
}

// Never blocks: a heart reply and the server's verdict are taken here, the
// rest waits for the command thread (or is dropped when its queue is full).
int on_message(void*, char* topic, int topic_len, MQTTClient_message* message) {
  if (topic != nullptr && topic[0] != '\0' && message != nullptr) {
    auto rec = std::make_unique<CloudRecord>();
    const size_t tlen = topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic);
    const size_t keep = std::min(tlen, sizeof rec->topic - 1);
    std::memcpy(rec->topic, topic, keep);
    const size_t plen =
        message->payloadlen > 0 ? std::min(static_cast<size_t>(message->payloadlen), kPayloadMax) : 0;
    if (plen > 0) {
      std::memcpy(rec->payload, message->payload, plen);
    }
    rec->len = static_cast<int32_t>(plen);
    if (take_received_now(*rec)) {
      command_queue_push(*rec);
    }
  }
  if (message != nullptr) {
    MQTTClient_freeMessage(&message);
  }
  if (topic != nullptr) {
    MQTTClient_free(topic);
  }
  return 1;  // handled, whatever became of it
}

void on_delivered(void*, MQTTClient_deliveryToken token) {
  say("Message with token value %d delivery confirmed\n", token);
  CLOUD_LOG(6, "Message with token value %d delivery confirmed", token);
}

void disconnect_client() {
  MQTTClient client = nullptr;
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    client = g_client;
  }
  if (client != nullptr) {
    MQTTClient_disconnect(client, static_cast<int>(clock.scaled_ms(kDisconnectMs)));
  }
}

void destroy_client() {
  set_publisher(nullptr);
  std::lock_guard<std::mutex> lock(client_mutex);
  if (g_client != nullptr) {
    MQTTClient_destroy(&g_client);
    g_client = nullptr;
  }
}

// Asks the worker to subscribe and waits for its answer on the service
// queue: 0 subscribed, 1 refused, -1 the queues failed.
int subscribe_via_worker(const std::string& topic) {
  CloudRecord rec{};
  kiv::copy_text(rec.topic, topic);
  bool posted = false;
  for (int i = 0; i < kSubscribePosts && !posted; ++i) {
    if (i > 0) {
      clock.pause_s(1);
    }
    posted = post_to_worker(kMsgSubscribe, rec) == 0;
  }
  if (!posted) {
    return -1;
  }
  CloudRecord answer{};
  for (int i = 0; i < kSubscribeAnswerReads; ++i) {
    std::memset(&answer, 0, sizeof answer);
    if (kiv::msg_service_recv(&cloudkiv_msg_handle, &answer, sizeof answer) < 0) {
      return -1;
    }
    if (std::strncmp(answer.topic, rec.topic, sizeof rec.topic) == 0) {
      return cloudkiv_msg_handle.mtype == kMsgSubscribed ? 0 : 1;
    }
  }
  return -1;
}

// After the first login of a new firmware: its outcome, once.
void report_upgrade_outcome(const CloudParam& param) {
  char old_ver[128] = {};
  if (::get_param_string("kiv_cloud.topic.a_old_ver", old_ver, sizeof old_ver) != 0 ||
      std::strcmp(old_ver, "none") == 0) {
    say("old ver none\n");
    return;
  }
  // Compared in full, as "up" stored it: the login's copy is cut to 20
  // characters, and a longer version would always read as changed.
  std::string running;
  if (!read_running_version(running)) running = param.version;
  if (running != old_ver) {
    publish_upgrade_outcome(param.sn, 0, "upgrade success");
  } else {
    publish_upgrade_outcome(param.sn, 3, "upgrade fail");
  }
  ::set_param_string("kiv_cloud.topic.a_old_ver", "none");
}

enum class CorrectEnd { Succeeded, LinkLost };

// Publishes the correct report and waits for the cloud's verdict. A link
// that goes silent (the heart unanswered) counts as lost, so the wait never
// outlives the connection.
CorrectEnd correct_exchange(const CloudParam& param) {
  CLOUD_LOG(6, "mqtt correct start");
  publish_correct_report(param.sn);
  for (;;) {
    if (correct_ok != 0) {
      CLOUD_LOG(6, "mqtt correct success！");
      return CorrectEnd::Succeeded;
    }
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(timer_mutex);
      silent = timer_state.heart_unanswered >= kHeartMisses;
    }
    if (mqtt_connected == 0 || silent) {
      CLOUD_LOG(3, "mqtt connect lost,Now reconnect");
      return CorrectEnd::LinkLost;
    }
    if (correct_failed != 0) {
      CLOUD_LOG(3, "mqtt correct failed,,Now exit");
      session_fatal_exit();
    }
    clock.pause_ms(100);
  }
}

void connection_alarm(const CloudParam& param) {
  int is_alarm = 0;
  for (int i = 0; i < kAlarmHookTries; ++i) {
    if (i > 0) {
      clock.pause_s(1);
    }
    if (cloud_conn_alarm_deal(&is_alarm) == 0) {
      break;
    }
  }
  if (is_alarm != 0) {
    CLOUD_LOG(6, "is_alarm");
    write_sys_file(kAlarmFile, "");
    // Only the worker publishes: the report goes to it as a publish request.
    CloudRecord tmpl{};
    std::snprintf(tmpl.topic, sizeof tmpl.topic, "/d/%s/d", param.sn);
    tmpl.payload[0] = '0';
    tmpl.payload[1] = '1';
    tmpl.len = 2;
    CloudRecord report{};
    if (cloud_mkmsg_d(tmpl, report, "alarmOto") != 0 || post_to_worker(kMsgPublish, report) != 0) {
      CLOUD_LOG(3, "alarmOto report not sent");
    }
  }
}

// One login: connect, the four subscriptions and the exchanges after them;
// whatever fails is tried again at a later turn of the link loop. Exits the
// process on the fatal conditions.
void log_in(const CloudParam& param, MQTTClient client, MQTTClient_connectOptions& opts,
                const std::string& uri, int& failures) {
  correct_ok = 0;
  correct_failed = 0;
  if (MQTTClient_connect(client, &opts) != MQTTCLIENT_SUCCESS) {
    ++failures;
    CLOUD_LOG(3, "can't connect to %s \t try time:%d", uri.c_str(), failures);
    if (failures >= kMaxConnectFailures) {
      CLOUD_LOG(3, "MQTTClient_connect_fail_cnt reach max.Now exit waiting for restart!");
      store_server(1, "0", 0);  // the next start asks the hub
      session_fatal_exit();
    }
    return;
  }
  CLOUD_LOG(6, "connect to %s OK", uri.c_str());
  failures = 0;
  for (const char* letter : {"h", "a", "d", "p"}) {
    // "/h/<sn>/d", "/a/<sn>/+/d", "/d/<sn>/d", "/p/<sn>/d"
    const std::string topic = std::string("/") + letter + "/" + param.sn +
                              (letter[0] == 'a' ? "/+/d" : "/d");
    int rc = subscribe_via_worker(topic);
    if (rc < 0) {
      CLOUD_LOG(3, "Msg service error. Now exit waiting for restart!");
      session_fatal_exit();
    }
    if (rc != 0) {
      CLOUD_LOG(3, "topic %s subscribe failed!", topic.c_str());
      disconnect_client();
      pause_spread_s(kTurnPause_s);
      return;
    }
  }
  CLOUD_LOG(6, "----All topic  subscribe successful!----");
  mqtt_connected = 1;
  {
    std::lock_guard<std::mutex> lock(timer_mutex);
    timer_state.heart_due = false;
    timer_state.heart_unanswered = 0;
  }
  report_upgrade_outcome(param);
  if (correct_exchange(param) != CorrectEnd::Succeeded) {
    return;
  }
  clock.pause_s(3);
  connection_alarm(param);
}

}  // namespace

std::string login_password(int heart_time, std::string_view psw, std::string_view version) {
  std::string pw;
  pw.push_back('\x01');
  pw.push_back('\x00');
  pw.push_back(static_cast<char>((heart_time >> 8) & 0xff));
  pw.push_back(static_cast<char>(heart_time & 0xff));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  const std::string_view key = psw.substr(0, kPswLen);
  if (EVP_Digest(key.data(), key.size(), digest, &dlen, EVP_md5(), nullptr) != 1 || dlen < 12) {
    std::memset(digest, 0, sizeof digest);
  }
  for (int i = 4; i < 12; ++i) {
    kiv::append_hex(pw, digest[i], kiv::HexCase::Upper);
  }
  const std::string_view ver = version.substr(0, 255);
  pw.push_back(static_cast<char>(ver.size()));
  pw.append(ver);
  return pw;
}

int mqtt_subscribe(const char* topic) {
  std::lock_guard<std::mutex> lock(client_mutex);
  if (g_client == nullptr) {
    return -1;
  }
  return MQTTClient_subscribe(g_client, topic, 0) == MQTTCLIENT_SUCCESS ? 0 : -1;
}

int mqtt_unsubscribe(const char* topic) {
  std::lock_guard<std::mutex> lock(client_mutex);
  if (g_client == nullptr) {
    return -1;
  }
  return MQTTClient_unsubscribe(g_client, topic) == MQTTCLIENT_SUCCESS ? 0 : -1;
}

void session_fatal_exit() {
  // The broker learns of the end at once; the client itself is not
  // destroyed: another thread may be using it, and the process ends anyway.
  if (mqtt_connected != 0) {
    disconnect_client();
  }
  exit_process();
}

int check_net() {
  std::string iface;
  for (int reads = 1;; ++reads) {
    if (!default_interface(iface)) {
      return 1;
    }
    if (!iface.empty()) {
      break;
    }
    if (reads >= kNoRouteReads) {
      net_switched = 1;
      CLOUD_LOG(3, "Do not have default gw over %ds time, Now exit waiting for restart", reads);
      return -1;
    }
    say("Do not have default gw : %ds\n", reads);
    clock.pause_s(1);
  }
  std::string addr;
  if (!interface_address(iface, addr)) {
    return 1;
  }
  if (std::strncmp(iface.c_str(), now_phy, 4) == 0 && addr == now_ip) {
    return 0;
  }
  net_switched = 1;
  CLOUD_LOG(6, "Net has switch: [%s:%s] --> [%s:%s]", now_phy, now_ip, iface.c_str(), addr.c_str());
  kiv::copy_text(now_phy, iface);
  kiv::copy_text(now_ip, addr);
  say("net has switch!\n");
  return 0;
}

int cloud_conn_alarm_deal(int* is_alarm) {
  const std::string hook = kiv::sys_path(kAlarmHook);
  kiv::RunOptions opt;
  opt.timeout_ms = kAlarmHookTimeoutMs;
  opt.max_output = 4096;
  kiv::RunResult r = kiv::run_program({hook}, opt);
  if (!r.started) {
    CLOUD_LOG(3, "run %s failed", kAlarmHook);
    return -1;
  }
  const std::string head = r.output.substr(0, 6);
  if (head.find("normal") != std::string::npos) {
    *is_alarm = 0;
    return 0;
  }
  *is_alarm = 1;
  int found = 0;
  const int64_t count = t_atoi(head, &found);
  ::set_param_int("kiv_cloud.topic.d_offline_count", found != 0 ? static_cast<int>(count) : 0);
  return 0;
}

void mqtt_session(const CloudParam& param) {
  std::string addr;
  int port = 0;
  read_server(1, addr, port);
  CLOUD_LOG(6, "start to online mqtt server");
  // The login password is derived from the device password and is itself
  // the credential: it is never printed nor logged.
  const std::string password = login_password(param.heart_time, param.psw, param.version);
  char user[64] = {};
  if (::get_param_string("kiv_cloud.server.mqtt_user", user, sizeof user) != 0 || user[0] == '\0') {
    kiv::copy_text(user, kDefaultUser);
  }
  char uri[192];
  std::snprintf(uri, sizeof uri, "tcp://%s:%d", addr.c_str(), port);
  CLOUD_LOG(6, "mqtt_url: [%s]\n", uri);

  MQTTClient client = nullptr;
  if (MQTTClient_create(&client, uri, param.sn, MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTCLIENT_SUCCESS) {
    CLOUD_LOG(3, "MQTTClient_create ERROR");
    return;
  }
  if (MQTTClient_setCallbacks(client, nullptr, on_connection_lost, on_message, on_delivered) !=
      MQTTCLIENT_SUCCESS) {
    CLOUD_LOG(3, "MQTTClient_setCallbacks ERROR");
    MQTTClient_destroy(&client);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(client_mutex);
    g_client = client;
  }
  set_publisher(client_publish);

  MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
  // One CONNECT per attempt: left to the library's default, a refused 3.1.1
  // login is sent again as 3.1 on a second connection.
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.keepAliveInterval = kKeepAlive_s;
  opts.cleansession = 1;
  opts.reliable = 1;
  opts.connectTimeout = static_cast<int>(std::max<uint64_t>(1, kConnectTimeout_s / clock.divisor()));
  opts.username = user;
  opts.password = nullptr;
  opts.binarypwd.len = static_cast<int>(password.size());
  opts.binarypwd.data = password.data();

  const int rereq_age = rereq_age_s();
  say("mqtt_addr_rereq_time:[%d]\n", rereq_age);
  CLOUD_LOG(6, "mqtt_addr_rereq_time:[%d]\n", rereq_age);

  int failures = 0;
  for (unsigned turn = 1;; ++turn) {
    if (check_net() == -1) {
      session_fatal_exit();
    }
    uint16_t unanswered = 0;
    {
      std::lock_guard<std::mutex> lock(timer_mutex);
      unanswered = timer_state.heart_unanswered;
    }
    if (net_switched != 0 || unanswered >= kHeartMisses) {
      net_switched = 0;
      if (mqtt_connected != 0) {
        disconnect_client();
      }
      mqtt_connected = 0;
      CLOUD_LOG(3, "%s", unanswered >= kHeartMisses ? "Heart Timeout,Disconnect from Mqtt"
                                                    : "Net Switch ,Disconnect from Mqtt");
      std::lock_guard<std::mutex> lock(timer_mutex);
      timer_state.heart_unanswered = 0;  // counted again on the next connection
    }
    if (mqtt_connected == 0) {
      if (MQTTClient_isConnected(client)) {
        disconnect_client();  // a login that did not complete starts over
      }
      log_in(param, client, opts, uri, failures);
    }
    if (turn % kAddrCheckTurns == 0 &&
        check_addr(param.hub_host, param.hub_port, param.sn, addr, port, 1, rereq_age) == 0) {
      mqtt_connected = 0;
      disconnect_client();
      break;
    }
    pause_spread_s(kTurnPause_s);
  }
  destroy_client();
}

}  // namespace kiv::cloud
