#include "sessions/tracker.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

using nlohmann::json;

// Live sessions as the listing gives them, from their JSON form.
std::vector<registry::LocalSession> live_of(const json& list) {
  std::vector<registry::LocalSession> out;
  for (const auto& s : list) out.push_back(*record::from_json<registry::LocalSession>(s));
  return out;
}

json entry(const char* id, json seen, json name = "n") {
  return {{"cwd", "/w"}, {"id", id}, {"name", name}, {"seen", seen}};
}

TEST(Tracker, RememberStampsLiveSessionsAndKeepsTheGoneForUnderAMinute) {
  tracker::Running map;
  const auto live = live_of(json::array({{{"id", "a"}, {"cwd", "/a"}, {"name", "x"}, {"pid", 1}},
                                         {{"id", 5}, {"cwd", "/n"}},
                                         {{"cwd", "/none"}},
                                         {{"id", "b"}}}));
  tracker::remember(map, live, 1000);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a"].dump(), R"({"cwd":"/a","id":"a","name":"x","seen":1000})");
  EXPECT_EQ(map["b"].dump(), R"({"cwd":null,"id":"b","name":null,"seen":1000})");

  tracker::remember(map, live_of(json::array({{{"id", "b"}}})), 1059);
  EXPECT_EQ(map.size(), 2u);  // "a" was seen 59 s ago
  tracker::remember(map, live_of(json::array({{{"id", "b"}}})), 1060);
  EXPECT_EQ(map.size(), 1u);  // 60 s: gone
  EXPECT_TRUE(map.contains("b"));
}

TEST(Tracker, ToRestorePicksTheLastPassThatIsNotLive) {
  const std::vector<json> entries = {
      entry("edge", 985),
      entry("late", 984),
      entry("live", 1000),
      entry("newest", 1000),
      entry("orch", 1000, "orchestrator"),
      entry("bad", "x"),
  };
  const auto live = live_of(json::array({{{"id", "live"}}}));
  std::vector<std::string> got;
  for (const auto& e : tracker::to_restore(entries, live)) got.push_back(e["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"edge", "newest"}));

  // No integer "seen" anywhere: every entry passes the time test.
  got.clear();
  for (const auto& e : tracker::to_restore({entry("a", 1.5), entry("b", nullptr)}, {})) got.push_back(e["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // An unsigned "seen" beyond the signed range counts as 0.
  EXPECT_EQ(tracker::to_restore({entry("big", json(18446744073709551615ull)), entry("ok", 100)}, {}).size(), 1u);
}

}  // namespace
