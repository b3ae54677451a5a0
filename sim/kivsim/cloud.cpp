// The device's cloud settings pointed at the simulated cloud: once cloud_sim
// is up, the hub is 127.0.0.1 at the port it took, and a presence server
// remembered from an earlier run (whose port is gone) is forgotten so that
// kiv_cloud asks the hub again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/paths.h"
#include "kiv/uci.h"
#include "kivsim.h"

namespace kivsim {

void point_cloud_at_sim(const Env& env) {
  std::string ports;
  if (!kiv::read_file(env.root + "/tmp/sim/cloud/ports", ports)) {
    std::fprintf(stderr, "kivsim: cloud_sim wrote no ports, kiv_cloud keeps its hub\n");
    return;
  }
  const size_t at = ports.find("hub=");
  if (at == std::string::npos) {
    return;
  }
  const std::string hub_port = std::to_string(std::atoi(ports.c_str() + at + 4));
  kiv::uci::Context ctx;
  kiv::uci::set_commit_many(ctx, "kiv_cloud",
                            {{"server.div_srv_addr", "127.0.0.1"},
                             {"server.div_srv_port", hub_port},
                             {"server.udp_srv_addr", "0"},
                             {"server.udp_srv_port", "0"}});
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

}  // namespace kivsim
