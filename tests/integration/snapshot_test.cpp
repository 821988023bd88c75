#include <gtest/gtest.h>

#include <set>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::entry_for;
using testing_support::get;
using testing_support::ServerProcess;
using testing_support::Sleeper;
using testing_support::StubServer;
using testing_support::TempDir;
using testing_support::write_entry;
using testing_support::write_text;

const std::string kToken = "sk-ant-oat01-SNAPSHOT";

json body(const outside::Response& r) {
  return json::parse(r.body);
}

std::string iso_hours_ago(int hours) {
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(hours);
  const auto secs = std::chrono::system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&secs));
  return buf;
}

// A HOME with settings, credentials, live sessions and the three outside
// services as loopback stand-ins.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = home.path() / "code/alpha-app";
    std::filesystem::create_directories(repo);
    testing_support::run({"git", "-C", repo.string(), "init", "-q", "-b", "trunk"});
    write_text(repo / "new.txt", "x");
    write_text(home.path() / ".claude/.credentials.json",
               json{{"claudeAiOauth", {{"accessToken", kToken}, {"expiresAt", 4102444800000}}}}.dump());
    state(
        json{{"active", "w1"},
             {"linear_key", " lin_api_key "},
             {"workspaces",
              json::array(
                  {{{"id", "w1"}, {"name", "One"}, {"hue", 1}, {"filters", {"alpha"}}, {"cyrus", {cyrus.base() + "/"}}},
                   {{"id", "w2"}, {"name", "Two"}, {"hue", 2}, {"filters", json::array()}}})}});
    write_text(home.path() / ".corvantis/spawned.json",
               json{{"mate", {{"sid", "cc-3"}, {"team", "w1"}, {"persona", "Tester"}}}}.dump());
    write_text(home.path() / ".corvantis/session-titles.json",
               json{{"aa-1", {{"human", "PixelPete"}, {"v", 2}, {"stage", 2}}},
                    {"cc-3", {{"rename", "Mine"}, {"stage", 2}, {"human", "X"}, {"v", 2}}}}
                   .dump());
    write_entry(home.path(), "a", entry_for(alpha, "aa-1", {{"cwd", repo.string()}, {"updatedAt", 3}}));
    write_entry(home.path(), "b", entry_for(beta, "bb-2", {{"cwd", "/elsewhere/beta"}, {"updatedAt", 2}}));
    write_entry(home.path(), "c",
                entry_for(mate, "cc-3", {{"cwd", "/elsewhere/mate"}, {"name", "mate"}, {"updatedAt", 1}}));
    write_entry(home.path(), "d",
                entry_for(orch, "dd-4", {{"cwd", "/x/alpha-orch"}, {"name", "orchestrator"}, {"updatedAt", 0}}));
  }
  void state(const json& s) { write_text(home.path() / ".corvantis/state.json", s.dump(2)); }
  ServerProcess start() {
    return ServerProcess(ServerProcess::Options{
        .env = {{"CORVANTIS_URL_ANTHROPIC", api.base()}, {"CORVANTIS_URL_LINEAR", linear.base()}},
        .home = home.path()});
  }
  int count(const StubServer& s, std::string_view prefix) {
    int n = 0;
    for (const auto& r : s.requests()) n += r.target.starts_with(prefix);
    return n;
  }

  TempDir home;
  std::filesystem::path repo;
  Sleeper alpha, beta, mate, orch;
  StubServer api{[](const StubServer::Request& r) -> StubServer::Response {
    if (r.headers.count("authorization") && r.headers.at("authorization") != "Bearer " + kToken)
      return {401, R"({"type":"error","error":{"message":"bad token"}})"};
    if (r.target == "/api/oauth/usage")
      return {200, json{{"limits",
                         json::array({{{"kind", "weekly_all"}, {"percent", 40}, {"resets_at", iso_hours_ago(-48)}}})}}
                       .dump()};
    if (r.target == "/v1/sessions?limit=100")
      return {
          200,
          json{{"data", json::array({{{"id", "session_a"}, {"title", "alpha fix"}, {"session_status", "idle"}},
                                     {{"id", "session_b"}, {"title", "other"}, {"session_status", "idle"}},
                                     {{"id", "session_c"},
                                      {"title", "x"},
                                      {"session_context", {{"outcomes", {{{"git_info", {{"repo", "me/alpha"}}}}}}}}}})}}
              .dump()};
    return {404, R"({"type":"error","error":{"message":"no"}})"};
  }};
  StubServer linear{[](const StubServer::Request&) -> StubServer::Response {
    json nodes = json::array(
        {{{"id", "t1"}, {"status", "pending"}, {"updatedAt", iso_hours_ago(71)}, {"appUser", {{"name", "127-bot"}}}},
         {{"id", "t2"}, {"status", "complete"}, {"updatedAt", iso_hours_ago(13)}, {"appUser", {{"name", "127-bot"}}}},
         {{"id", "t3"}, {"status", "complete"}, {"updatedAt", iso_hours_ago(1)}, {"appUser", {{"name", "other"}}}}});
    return {200, json{{"data", {{"agentSessions", {{"nodes", nodes}}}}}}.dump()};
  }};
  StubServer cyrus{[](const StubServer::Request& r) -> StubServer::Response {
    if (r.target == "/status") return {200, R"({"status":"idle"})"};
    return {200, R"({"cyrus_cli_version":"1.2"})"};
  }};
};

