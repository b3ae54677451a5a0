// NL668 tables: response table, status-poll table, SMS set-up strings, and
// the parsers only this family's answers need.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../lte.h"

namespace kiv::lte {

// Registration, system info, model, RAT, cell info and RING answers go to the nl668 parsers; the
// rest use the shared ones. "+CMT:", "^HCMT:" and "$QCMT:" all go to parse_cmt.
const ResponseEntry kNl668Responses[] = {
    {"+CSQ:", parse_csq},         {"Revision:", parse_revision},   {"Model:", parse_nl668_model},
    {"+CPIN:", parse_cpin},       {"+ICCID:", parse_iccid},        {"+CNUM:", parse_cnum},
    {"+CGREG:", parse_nl668_cgreg}, {"^SYSINFO:", parse_nl668_sysinfo}, {"+COPS:", parse_cops},
    {"+CREG:", parse_nl668_creg}, {"+CEREG:", parse_nl668_cereg},  {"^HDRCSQ:", parse_hdrcsq},
    {"+CGATT:", parse_cgatt},     {"+PSRAT:", parse_nl668_psrat},  {"+CMT:", parse_cmt},
    {"+CMTI:", parse_cmti},       {"^HCMT:", parse_cmt},           {"+CMGR:", parse_cmgr},
    {"$QCMT:", parse_cmt},        {"RING", parse_ring_nl668},      {"+CLCC", parse_clcc},
    {"+GTCCINFO", parse_nl668_gtccinfo}, {"+CMGS", parse_cmgs},    {"+CSCA", parse_csca},
    {nullptr, nullptr},
};

// Each row is a status command and its answer prefix, closed by a row of empty strings.
const PollRow kNl668Poll[] = {
    {"AT^SYSINFO\r\n", "^SYSINFO"},     {"AT+CSQ\r\n", "+CSQ"},     {"AT+COPS?\r\n", "+COPS"},
    {"AT+CREG?\r\n", "+CREG"},          {"AT+CGREG?\r\n", "+CGREG"}, {"AT+CEREG?\r\n", "+CEREG"},
    {"AT+CPIN?\r", "+CPIN"},            {"AT+PSRAT\r\n", "+PSRAT"}, {"AT+GTCCINFO?\r\n", "+GTCCINFO"},
    {"AT+CGATT?\r\n", "+CGATT"},        {"", ""},
};
// The ten command rows of kNl668Poll, without the closing row.
const size_t kNl668PollRows = 10;

// Indexed by the 0 or 1 that nl668_get_cpin derives from sms_type.
const char* const kNl668SmsCharset[2] = {"AT+CSCS=\"GSM\"\r\n", "AT+CSCS=\"UCS2\"\r\n"};
const char* const kNl668SmsParams[2] = {"AT+CSMP=17,167,0,0\r\n", "AT+CSMP=49,167,0,8\r\n"};

void parse_nl668_model(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[64];
  if (mi == nullptr || count_fields(line) < 1 || get_field(1, line, f, sizeof f) != 0 || f[0] == '\0') {
    return;
  }
  LTE_LOG(6, "model %s\n", f);
  // Model text holding "EAU" or "eau" is stored as "EAU", and any other as "CN"; gtrat_value picks
  // its last fallback from this.
  copy_text(mi->model, std::strstr(f, "EAU") != nullptr || std::strstr(f, "eau") != nullptr ? "EAU" : "CN");
}

void parse_nl668_sysinfo(ModuleInfo* mi, std::string_view line, std::string_view) {
  if (mi == nullptr || count_fields(line) < 4) {
    return;
  }
  // Field 3 is not read. Fields 1, 2 and 4 must all be non-empty, or mi keeps its old values.
  char f1[16], f2[16], f4[16];
  get_field(1, line, f1, sizeof f1);
  get_field(2, line, f2, sizeof f2);
  get_field(4, line, f4, sizeof f4);
  if (f1[0] == '\0' || f2[0] == '\0' || f4[0] == '\0') {
    return;
  }
  mi->srv_status = std::atoi(f1);
  mi->srv_domain = std::atoi(f2);
  const int mode = std::atoi(f4);
  // Modes 1 to 3 give net_type 1, 9 and 10 give 3, the rest of 4 to 12 give 2, and anything else
  // gives 0. The 9 and 10 test must come before the 4 to 12 range, or those modes would be taken
  // as 3G.
  if (mode >= 1 && mode <= 3) {
    mi->net_type = 1;
    module_info_set("ops_net_type", "2G Mode");
  } else if (mode == 9 || mode == 10) {
    mi->net_type = 3;  // the LTE name comes with "+PSRAT:"
  } else if (mode >= 4 && mode <= 12) {
    mi->net_type = 2;
    module_info_set("ops_net_type", "3G Mode");
  } else {
    mi->net_type = 0;
    module_info_set("ops_net_type", "No Service");
  }
  // Names exist only for modes 0 to 10, so 11 and 12 set 3G with an empty name. A mode of 9 gives
  // net_type 3 and kNl668SysModeNames[9], while "ops_net_type" keeps its previous value.
  copy_text(mi->net_mode_name, mode >= 0 && mode <= 10 ? kNl668SysModeNames[mode] : "");
}

void parse_nl668_psrat(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[20];
  if (mi == nullptr || count_fields(line) < 1 || get_field(1, line, f, sizeof f) != 0 || f[0] == '\0') {
    return;
  }
  // TDD, FDD and SRLTE set the 4G store value; any other RAT text goes to "bmrat" instead.
  // mi->psrat takes the text in every accepted case.
  if (std::strstr(f, "TDD") != nullptr) {
    module_info_set("ops_net_type", "TDD-LTE(4G)");
  } else if (std::strstr(f, "FDD") != nullptr) {
    module_info_set("ops_net_type", "FDD-LTE(4G)");
  } else if (std::strstr(f, "SRLTE") != nullptr) {
    module_info_set("ops_net_type", "SR-LTE(4G)");
  } else {
    module_info_set("bmrat", f);
  }
  copy_text(mi->psrat, f);
}

void parse_nl668_gtccinfo(ModuleInfo* mi, std::string_view, std::string_view rest) {
  // Shared by all calls, it counts answers that pass the eleven-field check and logs the cell line
  // for the 1st, 32nd, 63rd and so on.
  static unsigned answers = 0;
  if (mi == nullptr) {
    return;
  }
  size_t at = rest.find("servicecell");
  if (at == std::string_view::npos) {
    return;
  }
  size_t colon = rest.find(':', at);
  if (colon == std::string_view::npos) {
    return;
  }
  // The cell's fields follow on the next line.
  std::string_view r = rest.substr(colon + 1);
  size_t start = r.find_first_not_of("\r\n");
  if (start == std::string_view::npos) {
    return;
  }
  r = r.substr(start);
  r = r.substr(0, r.find_first_of("\r\n"));
  // The cell line gets a leading ':' before it is split, and a line with fewer than eleven fields
  // is ignored.
  std::string fields = ":" + std::string(r);
  if (count_fields(fields) < 11) {
    return;
  }
  if (answers++ % 31 == 0) {
    LTE_LOG(6, "%s\n", fields.c_str() + 1);
  }
  char tech[8], mcc[16], mnc[16], area[30], cell[30];
  get_field(2, fields, tech, sizeof tech);
  // For technology "7" or "8", area and cell come from fields 10 and 11 and no mcc or mnc is
  // stored. Other values take mcc, mnc, area and cell from fields 3 to 6.
  if (std::strcmp(tech, "7") == 0 || std::strcmp(tech, "8") == 0) {
    get_field(10, fields, area, sizeof area);
    get_field(11, fields, cell, sizeof cell);
  } else {
    get_field(3, fields, mcc, sizeof mcc);
    get_field(4, fields, mnc, sizeof mnc);
    get_field(5, fields, area, sizeof area);
    get_field(6, fields, cell, sizeof cell);
    module_info_set("imsi_mcc", mcc);
    module_info_set("imsi_mnc", mnc);
  }
  module_info_set("cell_lac", area);
  module_info_set("cell_ci", cell);
  copy_text(mi->cell_lac, area);
  copy_text(mi->cell_ci, cell);
}

}  // namespace kiv::lte
