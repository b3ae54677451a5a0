// G405 tables: response table, status-poll table and the parsers only this
// module's answers need.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../lte.h"

namespace kiv::lte {

// Looked up by line prefix; a null prefix ends the table. "+CREG:", "+CGREG:" and "+CEREG:" share
// one parser, which tells them apart by how the line starts, and "^HCMT:" is read by the same
// parser as "+CMT:".
const ResponseEntry kG405Responses[] = {
    {"+CSQ:", parse_csq},         {"+ZGMR:", parse_revision},     {"+CPIN:", parse_cpin},
    {"+ZICCID:", parse_iccid},    {"+CNUM:", parse_cnum},         {"+CREG:", parse_g405_reg},
    {"+CGREG:", parse_g405_reg},  {"+CEREG:", parse_g405_reg},    {"^SYSINFO:", parse_g405_sysinfo},
    {"+COPS:", parse_cops},       {"+CGATT:", parse_cgatt},       {"+CGACT:", parse_g405_cgact},
    {"+ZGACT:", parse_g405_zgact}, {"+CMT:", parse_cmt},          {"+CMTI:", parse_cmti},
    {"^HCMT:", parse_cmt},        {"+CMGR:", parse_cmgr},         {"RING", parse_ring},
    {"+CLCC", parse_clcc},        {"+CMGS", parse_cmgs},          {"+CSCA", parse_csca},
    {nullptr, nullptr},
};

// The status poll walks these rows in order, one row per call. Each command's answer is matched by
// the prefix beside it, and the empty row ends the table.
const PollRow kG405Poll[] = {
    {"AT^SYSINFO\r\n", "^SYSINFO"}, {"AT+CSQ\r\n", "+CSQ"},     {"AT+COPS?\r\n", "+COPS"},
    {"AT+CREG?\r\n", "+CREG"},      {"AT+CEREG?\r\n", "+CEREG"}, {"AT+CGREG?\r\n", "+CGREG"},
    {"AT+CPIN?\r", "+CPIN"},        {"AT+CGATT?\r\n", "+CGATT"}, {"AT+CGACT?\r\n", "+CGACT"},
    {"AT+ZGACT?\r\n", "+ZGACT"},    {"", ""},
};
// The number of rows before the empty end row; it must change whenever a row is added to or
// removed from kG405Poll.
const size_t kG405PollRows = 10;

void parse_g405_reg(ModuleInfo* mi, std::string_view line, std::string_view) {
  if (mi == nullptr || count_fields(line) < 2) {
    return;
  }
  char stat[8];
  // The status field must be exactly one decimal digit. A failed read, an empty field or a
  // two-digit value leaves the record and the package unchanged.
  if (get_field(2, line, stat, sizeof stat) != 0 || std::strlen(stat) != 1 || stat[0] < '0' || stat[0] > '9') {
    return;
  }
  // Caps the status at 6, the upper end of reg_name_g405's range: '8' stores 6.
  int status = std::min(stat[0] - '0', 6);
  const char* key = "creg";
  int32_t* dst = &mi->creg;
  // rfind at position 0 is a starts-with test. Lines that start with neither "+CGREG" nor "+CEREG"
  // are stored as creg.
  if (line.rfind("+CGREG", 0) == 0) {
    key = "cgreg";
    dst = &mi->cgreg;
  } else if (line.rfind("+CEREG", 0) == 0) {
    key = "cereg";
    dst = &mi->cereg;
  }
  *dst = status;
  module_info_set(key, reg_name_g405(status));
  // The area and cell ids are taken only when the answer has at least four fields. They go both to
  // the package and to the record.
  if (count_fields(line) >= 4) {
    char area[30], cell[30];
    get_field(3, line, area, sizeof area);
    get_field(4, line, cell, sizeof cell);
    module_info_set("cell_lac", area);
    module_info_set("cell_ci", cell);
    copy_text(mi->cell_lac, area);
    copy_text(mi->cell_ci, cell);
  }
}

// Field 4 picks the access mode: 3 gives 2G, 5 or 15 gives 3G, and 17 gives net_type 3. Any other
// value leaves net_type 0 and "No Service".
void parse_g405_sysinfo(ModuleInfo* mi, std::string_view line, std::string_view) {
  const int n = count_fields(line);
  if (mi == nullptr || n < 5) {
    return;
  }
  char f1[16], f4[16];
  get_field(1, line, f1, sizeof f1);
  get_field(4, line, f4, sizeof f4);
  if (f1[0] == '\0' || f4[0] == '\0') {
    return;
  }
  mi->srv_status = std::atoi(f1);
  const int mode = std::atoi(f4);
  const char* ops = "No Service";
  mi->net_type = 0;
  if (mode == 3) {
    mi->net_type = 1;
    ops = "2G Mode";
  } else if (mode == 5 || mode == 15) {
    mi->net_type = 2;
    ops = "3G Mode";
  } else if (mode == 17) {
    mi->net_type = 3;
  }
  const char* name = ops;
  if (n >= 7) {
    char f7[16];
    get_field(7, line, f7, sizeof f7);
    int sub = std::atoi(f7);
    // A sub-mode outside 0..11, or text that atoi reads as 0, selects entry 0.
    name = kG405SubModeNames[sub >= 0 && sub < 12 ? sub : 0];
  }
  copy_text(mi->net_mode_name, name);
  // For net_type 3, ops_net_type is written only when field 7 supplied a sub-mode name. An answer
  // with only five or six fields leaves the key as it was.
  if (mi->net_type != 3) {
    module_info_set("ops_net_type", ops);
  } else if (n >= 7) {
    module_info_set("ops_net_type", name);
  }
}

void parse_g405_cgact(ModuleInfo* mi, std::string_view line, std::string_view) {
  if (mi == nullptr || count_fields(line) < 2) {
    return;
  }
  char cid[8], state[8];
  get_field(1, line, cid, sizeof cid);
  get_field(2, line, state, sizeof state);
  // Only context 1 is recorded; answers for other context ids are ignored.
  if (std::strcmp(cid, "1") != 0 || state[0] == '\0') {
    return;
  }
  mi->cgact = std::atoi(state);
  module_info_set("cgact", state);
}

// Unlike parse_g405_cgact, the context id is not checked: any line's second field is stored.
void parse_g405_zgact(ModuleInfo* mi, std::string_view line, std::string_view) {
  char state[8];
  if (mi == nullptr || count_fields(line) < 2 || get_field(2, line, state, sizeof state) != 0 ||
      state[0] == '\0') {
    return;
  }
  mi->zgact = std::atoi(state);
  module_info_set("zgact", state);
}

}  // namespace kiv::lte
