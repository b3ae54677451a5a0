// The status packages: configuration-store packages in /tmp (module_info,
// kiv_info, io_info, user_led, ...) in which the daemons publish what they
// know of the device. /tmp is RAM, so they start afresh at every boot. Reads
// and writes go through the configuration store like any option, with its
// lock and atomic commit.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/uci.h"

namespace kiv {

inline constexpr const char* kStatusDir = "/tmp";

// The device path of a status package's file: "/tmp/<package>".
std::string status_package_path(std::string_view package);

// A store context on the status directory (changes kept in the usual save
// directory).
uci::Context status_context();

// The value of "package.section.option" as stored; false when unset or the
// package is missing (value is then "").
bool status_get(std::string_view path, std::string& value);
// The same, "" when unset.
std::string status_value(std::string_view path);
// Only its first line: what a shell reading the value into a variable sees.
std::string status_first_line(std::string_view path);

// Sets (an empty value deletes) and commits at once.
uci::Error status_set(std::string_view path, std::string_view value);
uci::Error status_set_many(std::string_view package,
                           const std::vector<std::pair<std::string, std::string>>& section_option_values);

}  // namespace kiv
