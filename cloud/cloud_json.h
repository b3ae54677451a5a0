// What the report builders and the command handlers share: owned cJSON
// trees, typed member reads that refuse wrong types, the id-plus-JSON
// payload of a record, and small files written in place of shell echoes.
#pragma once
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <string_view>

#include "frame.h"

namespace kiv::cloud {

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Unformatted text of a tree; "" when it cannot be printed.
std::string json_print(const cJSON* item);

// Member reads: true only when the member exists with the right type.
const cJSON* json_member(const cJSON* obj, const char* name);
bool json_text(const cJSON* obj, const char* name, std::string& out);
// A number within the int range (the fraction dropped).
bool json_int(const cJSON* obj, const char* name, int& out);
// A switch: such a number, or a boolean (0/1).
bool json_flag(const cJSON* obj, const char* name, int& out);

// The two id bytes of the reports the device starts itself.
inline constexpr char kReportId[2] = {'0', '1'};
inline constexpr char kZeroId[2] = {0, 0};

// topic + two id bytes + JSON text. false (and the log line of an answer
// that does not fit) when the payload would pass kPayloadMax or the topic
// its field.
bool fill_record(CloudRecord& rec, std::string_view topic, const char id[2], std::string_view json);
// The JSON text after a received record's two id bytes ("" when too short).
std::string record_json(const CloudRecord& rec);

// The segment `index` (0-based, after the leading '/') of a topic:
// "/a/SN/887766/d" has "a", "SN", "887766", "d".
std::string topic_segment(std::string_view topic, size_t index);

// Writes a whole file under the sandbox root, replacing what was there;
// false when it cannot be written.
bool write_sys_file(const char* sys_path, std::string_view content);
// First line of a file under the sandbox root, without its line end; false
// when the file cannot be read.
bool read_sys_first_line(const char* sys_path, std::string& line);

// Seconds since 1970.
long long now_s();

}  // namespace kiv::cloud