TEST_F(Snapshot, EverythingTheMainViewNeeds) {
  auto s = start();
  auto r = get(s.base() + "/api/snapshot?ws=w1");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = body(r);
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"workspace", "usage", "local", "sys", "cloud", "cyrus", "cyrus_error", "skills"}));
  EXPECT_EQ(j["workspace"], "w1");

  // alpha by its folder, the team mate whatever its folder, the orchestrator
  // by its folder; beta is another workspace's.
  ASSERT_EQ(j["local"].size(), 3u) << j["local"].dump();
  const auto& a = j["local"][0];
  EXPECT_EQ(a["id"], "aa-1");
  EXPECT_EQ(a["title"], "PixelPete");
  EXPECT_EQ(a["chat"], false);
  EXPECT_TRUE(a["mem_mb"].is_number());
  EXPECT_EQ(a["cpu"], 0);  // no earlier sample
  ASSERT_TRUE(a.contains("git")) << a.dump();
  EXPECT_EQ(a["git"]["branch"], "trunk");
  EXPECT_EQ(a["git"]["dirty"], 1);
  EXPECT_EQ(j["local"][1]["id"], "cc-3");
  EXPECT_EQ(j["local"][1]["title"], "Mine");
  EXPECT_FALSE(j["local"][1].contains("git"));
  EXPECT_EQ(j["local"][2]["title"], "Corvantis_Orchestrator");

  EXPECT_TRUE(j["sys"]["mem_mb"].is_number());
  EXPECT_TRUE(j["sys"]["cores"].is_number_integer());
  EXPECT_TRUE(j["sys"]["total_mb"].is_number());

  ASSERT_EQ(j["cloud"].size(), 2u);  // by title, and by repository
  EXPECT_EQ(j["cloud"][0]["id"], "session_a");
  EXPECT_EQ(j["cloud"][1]["id"], "session_c");

  ASSERT_EQ(j["usage"]["limits"].size(), 1u);
  EXPECT_TRUE(j["usage"].contains("forecast")) << j["usage"].dump();

  ASSERT_EQ(j["cyrus"].size(), 1u);
  EXPECT_EQ(j["cyrus"][0]["status"], "idle");
  ASSERT_EQ(j["cyrus"][0]["tasks"].size(), 1u);  // pending at 71 hours; done at 13 hours is too old
  EXPECT_EQ(j["cyrus"][0]["tasks"][0]["id"], "t1");
  EXPECT_TRUE(j["cyrus_error"].is_null());
  EXPECT_TRUE(j["skills"].is_array());

  // The token went only to the API, with the headers of each call.
  for (const auto& q : api.requests()) EXPECT_EQ(q.headers.at("authorization"), "Bearer " + kToken);

  // A workspace that does not exist: the first one. The second page's poll
  // asks Linear no more (20 s cache).
  auto other = body(get(s.base() + "/api/snapshot?ws=nope"));
  EXPECT_EQ(other["workspace"], "w1");
  EXPECT_EQ(count(linear, "/graphql"), 1);
  // No filters: every session.
  EXPECT_EQ(body(get(s.base() + "/api/snapshot?ws=w2"))["local"].size(), 4u);
}

