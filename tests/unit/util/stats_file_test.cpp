// The counter files daemons publish under /tmp/kiv_stats: the text form, and
// a publisher that writes only what changed, at most once per interval.
#include "kiv/stats_file.h"

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

TEST(StatsFile, TextAndParseKeepOneFieldPerLine) {
  const kiv::StatsFields fields = {{"state", "online"}, {"note", "two\nlines"}, {"empty", ""}};
  const std::string text = kiv::stats_text(fields);
  EXPECT_EQ(text, "state=online\nnote=two lines\nempty=\n");
  const kiv::StatsFields back = kiv::parse_stats(text + "no equals sign\n=no key\nlast=1");
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[1], (std::pair<std::string, std::string>{"note", "two lines"}));
  EXPECT_EQ(back[3], (std::pair<std::string, std::string>{"last", "1"}));
}

TEST(StatsFile, PublisherWritesChangesAtMostOncePerInterval) {
  kiv::test::Sandbox sb;
  kiv::StatsPublisher p("unit");
  EXPECT_TRUE(kiv::read_stats("unit").empty());
  EXPECT_TRUE(p.publish({{"n", "1"}}, 3600000));
  EXPECT_EQ(sb.read("/tmp/kiv_stats/unit"), "n=1\n");
  EXPECT_FALSE(p.publish({{"n", "2"}}, 3600000));  // too soon: held back
  EXPECT_EQ(sb.read("/tmp/kiv_stats/unit"), "n=1\n");
  EXPECT_TRUE(p.publish({{"n", "2"}}, 0));
  EXPECT_FALSE(p.publish({{"n", "2"}}, 0));  // unchanged
  EXPECT_EQ(kiv::read_stats("unit"), (kiv::StatsFields{{"n", "2"}}));
  EXPECT_FALSE(sb.exists("/tmp/kiv_stats/unit.tmp"));
}

}  // namespace
