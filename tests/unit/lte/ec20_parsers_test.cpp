// EC20 response parsers, fed rows of captured module replies through the
// dispatcher (spaces removed the way the module link does).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <string>

#include "kiv/param.h"
#include "kiv/uci.h"
#include "lte.h"
#include "sandbox.h"

using namespace kiv::lte;

namespace {

// Here `mi.fd` is -1, so the parsers run without any module I/O and only update the record and the
// `module_info` store.
class LteEc20Parsers : public ::testing::Test {
 protected:
  void SetUp() override {
    mi = ModuleInfo{};
    mi.fd = -1;
    module_info_reset();
  }
  // Strips spaces the way the link does; it then passes the stripped text for matching and the raw
  // answer as the last argument.
  void feed(const std::string& answer) {
    std::string work = answer;
    ::str_del_char(work.data(), ' ');
    // str_del_char shortens the text in place, so the std::string length is trimmed back to the
    // new NUL.
    work.resize(std::strlen(work.c_str()));
    dispatch_response(kEc20Responses, work.c_str(), &mi, answer.c_str());
  }
  kiv::test::Sandbox sb;
  ModuleInfo mi{};
};

}  // namespace

// Each reply is fed on its own and its keys are checked. CSQ 20 gives -73 dBm (-113 + 2 × 20), 150
// gives -66 (150 - 216), and 99 stays 99. CGREG state 5 reads Roaming and also sets lac/ci, and
// CREG fills sid/bid.
TEST_F(LteEc20Parsers, CapturedRepliesWriteTheirKeys) {
  struct Row {
    const char* reply;
    std::map<std::string, std::string> keys;
  } rows[] = {
      {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", {{"csq", "20"}, {"dbm", "-73"}}},
      {"\r\n+CSQ: 99,99\r\n", {{"csq", "99"}, {"dbm", "99"}}},
      {"\r\n+CSQ: 150,99\r\n", {{"csq", "150"}, {"dbm", "-66"}}},
      {"\r\nRevision: EC25EFAR06A06M4G\r\n", {{"version", "EC25EFAR06A06M4G"}}},
      {"\r\n+CPIN: READY\r\n", {{"cpin", "READY"}}},
      {"\r\n+QCCID: 89860117851014783481\r\n", {{"iccid", "89860117851014783481"}}},
      {"\r\n+CNUM: \"\",\"+8613800000000\",145\r\n", {{"cnum", "+8613800000000"}}},
      {"\r\n+COPS: 0,0,\"CHN-UNICOM\",7\r\n", {{"ops_operate", "CHN-UNICOM"}}},
      {"\r\n+CGATT: 1\r\n", {{"cgatt", "1"}}},
      {"\r\n+CGREG: 2,1\r\n", {{"cgreg", "Registered"}}},
      {"\r\n+CGREG: 2,5,\"1A2B\",\"0C3D4E5\",7\r\n",
       {{"cgreg", "Roaming"}, {"cell_lac", "1A2B"}, {"cell_ci", "0C3D4E5"}}},
      {"\r\n+CREG: 2,1,\"00A1\",\"0000B2\",100\r\n",
       {{"creg", "Registered"}, {"cell_sid", "00A1"}, {"cell_bid", "0000B2"}}},
      {"\r\n+QNWINFO: \"FDD LTE\",\"46001\",\"LTE BAND 3\",1650\r\n", {{"ops_net_type", "LTE"}}},
      {"\r\n+QNWINFO: \"WCDMA\",\"46001\",\"WCDMA 2100\",10713\r\n", {{"ops_net_type", "3G Mode"}}},
      {"\r\n+QNWINFO: \"NR5G\",\"46001\",\"x\",1\r\n", {{"ops_net_type", "No Service"}}},
      {"\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,5F1EA15,12,1650,3,5,5,DE10,-87,-9,-59,"
       "14,39\r\n",
       {{"imsi_mcc", "460"}, {"imsi_mnc", "01"}, {"cell_ci", "5F1EA15"}, {"cell_lac", "DE10"}}},
      {"\r\n+QENG: \"servingcell\",\"NOCONN\",\"WCDMA\",460,01,A1B2,C3D4E,10713,1,2,3\r\n",
       {{"imsi_mcc", "460"}, {"imsi_mnc", "01"}, {"cell_lac", "A1B2"}, {"cell_ci", "C3D4E"}}},
      {"\r\n+CSCA: \"+8613800100500\",145\r\n", {{"csca", "+8613800100500"}}},
  };
  // Rows share one store, so a key set by an earlier row can be overwritten by a later one.
  for (const Row& r : rows) {
    feed(r.reply);
    for (const auto& [k, v] : r.keys) {
      EXPECT_EQ(module_info_get(k.c_str()), v) << r.reply << " key " << k;
    }
  }
}

// One multi-line answer sets several record fields. TDD LTE maps to `net_type` 3, and the mode
// name keeps its space-free form "TDDLTE".
TEST_F(LteEc20Parsers, RecordFieldsFollowTheAnswers) {
  feed("\r\n+CSQ: 20,99\r\n+CGREG: 2,1\r\n+CGATT: 1\r\n+CPIN: READY\r\n"
       "+QNWINFO: \"TDD LTE\",\"46000\",\"LTE BAND 40\",38950\r\n+COPS: 0,0,\"CMCC\",7\r\n");
  EXPECT_EQ(mi.csq, 20);
  EXPECT_EQ(mi.dbm, -73);
  EXPECT_EQ(mi.cgreg, 1);
  EXPECT_EQ(mi.cgatt, 1);
  EXPECT_STREQ(mi.cpin, "READY");
  EXPECT_EQ(mi.net_type, 3);
  EXPECT_STREQ(mi.net_mode_name, "TDDLTE");
  EXPECT_STREQ(mi.operator_name, "CMCC");
}

TEST_F(LteEc20Parsers, AnswersWithoutTheirFieldsChangeNothing) {
  // Good values go in first, so the checks below show that none of the malformed answers overwrote
  // them, and that keys they alone would set stay "".
  feed("\r\n+CSQ: 20,99\r\n+CGREG: 2,1\r\n+COPS: 0,0,\"CMCC\",7\r\n");
  const char* bad[] = {
      "\r\n+CSQ:\r\n",           "\r\n+CSQ: ,99\r\n",       "\r\n+CGREG: 2\r\n",
      "\r\n+CGREG: 2,11\r\n",    "\r\n+CGREG: 2,\r\n",      "\r\n+COPS: 0,0\r\n",
      "\r\n+CNUM: \"\"\r\n",     "\r\n+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",460,01,X\r\n",
      "\r\n+QENG: \"neighbourcell\",a,b,c,d,e,f,g\r\n",
      "\r\n+CGATT: x\r\n",       "\r\n+QNWINFO:\r\n",        "\r\n+CMTI: \"ME\"\r\n",
      "\r\n+CLCC: 1,1,0\r\n",    "\r\n+CPIN\r\n",
  };
  for (const char* b : bad) {
    feed(b);
  }
  EXPECT_EQ(module_info_get("csq"), "20");
  EXPECT_EQ(module_info_get("cgreg"), "Registered");
  EXPECT_EQ(module_info_get("ops_operate"), "CMCC");
  EXPECT_EQ(module_info_get("cnum"), "");
  EXPECT_EQ(module_info_get("cell_lac"), "");
  EXPECT_EQ(module_info_get("cgatt"), "");
  EXPECT_EQ(mi.csq, 20);
  EXPECT_EQ(mi.cgreg, 1);
}

// The reset clears status keys such as csq and iccid but keeps imei and cpin.
TEST_F(LteEc20Parsers, ResetClearsStatusButKeepsIdentity) {
  module_info_set("imei", "866123456789012");
  module_info_set("cpin", "READY");
  feed("\r\n+CSQ: 20,99\r\n+QCCID: 8986\r\n");
  module_info_reset();
  EXPECT_EQ(module_info_get("imei"), "866123456789012");
  EXPECT_EQ(module_info_get("cpin"), "READY");
  EXPECT_EQ(module_info_get("csq"), "");
  EXPECT_EQ(module_info_get("iccid"), "");
}

// The reset goes through the store: a missing package is created with its
// section, and the DTU's position keys, written by another process between
// the manager's writes, survive every reset.
TEST_F(LteEc20Parsers, ResetCreatesThePackageAndKeepsOtherWriters) {
  ::unlink(sb.path("/tmp/module_info").c_str());
  // With the file deleted, the reset has to recreate the package with its 'info' section.
  module_info_reset();
  EXPECT_NE(sb.read("/tmp/module_info").find("config module 'info'"), std::string::npos);
  module_info_set("csq", "20");

  std::atomic<bool> done{false};
  std::atomic<int> last{0};
  // A second UCI context commits `module_lng` 100 times while resets run; `last` keeps the last
  // value that committed.
  std::thread writer([&] {
    kiv::uci::Context ctx;
    ctx.confdir = "/tmp";
    for (int i = 1; i <= 100; ++i) {
      if (kiv::uci::set_commit(ctx, "module_info.info.module_lng", std::to_string(i)) == kiv::uci::UCI_OK) {
        last = i;
      }
    }
    done = true;
  });
  // Resets run for as long as the other writer writes (bounded by its 100).
  do {
    // The do-while runs at least one reset even if the writer has already finished.
    module_info_reset();
  } while (!done);
  writer.join();
  ASSERT_GT(last.load(), 0);
  // The other writer's last committed position survives the resets, while csq, set before them, is
  // cleared.
  EXPECT_EQ(module_info_get("module_lng"), std::to_string(last.load()));
  EXPECT_EQ(module_info_get("csq"), "");
}

// Unknown registration code 42 maps to NONE, and the G405 has its own name table. Technology
// lookup needs the whole name, so "FDD" alone finds only the NONE row.
TEST(LteEc20Tables, RegistrationAndTechnologyNames) {
  EXPECT_STREQ(reg_name_ec20(0), "Not Registered");
  EXPECT_STREQ(reg_name_ec20(7), "Roaming(SMS only)");
  EXPECT_STREQ(reg_name_ec20(42), "NONE");
  EXPECT_STREQ(reg_name_g405(9), "No Service");
  EXPECT_EQ(ec20_tech_lookup("GSM").type, 1);
  EXPECT_EQ(ec20_tech_lookup("HSPA+").type, 2);
  EXPECT_STREQ(ec20_tech_lookup("FDDLTE").ops_net_type, "LTE");
  EXPECT_STREQ(ec20_tech_lookup("FDD").name, "NONE");
}

TEST(LteEc20Tables, FirmwareLists) {
  EXPECT_TRUE(ec20_firmware_listed("EC25AFAR05A04M4G"));
  EXPECT_TRUE(ec20_firmware_listed("EG25GGBR07A08M2G_01.002.01.002"));
  EXPECT_FALSE(ec20_firmware_listed("EC25EFAR06A06M4G"));
  EXPECT_FALSE(ec20_firmware_listed("EC25AFAR99"));
  EXPECT_FALSE(ec20_firmware_listed(""));
  // The poll table ends with a row whose command is empty at index kEc20PollRows, and row 6 is the
  // serving-cell query.
  EXPECT_EQ(std::string(kEc20Poll[kEc20PollRows].command), "");
  EXPECT_EQ(std::string(kEc20Poll[6].command), "at+qeng=\"servingcell\"\r\n");
}
