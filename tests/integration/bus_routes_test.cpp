// The message bus through the running server: the settings switch, the
// refusals that need no live session, and reading the stored list.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using nlohmann::json;
using testing_support::ServerProcess;
using testing_support::TempDir;

void store(const std::filesystem::path& home, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(home / ".corvantis");
  std::ofstream(home / ".corvantis" / name, std::ios::binary) << text;
}

std::string seeded() {
  json list = json::array();
  for (int i = 1; i <= 5; ++i) list.push_back({{"seq", i}, {"kind", "done"}, {"text", std::to_string(i)}});
  list.push_back({{"seq", "6"}, {"text", "hand-edited"}});
  return list.dump();
}

TEST(BusRoutes, TurnedOffRefusesPostingButNotReading) {
  TempDir home;
  store(home.path(), "state.json",
        R"({"active": "w", "workspaces": [{"id": "w", "name": "Work", "hue": 10}], "agent_chat": false})");
  store(home.path(), "bus.json", seeded());
  ServerProcess s(ServerProcess::Options{.home = home.path()});
  auto r = testing_support::send_json("POST", s.base() + "/api/bus", {{"kind", "done"}, {"text", "x"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "agent messaging is turned off in corvantis Settings");
  EXPECT_EQ(json::parse(testing_support::get(s.base() + "/api/bus").body).size(), 5u);
  r = testing_support::get(s.base() + "/api/bus/agents");
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(json::parse(r.body).is_array());
}

TEST(BusRoutes, RefusalsBeforeAnyRecipientIsChosen) {
  ServerProcess s;
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole reply, or the start of the reader's
  };
  const std::string reader = "Failed to deserialize the JSON body into the target type: ";
  const std::string who = "can't tell which session you are; is this a running local Claude Code session?";
  const Case cases[] = {
      {"text/plain", R"({"kind":"done","text":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"kind":"done","text":)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"text":"x"})", 422, reader},
      {"application/json", R"({"kind":"done"})", 422, reader},
      {"application/json", R"({"kind":"done","text":"x","ppid":"12"})", 422, reader},
      {"application/json", R"({"kind":"done","text":"x","from":null})", 422, reader},
      {"application/json", R"({"kind":"done","text":"x","to":5})", 422, reader},
      {"application/json", R"({"kind":"done","text":"   "})", 400, "text must be 1-4000 bytes"},
      {"application/json", R"({"kind":"shout","text":"x","from":"nobody"})", 400, who},
      {"application/json", R"({"kind":"message","text":"x","to":null,"ppid":1})", 400, who},
  };
  for (const auto& c : cases) {
    auto r = testing_support::request("POST", s.base() + "/api/bus", c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.body << ": " << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(s.home() / ".corvantis" / "bus.json"));
}

TEST(BusRoutes, UnreadableSettingsAreAnsweredAsTheSettingsReaderAnswers) {
  TempDir home;
  store(home.path(), "state.json", R"({"active": "w"})");
  ServerProcess s(ServerProcess::Options{.home = home.path()});
  auto r = testing_support::send_json("POST", s.base() + "/api/bus", {{"kind", "done"}, {"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind("state.json is corrupt, not overwriting: ", 0), 0u) << r.body;
}

TEST(BusRoutes, SinceSelectsTheRecordsAboveIt) {
  TempDir home;
  store(home.path(), "bus.json", seeded());
  ServerProcess s(ServerProcess::Options{.home = home.path()});
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"", {1, 2, 3, 4, 5}},
      {"?since=", {1, 2, 3, 4, 5}},
      {"?since=abc", {1, 2, 3, 4, 5}},
      {"?since=-1", {1, 2, 3, 4, 5}},
      {"?since=%2B3", {4, 5}},
      {"?since=3", {4, 5}},
      {"?since=5", {}},
      {"?since=99999999999999999999", {1, 2, 3, 4, 5}},
  };
  for (const auto& [query, seqs] : cases) {
    auto r = testing_support::get(s.base() + "/api/bus" + query);
    ASSERT_EQ(r.status, 200u) << query;
    std::vector<int> got;
    for (const auto& m : json::parse(r.body)) got.push_back(m["seq"].get<int>());
    EXPECT_EQ(got, seqs) << query;
  }
}

TEST(BusRoutes, ADamagedFileIsSetAsideAndReadsAsEmpty) {
  TempDir home;
  store(home.path(), "bus.json", "[{\"seq\":1},");
  ServerProcess s(ServerProcess::Options{.home = home.path()});
  EXPECT_EQ(testing_support::get(s.base() + "/api/bus").body, "[]");
  EXPECT_EQ(testing_support::get(s.base() + "/api/bus").body, "[]");
  // Kept beside it, once, for the operator to look at; the next post starts
  // a fresh list instead of failing for ever.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvantis" / "bus.json"));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".corvantis"))
    if (e.path().filename().string().starts_with("bus.json.damaged-"))
      aside.push_back(files::read_file(e.path()).value());
  EXPECT_EQ(aside, std::vector<std::string>{"[{\"seq\":1},"});
  EXPECT_NE(s.err().find("bus.json: damaged ("), std::string::npos) << s.err();
}

}  // namespace
