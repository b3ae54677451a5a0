// kiv_cloud: the cloud agent. What every module of the agent shares: its log
// ident and log macro, its print helper and its clock.
//
// Everything but main.cpp forms the core library kiv_cloud_core, which the
// tests link, so that they run the code the daemon runs. The modules:
//
//   frame.h     process frame: signals, queues, the in-process record, publishing
//   params.h    start-up parameters, the reachability probe, report periods
//   packets.h   the hub and presence packets, byte for byte
//   hub.h       the hub address request, stored servers, the UDP presence
//   session.h   the connection cycle, its threads and the MQTT session
//   reports.h   outgoing reports, and the outcomes kept until published
//   commands.h  incoming commands and the command thread (a-handlers: commands_a.h)
//   transfer.h  remote upgrade and log upload
//   traffic.h   traffic accounting and the network samples
#pragma once
#include "kiv/clock.h"
#include "kiv/log.h"

namespace kiv::cloud {

inline constexpr const char* kIdent = "KIV_CLOUD_LOG";

}  // namespace kiv::cloud

// Every line of the agent: ident KIV_CLOUD_LOG, "[<function> @ <file> : <line>]: ".
#define CLOUD_LOG(prio, ...) KIV_LOG_FN(::kiv::cloud::kIdent, (prio), __VA_ARGS__)

namespace kiv::cloud {

// printf and flush: the daemon's standard output is read by people and tests
// while it runs.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The agent's clock: $KIV_CLOUD_TIME_DIVISOR (integer 1..100000, else 1)
// divides every built-in pause and period, so tests and demos need not wait
// minutes. Its pauses resume after a signal.
inline constinit kiv::ScaledClock clock{"KIV_CLOUD_TIME_DIVISOR"};

}  // namespace kiv::cloud
