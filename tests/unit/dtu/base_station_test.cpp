// The base-station record: "lac,ci", the CDMA fallback, NUL padding.
#include <gtest/gtest.h>

#include <string>

#include "base_station.h"
#include "sandbox.h"

namespace {

using namespace kiv::dtu;

// Returns every byte of the fixed-size record, so comparisons check the NUL padding as well as the
// text.
std::string record_of(const char* lac, const char* ci, const char* sid, const char* bid) {
  char r[kBaseStationRecordSize];
  base_station_record(lac, ci, sid, bid, r);
  return std::string(r, sizeof r);
}

// Pads the expected text with NULs up to the full record size.
std::string padded(const std::string& s) { return s + std::string(kBaseStationRecordSize - s.size(), '\0'); }

TEST(BaseStationRecord, Forms) {
  EXPECT_EQ(record_of("DDF4", "5F1EA15", "", ""), padded("DDF4,5F1EA15"));
  EXPECT_EQ(record_of("", "", "13824", "4321"), padded("13824,4321"));
  // Once LAC is present, the CDMA sid and bid are ignored even though CI is empty, giving "DDF4,".
  EXPECT_EQ(record_of("DDF4", "", "13824", "4321"), padded("DDF4,"));  // one of LAC/CI is enough
  EXPECT_EQ(record_of("", "", "", ""), padded(","));
  // Each part is cut to nine characters: "1234567890AB" keeps "123456789".
  EXPECT_EQ(record_of("1234567890AB", "ABCDEFGHIJKL", "", ""), padded("123456789,ABCDEFGHI"));
}

TEST(BaseStationRecord, ReadFromModuleInfo) {
  kiv::test::Sandbox sb;
  sb.write("/tmp/module_info",
           "\nconfig module 'info'\n\toption cell_lac ''\n\toption cell_sid '13824'\n\toption cell_bid '4321'\n");
  char r[kBaseStationRecordSize];
  // Reads /tmp/module_info. An empty cell_lac with no cell_ci falls back to sid,bid. The second
  // file has LAC and CI, so they win over sid.
  base_station_read_record(r);
  EXPECT_EQ(std::string(r, sizeof r), padded("13824,4321"));
  sb.write("/tmp/module_info", "\nconfig module 'info'\n\toption cell_lac 'DDF4'\n\toption cell_ci '5F1EA15'\n"
                               "\toption cell_sid '13824'\n");
  base_station_read_record(r);
  EXPECT_EQ(std::string(r, sizeof r), padded("DDF4,5F1EA15"));
}

}  // namespace
