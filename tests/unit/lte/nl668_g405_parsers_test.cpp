// NL668 and G405 response parsers, fed rows of module replies through the
// dispatcher (spaces removed the way the module link does).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "kiv/param.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// One table row: a raw module reply, the module_info keys it must leave with their expected
// values, and the net_type expected in the ModuleInfo.
struct Row {
  const char* reply;
  std::map<std::string, std::string> keys;
  int net_type;  // -1: not checked
};

class LteFamilyParsers : public ::testing::Test {
 protected:
  // Clears the shared module_info store so that values parsed in an earlier test cannot satisfy
  // this test's expectations.
  void SetUp() override { module_info_reset(); }
  // Blanks every key the row checks, strips spaces from a copy of the reply, dispatches the
  // stripped copy through the given table with the raw reply as the last argument, then compares
  // each key and, unless net_type is -1, mi.net_type.
  void check(const ResponseEntry* table, const Row& r) {
    ModuleInfo mi{};
    // No port is open, so the parsers act only on the text they are given.
    mi.fd = -1;
    for (const auto& kv : r.keys) {
      module_info_set(kv.first.c_str(), "");  // each row from a clean state
    }
    std::string work = r.reply;
    ::str_del_char(work.data(), ' ');
    // str_del_char shortens the C string in place by moving its terminator. The resize trims the
    // std::string to match, so size() and c_str() agree.
    work.resize(std::strlen(work.c_str()));
    dispatch_response(table, work.c_str(), &mi, r.reply);
    for (const auto& [k, v] : r.keys) {
      // The reply and the key are printed with a failure, which identifies the failing row.
      EXPECT_EQ(module_info_get(k.c_str()), v) << r.reply << " " << k;
    }
    if (r.net_type >= 0) {
      EXPECT_EQ(mi.net_type, r.net_type) << r.reply;
    }
  }
  kiv::test::Sandbox sb;
};

}  // namespace

// The ^SYSINFO rows take their mode from the fourth field: 3 gives "2G Mode"/1, 5 gives "3G
// Mode"/2, all zeros give "No Service"/0, and 9 gives net_type 3 with no name checked. Three
// fields leave the name empty and net_type at 0. In this table +CEREG sets cereg but leaves
// cell_lac empty, and ^HDRCSQ 150 gives a dbm of -66.
TEST_F(LteFamilyParsers, Nl668Replies) {
  const Row rows[] = {
      {"\r\n^SYSINFO: 2,3,0,9,1\r\n", {}, 3},
      {"\r\n^SYSINFO: 2,3,0,3,1\r\n", {{"ops_net_type", "2G Mode"}}, 1},
      {"\r\n^SYSINFO: 2,3,0,5,1\r\n", {{"ops_net_type", "3G Mode"}}, 2},
      {"\r\n^SYSINFO: 0,0,0,0,1\r\n", {{"ops_net_type", "No Service"}}, 0},
      {"\r\n^SYSINFO: 2,3,0\r\n", {{"ops_net_type", ""}}, 0},  // too few fields
      {"\r\n+PSRAT: FDD LTE\r\n", {{"ops_net_type", "FDD-LTE(4G)"}}, -1},
      {"\r\n+PSRAT: TDD LTE\r\n", {{"ops_net_type", "TDD-LTE(4G)"}}, -1},
      {"\r\n+PSRAT: WCDMA\r\n", {{"bmrat", "WCDMA"}}, -1},
      {"\r\n^HDRCSQ: 150\r\n", {{"csq", "150"}, {"dbm", "-66"}}, -1},
      {"\r\nFibocom\r\nModel: NL668-EAU-00\r\nRevision: 17000.1\r\n", {{"version", "17000.1"}}, -1},
      {"\r\n+ICCID: 89860117851014783481\r\n", {{"iccid", "89860117851014783481"}}, -1},
      {"\r\n+CEREG: 2,1,\"1A2B\",\"0C3D4E5\",7\r\n", {{"cereg", "Registered"}, {"cell_lac", ""}}, -1},
      {"\r\n+GTCCINFO:\r\nLTE service cell:\r\n1,4,460,01,DDF4,5F1EA15,1650,12,3,5,-96,-10\r\n\r\nOK\r\n",
       {{"imsi_mcc", "460"}, {"imsi_mnc", "01"}, {"cell_lac", "DDF4"}, {"cell_ci", "5F1EA15"}}, -1},
  };
  for (const Row& r : rows) {
    check(kNl668Responses, r);
  }
}

// With 17 in the fourth field, the seventh field picks the name: 10 gives FDD and 9 gives TDD.
// Five fields are enough and four are not. +CEREG fills cell_lac and cell_ci here, and +CGACT sets
// cgact only for context 1.
TEST_F(LteFamilyParsers, G405Replies) {
  const Row rows[] = {
      {"\r\n^SYSINFO: 2,3,0,17,1,,10\r\n", {{"ops_net_type", "FDD-LTE(4G)"}}, 3},
      {"\r\n^SYSINFO: 2,3,0,17,1,,9\r\n", {{"ops_net_type", "TDD-LTE(4G)"}}, 3},
      {"\r\n^SYSINFO: 2,3,0,5,1,,4\r\n", {{"ops_net_type", "3G Mode"}}, 2},
      {"\r\n^SYSINFO: 2,3,0,3,1\r\n", {{"ops_net_type", "2G Mode"}}, 1},
      {"\r\n^SYSINFO: 2,3,0,3\r\n", {{"ops_net_type", ""}}, 0},  // four fields: too few
      {"\r\n+CEREG: 2,1,\"1A2B\",\"0C3D4E5\",7\r\n",
       {{"cereg", "Registered"}, {"cell_lac", "1A2B"}, {"cell_ci", "0C3D4E5"}}, -1},
      {"\r\n+CREG: 2,8\r\n", {{"creg", "No Service"}}, -1},
      {"\r\n+CGACT: 1,1\r\n", {{"cgact", "1"}}, -1},
      {"\r\n+CGACT: 2,1\r\n", {{"cgact", ""}}, -1},  // another context
      {"\r\n+ZGACT: 1,1\r\n", {{"zgact", "1"}}, -1},
      {"\r\n+ZGMR: G405TFV1.0.0B05\r\n", {{"version", "G405TFV1.0.0B05"}}, -1},
      {"\r\n+ZICCID: 89860117851014783481\r\n", {{"iccid", "89860117851014783481"}}, -1},
  };
  for (const Row& r : rows) {
    check(kG405Responses, r);
  }
}
