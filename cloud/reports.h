// Outgoing reports (reports.cpp, reports_position.cpp): the heart, the d and
// p reports and answers, the a-envelope and the transfer reports; and the
// outcomes kept until the worker has published them (outbox.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud.h"
#include "frame.h"

namespace kiv::cloud {

// ---- reports ----------------------------------------------------------------------------

// Heart: "/h/<sn>/u", two id bytes most significant first. 0, or -1 ("sent heart failed").
int cloud_pubmsg_h(const char* sn, uint16_t id);
// D report "dt", "n" or "alarmOto" on "/d/<sn>/u" with id "01". 0 or -1.
int cloud_pubmsg_d(const char* sn, const char* name);
// Position report ("pUp"): 0 sent or suppressed, 2 no usable source list, -1 publish failure.
int cloud_pubmsg_p(const char* sn, const char* name, int report_mode);
// The last position sent is forgotten ("echo  > /tmp/p_prev_msg"): the next
// report is never taken for a duplicate of it.
void reset_prev_position();
// Answer records built from a request record (its topic and two id bytes are
// the template); 0, or -1 when the text does not fit.
int cloud_mkmsg_d(const CloudRecord& req, CloudRecord& ans, const char* name);
int cloud_mkmsg_p(const CloudRecord& req, CloudRecord& ans, const char* name, int report_mode);
// The a-envelope; error < 0 leaves "e" out, an empty info leaves "i" out.
int cloud_mkmsg_a(const CloudRecord& req, CloudRecord& ans, const char* name, const char* data,
                  int error, const char* info);
// The answer topic of a request topic (last character "u"; the 6-digit field
// of the a-reports replaced by their fixed numbers).
std::string answer_topic(std::string_view request_topic, std::string_view name);
int topica_report_correct(char* buf, size_t size);
int topica_deal_Report(const char* name, char* buf, size_t size, int status, const char* des);
// Publishes (through the worker) an a-report ("upReport", "ulfReport") that
// answers `req`; 0 or -1.
int publish_a_report(const CloudRecord& req, const char* name, int status, const char* des);
// The same report as a transfer's outcome: kept in the outbox until the
// worker has published it after a correct exchange; 0, or -1 when it could
// not be built or not stored.
int keep_a_report(const CloudRecord& req, const char* name, int status, const char* des);
// After login: the "correct" report on "/a/<sn>/000001/u" and the upgrade
// outcome ("upReport" on "/a/<sn>/000000/u"), both with two zero id bytes,
// posted to the worker; 0 or -1.
int publish_correct_report(const char* sn);
int publish_upgrade_outcome(const char* sn, int status, const char* des);

// ---- reports kept until published (outbox.cpp) ------------------------------------------

// Outcomes that must reach the cloud wait here, in memory and in this file
// (written whole: temporary file, then rename), until a publish succeeds;
// the file outlives the process, so they survive its exits and restart.
inline constexpr const char* kOutboxFile = "/tmp/kiv_cloud_outbox";
inline constexpr size_t kOutboxMax = 32;  // beyond it the oldest is dropped, with a log line
// Keeps a ready record (topic, two id bytes and JSON). 0, or -1 when the
// file could not be written (the record is still held and published).
int outbox_keep(const CloudRecord& rec);
// The worker's part: publishes the kept records oldest first while
// publishes succeed, each removed once published. How many were published,
// or -1 when a publish failed (it and the rest stay).
int outbox_flush();
size_t outbox_pending();
// Forgets what is held; the next use reads the file again, as a new process does.
void outbox_reload();

}  // namespace kiv::cloud
