// EC20 tables: response table, status-poll table, firmware lists, SMS set-up
// strings, and the parsers only this family's answers need.
#include <cstdio>
#include <cstring>
#include <string>

#include "../lte.h"

namespace kiv::lte {

// Pairs each answer prefix with its parser and ends at the {nullptr, nullptr} row; "+CMT:" and
// "^HCMT:" both go to parse_cmt.
const ResponseEntry kEc20Responses[] = {
    {"+CSQ:", parse_csq},       {"Revision:", parse_revision}, {"+CPIN:", parse_cpin},
    {"+QCCID:", parse_iccid},   {"+CNUM:", parse_cnum},        {"+CGREG:", parse_cgreg},
    {"+QNWINFO:", parse_ec20_qnwinfo}, {"+COPS:", parse_cops}, {"+CREG:", parse_creg},
    {"+QENG:", parse_ec20_qeng}, {"+CGATT:", parse_cgatt},     {"+CMT:", parse_cmt},
    {"+CMTI:", parse_cmti},     {"^HCMT:", parse_cmt},         {"+CMGR:", parse_cmgr},
    {"RING", parse_ring},       {"+CLCC", parse_clcc},         {"+CMGS", parse_cmgs},
    {"+CSCA", parse_csca},      {nullptr, nullptr},
};

// Each row is a status command and the prefix its answer should carry; the row of empty strings
// closes the table.
const PollRow kEc20Poll[] = {
    {"AT+QNWINFO\r\n", "+QNWINFO"},
    {"AT+CSQ\r\n", "+CSQ"},
    {"AT+COPS?\r\n", "+COPS"},
    {"AT+CREG?\r\n", "+CREG"},
    {"AT+CGREG?\r\n", "+CGREG"},
    {"AT+CPIN?\r", "+CPIN"},
    {"at+qeng=\"servingcell\"\r\n", "+QENG"},
    {"AT+CGATT?\r\n", "+CGATT"},
    {"", ""},
};
// Counts the command rows of kEc20Poll without the closing empty row: eight.
const size_t kEc20PollRows = 8;

// Each list ends with an empty string that std::size counts. ec20_firmware_listed only searches
// for a non-empty revision, so that row never matches.
const char* const kEc25aFirmware[] = {
    "EC25AFAR75A08M4G01.001.01.0",        "EC25AFAR75A08M4G_02.001.01.002",
    "EC25AFAR75A07M4G_01.001.01.001",     "EC25AFAR75A03M4G",
    "EC25AFAR05A07M4G_MSI_01.001.01.001", "EC25AFAR05A07M4G_01.001.01.001",
    "EC25AGBR05A06M4G_01.001.01.001",     "EC25AFAR05A06M4G_01.002.01.002",
    "EC25AFAR05A06M4G_01.001.01.001",     "EC25AGBR05A05M4G",
    "EC25AFAR05A05M4G",                   "EC25AFAR05A04M4G",
    "EC25AFAR05A04M4G_20.002.20.002",     "",
};
const char* const kEg25gFirmware[] = {
    "EG25GGBR07A08M2G_01.001.01.001", "EG25GGBR07A08M2G_01.002.01.002",
    "EG25GGBR07A08M2G_01.003.01.003", "EG25GGBR07A07M2G01.001.01.0",
    "EG25GGBR07A07M2G01.001.01.0",    "EG25GGBR07A07M2G_01.002.01.002",
    "EG25GGBR07A07M2G_01.003.01.003", "EG25GGCR07A02M1G_01.001.01.001",
    "",
};

// The three SMS tables are indexed together by sms_type 0..2. Rows 0 and 2 send the same CSMP and
// QCSMP lines and differ only in the charset.
const char* const kEc20SmsCharset[3] = {"AT+CSCS=\"GSM\"\r\n", "AT+CSCS=\"UCS2\"\r\n",
                                        "AT+CSCS=\"IRA\"\r\n"};
const char* const kEc20SmsParams[3] = {"AT+CSMP=17,167,0,0\r\n", "AT+CSMP=49,167,0,8\r\n",
                                       "AT+CSMP=17,167,0,0\r\n"};
const char* const kEc20QcSmsParams[3] = {"AT+QCSMP=0,0,1,0,0\r\n", "AT+QCSMP=0,0,6,0,0\r\n",
                                         "AT+QCSMP=0,0,1,0,0\r\n"};

bool ec20_firmware_listed(std::string_view revision) {
  const char* const* list = nullptr;
  int rows = 0;
  if (revision.find("EG25G") != std::string_view::npos) {
    list = kEg25gFirmware;
    rows = static_cast<int>(std::size(kEg25gFirmware));
  } else if (revision.find("EC25A") != std::string_view::npos) {
    list = kEc25aFirmware;
    rows = static_cast<int>(std::size(kEc25aFirmware));
  }
  std::printf("i:%d  vertable_num：%d\n", 0, rows);
  if (list == nullptr || revision.empty()) {
    return false;
  }
  for (int i = 0; i < rows; ++i) {
    if (std::string_view(list[i]).find(revision) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Field 1 names the technology; the row ec20_tech_lookup returns gives net_type, the mode name
// kept in mi and the "ops_net_type" store value. A missing or empty field leaves mi unchanged.
void parse_ec20_qnwinfo(ModuleInfo* mi, std::string_view line, std::string_view) {
  char f[32];
  if (mi == nullptr || count_fields(line) < 1 || get_field(1, line, f, sizeof(f)) != 0 || f[0] == '\0') {
    return;
  }
  const TechRow& row = ec20_tech_lookup(f);
  mi->net_type = row.type;
  copy_text(mi->net_mode_name, row.name);
  module_info_set("ops_net_type", row.ops_net_type);
  std::printf("mode type %d , %s\n", mi->net_type, mi->net_mode_name);
}

void parse_ec20_qeng(ModuleInfo* mi, std::string_view line, std::string_view) {
  // Shared by all calls, it counts only answers that pass the servingcell and field-count checks.
  // The whole line is logged for the 1st, 32nd, 63rd such answer and so on.
  static unsigned accepted = 0;
  int n = count_fields(line);
  if (mi == nullptr || n < 7) {
    return;
  }
  char f1[32];
  get_field(1, line, f1, sizeof(f1));
  if (std::strcmp(f1, "servingcell") != 0) {
    std::printf("not is servingcell\n");
    LTE_LOG(6, "not is servingcell\n");
    return;
  }
  char tech[16], mcc[16], mnc[16], cell[30], area[30];
  get_field(3, line, tech, sizeof(tech));
  bool lte = std::strcmp(tech, "LTE") == 0;
  // LTE answers carry the area code in field 13, so they need thirteen fields; other technologies
  // need only the seven checked above.
  if (lte && n < 13) {
    return;
  }
  if (accepted++ % 31 == 0) {
    std::string whole(line.substr(0, line.find('\r')));
    LTE_LOG(6, "%s\n", whole.c_str());
  }
  // Field order differs by technology. LTE has mcc, mnc and cell at 5 to 7 and area at 13; others
  // have mcc and mnc at 4 and 5, then area before cell at 6 and 7.
  if (lte) {
    get_field(5, line, mcc, sizeof(mcc));
    get_field(6, line, mnc, sizeof(mnc));
    get_field(7, line, cell, sizeof(cell));
    get_field(13, line, area, sizeof(area));
  } else {
    get_field(4, line, mcc, sizeof(mcc));
    get_field(5, line, mnc, sizeof(mnc));
    get_field(6, line, area, sizeof(area));
    get_field(7, line, cell, sizeof(cell));
  }
  module_info_set("imsi_mcc", mcc);
  module_info_set("imsi_mnc", mnc);
  module_info_set("cell_lac", area);
  module_info_set("cell_ci", cell);
  copy_text(mi->cell_lac, area);
  copy_text(mi->cell_ci, cell);
}

}  // namespace kiv::lte
