// The device's cloud settings pointed at the simulated cloud: once cloud_sim
// is up, the hub is 127.0.0.1 at the port it took, and a presence server or
// broker remembered from an earlier run (whose port is gone) is forgotten so
// that kiv_cloud asks the hub again. The broker is a Mosquitto of the
// sandbox's own, which cloud_sim names and joins as the cloud. The ports
// cloud_sim took at its first start are kept for the supervisor's life: a
// restarted cloud_sim binds the same ones, so the device's settings and a
// presence session in progress stay valid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/paths.h"
#include "kiv/time.h"
#include "kiv/uci.h"
#include "kivsim.h"

namespace kivsim {
namespace {

std::string broker_dir(const Env& env) { return sim_dir(env) + "/mosquitto"; }
std::string cloud_ports_file(const Env& env) { return sim_dir(env) + "/cloud/ports"; }
std::string kept_cloud_ports_file(const Env& env) { return sim_dir(env) + "/cloud/ports.kept"; }

// The port of key in a "key=port" per line text, 0 when absent.
int port_of(const std::string& text, const std::string& key) {
  const std::string tag = key + "=";
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return std::atoi(text.c_str() + at + tag.size());
  }
  return 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool prepare_broker(const Env& env) {
  const std::string dir = broker_dir(env);
  const int port = free_port();
  if (port == 0 || kiv::make_dirs(dir) != 0) return false;
  std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n" +
                     "allow_anonymous true\npersistence false\n"
                     "log_dest file " + dir + "/mosquitto.log\nlog_type all\nconnection_messages true\n";
  // Started by root it would switch to its own user and lose its log file.
  if (::geteuid() == 0) conf += "user root\n";
  return write_file(dir + "/mosquitto.conf", conf) && write_file(dir + "/port", std::to_string(port) + "\n");
}

int broker_port(const Env& env) {
  std::string text;
  return kiv::read_file(broker_dir(env) + "/port", text) ? std::atoi(text.c_str()) : 0;
}

bool wait_broker(const Env& env) {
  const int port = broker_port(env);
  for (int i = 0; port > 0 && i < 250; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    kiv::sleep_ms(20);
  }
  return false;
}

void forget_cloud_ports(const Env& env) {
  ::unlink(kept_cloud_ports_file(env).c_str());
  ::unlink(cloud_ports_file(env).c_str());  // an earlier run's must not count as this one's
}

std::vector<std::string> program_args(const Env& env, const char* name) {
  const std::string n = name;
  if (n == kBrokerName) return {"-c", broker_dir(env) + "/mosquitto.conf"};
  std::vector<std::string> args;
  if (n == "cloud_sim") {
    if (broker_port(env) > 0) {
      args = {"--broker", "127.0.0.1:" + std::to_string(broker_port(env))};
    }
    std::string kept;
    if (kiv::read_file(kept_cloud_ports_file(env), kept)) {
      for (const char* key : {"hub", "presence", "tunnel", "http"}) {
        if (const int port = port_of(kept, key); port > 0) {
          args.insert(args.end(), {std::string("--") + key + "-port", std::to_string(port)});
        }
      }
    }
  }
  return args;
}

int cloud_sim_port(const Env& env, const char* key) {
  std::string ports;
  return kiv::read_file(cloud_ports_file(env), ports) ? port_of(ports, key) : 0;
}

void point_cloud_at_hub(const Env& env, int hub) {
  const std::string hub_port = std::to_string(hub);
  kiv::uci::Context ctx;
  kiv::uci::set_commit_many(ctx, "kiv_cloud",
                            {{"server.div_srv_addr", "127.0.0.1"},
                             {"server.div_srv_port", hub_port},
                             {"server.udp_srv_addr", "0"},
                             {"server.udp_srv_port", "0"},
                             {"server.mqtt_srv_addr", "0"},
                             {"server.mqtt_srv_port", "0"}});
  // The connection hook of the MQTT session: the stand-in reports a normal
  // connection.
  const std::string hook = env.root + "/sbin/kiv_cloud_conn_deal.sh";
  if (::access(hook.c_str(), F_OK) != 0 && kiv::make_dirs(env.root + "/sbin") == 0 &&
      write_file(hook, "#!/bin/sh\n# stand-in of the platform's connection hook\necho normal\n")) {
    ::chmod(hook.c_str(), 0755);
  }
  // The cloud agent probes public name servers before every session: on the
  // simulated device the first of them answers.
  const std::string ping = sim_dir(env) + "/ping";
  std::string text;
  if (!kiv::read_file(ping, text)) {
    if (std::FILE* f = std::fopen(ping.c_str(), "w")) {
      std::fputs("114.114.114.114\n", f);
      std::fclose(f);
    }
  }
}

void point_cloud_at_sim(const Env& env) {
  std::string ports;
  if (!kiv::read_file(cloud_ports_file(env), ports)) {
    std::fprintf(stderr, "kivsim: cloud_sim wrote no ports, kiv_cloud keeps its hub\n");
    return;
  }
  const int hub = port_of(ports, "hub");
  if (hub <= 0) {
    return;
  }
  if (!write_file(kept_cloud_ports_file(env), ports)) {
    std::fprintf(stderr, "kivsim: cannot keep cloud_sim's ports, a restart takes new ones\n");
  }
  point_cloud_at_hub(env, hub);
}

}  // namespace kivsim
