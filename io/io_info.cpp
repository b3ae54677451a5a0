// The status package io_info under /tmp (section info): the level and the
// pulse count of each input, written through the native configuration store.
#include "kiv/status_package.h"
#include "kiv_io.h"

namespace kiv::io {
namespace {

constexpr const char* kPackage = "io_info";
constexpr const char* kSection = "info";

}  // namespace

const char* level_text(int level) { return level == 1 ? "High" : "Low"; }

void io_info_init() {
  kiv::uci::Context ctx = kiv::status_context();
  kiv::uci::Package pkg;
  if (kiv::uci::load(ctx, kPackage, pkg) != kiv::uci::UCI_OK) {
    // Missing or unreadable: start over with the empty section.
    kiv::uci::Package fresh;
    fresh.name = kPackage;
    kiv::uci::Section info;
    info.type = kSection;
    info.name = kSection;
    fresh.sections.push_back(info);
    if (kiv::uci::write_package(ctx, fresh) != kiv::uci::UCI_OK) {
      IO_LOG(3, "create %s fail", kPackage);
    }
    return;
  }
  // The section itself is (re)created, the values emptied until read.
  io_info_publish({{"", kSection},
                   {"di_status0", ""},
                   {"di_counter0", ""},
                   {"di_status1", ""},
                   {"di_counter1", ""}});
}

void io_info_publish(const StatusUpdates& updates) {
  if (updates.empty()) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  values.reserve(updates.size());
  for (const auto& [option, value] : updates) {
    values.emplace_back(option.empty() ? std::string(kSection) : std::string(kSection) + "." + option,
                        value);
  }
  kiv::uci::Error rc = kiv::status_set_many(kPackage, values);
  if (rc != kiv::uci::UCI_OK) {
    IO_LOG(3, "write %s fail: %s", kPackage, kiv::uci::error_text(rc));
  }
}

}  // namespace kiv::io
