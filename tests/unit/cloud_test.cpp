/*
 * Feeds hand-written JSON session items to cloud::session_record and whole replies to
 * cloud::sessions_of, then compares the flat records that come back. The first test pins every
 * field of a record built from a full item; the second varies only what repositories, branches and
 * the context share are derived from. The last one passes a whole reply through list_of to show
 * which items are dropped and that odd input still gives a result.
 */
#include "overview/cloud.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

using nlohmann::json;

json list_of(json items) {
  return {{"data", std::move(items)}, {"has_more", false}};
}

TEST(CloudList, RecordsFromSessionItems) {
  // The branch and worktree entries sit under an empty key, and the record files them under
  // owner/app, the one repository the outcomes name. The second outcome has no git_info and adds
  // no repository. The context share is 50000 / 200000 = 0.25.
  const json item = {
      {"id", "session_1"},
      {"title", "Fix it"},
      {"session_status", "running"},
      {"connection_status", "connected"},
      {"origin", "web"},
      {"environment_kind", "anthropic_cloud"},
      {"configured_model", "fable"},
      {"updated_at", "2026-12-01T00:00:00Z"},
      {"session_url", "https://example.invalid/s/1"},
      {"post_turn_summary", {{"status_detail", "waiting"}, {"needs_action", true}}},
      {"session_context", {{"outcomes", json::array({{{"git_info", {{"repo", "owner/app"}}}}, {{"x", 1}}})}}},
      {"external_metadata",
       {{"current_branches", {{"", "main"}}},
        {"worktree_state", {{"", {{"dirty", 1}}}}},
        {"context_usage", {{"used_tokens", 50000}, {"max_tokens", 200000}}}}}};
  auto r = cloud::session_record(item);
  EXPECT_EQ(r, (json{{"id", "session_1"},
                     {"title", "Fix it"},
                     {"status", "running"},
                     {"connected", true},
                     {"origin", "web"},
                     {"env", "anthropic_cloud"},
                     {"model", "fable"},
                     {"updated", "2026-12-01T00:00:00Z"},
                     {"url", "https://example.invalid/s/1"},
                     {"detail", "waiting"},
                     {"needs", true},
                     {"repos", {"owner/app"}},
                     {"branches", {{"owner/app", "main"}}},
                     {"worktree", {{"owner/app", {{"dirty", 1}}}}},
                     {"ctx", 0.25}}));
}

TEST(CloudList, RepositoriesBranchesAndContextShare) {
  struct Case {
    json item;
    json repos, branches, ctx;
  };
  // Without outcomes the repositories come from the branch keys: web is listed, the empty key is
  // not, and the branches pass through unchanged.
  const json no_outcomes = {{"current_branches", {{"", "main"}, {"web", "dev"}}}};
  // With repository a known and branches under both the empty key and a, the named entry wins, so
  // the result is y and x is lost. The share is not capped: 250000 of 200000 gives 1.25. A zero
  // maximum, a count given as text or a missing count gives null, and an item that is no object
  // still yields a record.
  const std::vector<Case> cases = {
      {{{"external_metadata", no_outcomes}}, {"web"}, no_outcomes["current_branches"], nullptr},
      {{{"session_context", {{"outcomes", {{{"git_info", {{"repo", "a"}}}}}}}},
        {"external_metadata", {{"current_branches", {{"", "x"}, {"a", "y"}}}}}},
       {"a"},
       {{"a", "y"}},
       nullptr},
      {{{"external_metadata", {{"context_usage", {{"used_tokens", 250000}, {"max_tokens", 200000}}}}}},
       json::array(),
       nullptr,
       1.25},
      {{{"external_metadata", {{"context_usage", {{"used_tokens", 5}, {"max_tokens", 0}}}}}},
       json::array(),
       nullptr,
       nullptr},
      {{{"external_metadata", {{"context_usage", {{"used_tokens", "5"}, {"max_tokens", 10}}}}}},
       json::array(),
       nullptr,
       nullptr},
      {{{"external_metadata", {{"context_usage", {{"max_tokens", 10}}}}}}, json::array(), nullptr, nullptr},
      {"not an object", json::array(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = cloud::session_record(c.item);
    EXPECT_EQ(r["repos"], c.repos) << c.item;
    EXPECT_EQ(r["branches"], c.branches) << c.item;
    EXPECT_EQ(r["ctx"], c.ctx) << c.item;
    EXPECT_EQ(r["connected"], false);
  }
}

TEST(CloudList, ArchivedLeftOutAndOddRepliesGiveNothing) {
  auto list = cloud::sessions_of(list_of({{{"id", "a"}, {"session_status", "archived"}},
                                          {{"id", "b"}, {"session_status", "Archived"}},
                                          {{"id", "c"}, {"connection_status", "Connected"}},
                                          7}));
  // Four items go in and only the one whose status is exactly archived is left out; the comparison
  // is case-sensitive, so b stays and Connected does not count as connected. The bare 7 is kept as
  // a record with a null id.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_EQ(list[1]["connected"], false);
  EXPECT_TRUE(list[2]["id"].is_null());
  EXPECT_EQ(cloud::sessions_of({{"data", json::object()}}), json::array());
  EXPECT_EQ(cloud::sessions_of(json::object()), json::array());
}

}  // namespace