TEST_F(Snapshot, MissingOrRefusedCredentialsAndNoLinearKey) {
  state(json{{"active", "w1"}, {"workspaces", json::array({{{"id", "w1"}, {"name", "One"}, {"hue", 1}}})}});
  std::filesystem::remove(home.path() / ".claude/.credentials.json");
  write_text(home.path() / ".claude/.credentials.json", R"({"claudeAiOauth":{"expiresAt":4102444800000}})");
  auto s = start();
  auto j = body(get(s.base() + "/api/snapshot"));
  EXPECT_EQ(j["usage"], (json{{"error", "no accessToken in credentials"}}));
  EXPECT_EQ(j["cloud"], (json{{"error", "no accessToken in credentials"}}));
  EXPECT_EQ(j["cyrus_error"], "no Linear API key");
  EXPECT_EQ(j["cyrus"], json::array());
  EXPECT_EQ(j["local"].size(), 4u);
  EXPECT_TRUE(api.requests().empty());

  write_text(home.path() / ".claude/.credentials.json",
             json{{"claudeAiOauth", {{"accessToken", "wrong-token"}, {"expiresAt", 4102444800000}}}}.dump());
  j = body(get(s.base() + "/api/snapshot"));
  EXPECT_TRUE(j["cloud"]["error"].get<std::string>().starts_with("401 Unauthorized: bad token"));
  EXPECT_TRUE(j["usage"]["error"].get<std::string>().starts_with("401 Unauthorized: bad token"));
  EXPECT_EQ(j.dump().find("wrong-token"), std::string::npos);
}

// The settings and titles a poll uses are the files as they are now: a
// change, saved or made by hand in place, shows on the very next poll.
TEST_F(Snapshot, ChangedSettingsAndTitlesShowOnTheNextPoll) {
  auto s = start();
  auto ids = [&](const json& j) {
    std::vector<std::string> out;
    for (const auto& rec : j["local"]) out.push_back(rec["id"].get<std::string>());
    return out;
  };
  auto j = body(get(s.base() + "/api/snapshot?ws=w1"));
  EXPECT_EQ(ids(j), (std::vector<std::string>{"aa-1", "cc-3", "dd-4"}));
  EXPECT_EQ(j["local"][1]["title"], "Mine");

  state(json{{"active", "w1"},
             {"workspaces", json::array({{{"id", "w1"}, {"name", "One"}, {"hue", 1}, {"filters", {"elsewhere"}}}})}});
  write_text(home.path() / ".corvantis/session-titles.json",
             json{{"cc-3", {{"rename", "Renamed"}, {"stage", 2}, {"human", "X"}, {"v", 2}}}}.dump());
  j = body(get(s.base() + "/api/snapshot?ws=w1"));
  EXPECT_EQ(ids(j), (std::vector<std::string>{"bb-2", "cc-3"}));
  EXPECT_EQ(j["local"][1]["title"], "Renamed");
  EXPECT_EQ(j["cyrus_error"], "no Linear API key");

  // A damaged file is refused on the next poll, not served from memory.
  write_text(home.path() / ".corvantis/state.json", "{\"active\": ");
  EXPECT_EQ(get(s.base() + "/api/snapshot?ws=w1").status, 500u);
  state(json{{"active", "w2"}, {"workspaces", json::array({{{"id", "w2"}, {"name", "Two"}, {"hue", 2}}})}});
  j = body(get(s.base() + "/api/snapshot?ws=w1"));
  EXPECT_EQ(j["workspace"], "w2");
  EXPECT_EQ(j["local"].size(), 4u);
}

TEST_F(Snapshot, ASettingsFileWithoutWorkspacesIsAClearError) {
  state(json{{"active", "w1"}, {"workspaces", json::array()}});
  auto s = start();
  auto r = get(s.base() + "/api/snapshot");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "state.json has no workspace; add one in Settings");
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
