/*
 * Checks how /api/state validates, stores and serves the settings, comparing HTTP replies with the
 * bytes of state.json in the server's home. Each test starts its own server, so the file exists
 * only once a save or the test itself has created it. The cases cover defaults, refused input, a
 * corrupt file and parallel saves. Several of them hold the file text from before a request
 * against the text after it, to show that refusals and reads change nothing on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/settings.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using testing_support::ServerProcess;

// Gives an empty string if the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path state_file(ServerProcess& s) {
  return s.home() / ".corvantis" / "state.json";
}

TEST(StateRoute, MinimalBodyIsSavedWithDefaultsAndServedBack) {
  ServerProcess s;
  // Sent as raw text to fix exactly what arrives: a null key, an unknown field and no optional
  // lists.
  auto put = testing_support::request(
      "PUT", s.base() + "/api/state",
      R"({"active":"w","workspaces":[{"id":"w","name":"Work","hue":1000,"gemini_key":null}],"unknown":1})",
      {{"Content-Type", "application/json"}});
  ASSERT_EQ(put.status, 200u) << put.body;
  // Compared as text, so key order matters too. The null gemini_key and the unknown field are
  // gone, while the missing lists and flags have their defaults.
  const std::string compact =
      R"({"active":"w","workspaces":[{"id":"w","name":"Work","hue":1000,"filters":[],"cyrus":[],"repos":[]}],)"
      R"("calendars":[],"agent_chat":true,"whatsapp":false})";
  EXPECT_EQ(put.body, compact);
  EXPECT_EQ(put.header("content-type"), "application/json");
  // The same content on disk, indented by two spaces and without a final newline.
  EXPECT_EQ(slurp(state_file(s)),
            "{\n  \"active\": \"w\",\n  \"workspaces\": [\n    {\n      \"id\": \"w\",\n      \"name\": \"Work\",\n"
            "      \"hue\": 1000,\n      \"filters\": [],\n      \"cyrus\": [],\n      \"repos\": []\n    }\n  ],\n"
            "  \"calendars\": [],\n  \"agent_chat\": true,\n  \"whatsapp\": false\n}");
  auto get = testing_support::get(s.base() + "/api/state");
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, compact);
}

TEST(StateRoute, RefusalsLeaveTheFileAlone) {
  ServerProcess s;
  // A valid save comes first, so that there is a file the refused requests could damage.
  const nlohmann::json good = {{"active", "w"}, {"workspaces", {{{"id", "w"}, {"name", "W"}, {"hue", 1}}}}};
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", good).status, 200u);
  const auto before = slurp(state_file(s));

  struct Case {
    nlohmann::json body;
    unsigned status;
    std::string text;  // empty: any
  };
  // Builds a valid document and lays extra over its workspace, so a case differs from a good one
  // just in the fields it names.
  auto ws = [](nlohmann::json extra) {
    nlohmann::json w = {{"id", "w"}, {"name", "W"}, {"hue", 1}};
    w.update(extra);
    return nlohmann::json{{"active", "w"}, {"workspaces", {w}}};
  };
  // Some cases also pin the order of checks: an empty workspace list is reported before the
  // unknown active id, and that id before the bad repo. Values of the wrong type or range give 422
  // and broken rules 400. A hue of 1000 is accepted in the test above, while -1 and 70000 are not;
  // filters may be absent but not null.
  const Case cases[] = {
      {{{"active", "x"}, {"workspaces", nlohmann::json::array()}}, 400, "need at least one workspace"},
      {{{"active", "x"}, {"workspaces", {{{"id", "w"}, {"name", "W"}, {"hue", 1}, {"repos", {"bad"}}}}}},
       400,
       "active workspace does not exist"},
      {ws({{"name", "   "}}), 400, "workspace id and name are required"},
      {ws({{"repos", {"a/b/c"}}}), 400, "repo must look like owner/name: a/b/c"},
      {ws({{"folder", "/no/such/folder"}}), 400, "folder does not exist: /no/such/folder"},
      {ws({{"team", {"Ghost"}}}), 400, "unknown team preset Ghost"},
      {ws({{"cyrus", {"ftp://x"}}}), 400, "cyrus url must be http(s): ftp://x"},
      {ws({{"hue", -1}}), 422, ""},
      {ws({{"hue", 70000}}), 422, ""},
      {ws({{"filters", nullptr}}), 422, ""},
  };
  for (const auto& c : cases) {
    auto r = testing_support::send_json("PUT", s.base() + "/api/state", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
  // The URL has 7 + 53 = 60 characters, and the message repeats its first 40, that is 7 + 33.
  auto cal = testing_support::send_json("PUT", s.base() + "/api/state",
                                        {{"active", "w"},
                                         {"workspaces", {{{"id", "w"}, {"name", "W"}, {"hue", 1}}}},
                                         {"calendars", {"http://" + std::string(53, 'c')}}});
  EXPECT_EQ(cal.status, 400u);
  EXPECT_EQ(cal.body, "calendar feed must be an https URL: http://" + std::string(33, 'c'));
  // Needs raw text, because a json object cannot hold the same key twice.
  auto dup = testing_support::request("PUT", s.base() + "/api/state",
                                      R"({"active":"w","active":"w","workspaces":[{"id":"w","name":"W","hue":1}]})",
                                      {{"Content-Type", "application/json"}});
  EXPECT_GE(dup.status, 400u);
  // One comparison at the end covers all the refused requests above.
  EXPECT_EQ(slurp(state_file(s)), before);
}

TEST(StateRoute, NoFileGivesTheDefaultAndACorruptFileIsNeverOverwrittenByAReader) {
  ServerProcess s;
  auto d = testing_support::get(s.base() + "/api/state");
  ASSERT_EQ(d.status, 200u);
  auto j = nlohmann::json::parse(d.body);
  EXPECT_EQ(j["active"], "personal");
  EXPECT_EQ(j["workspaces"][0]["name"], "Quenmarle");
  // Serving the default must not create the file.
  EXPECT_FALSE(std::filesystem::exists(state_file(s)));

  std::filesystem::create_directories(state_file(s).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // request.
  std::ofstream(state_file(s)) << "{";
  auto corrupt = testing_support::get(s.base() + "/api/state");
  EXPECT_EQ(corrupt.status, 500u);
  // Just the prefix is fixed, as the rest of the message varies with the parse error.
  EXPECT_TRUE(corrupt.body.starts_with("state.json is corrupt, not overwriting: ")) << corrupt.body;
  EXPECT_EQ(slurp(state_file(s)), "{");

  // A save replaces it.
  const nlohmann::json good = {{"active", "w"}, {"workspaces", {{{"id", "w"}, {"name", "W"}, {"hue", 1}}}}};
  EXPECT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", good).status, 200u);
  EXPECT_EQ(testing_support::get(s.base() + "/api/state").status, 200u);
}

TEST(StateRoute, ConcurrentSavesNeverLeaveABrokenOrMixedFile) {
  ServerProcess s;
  constexpr int kWriters = 12;
  // Marks the name, hue, filter and key with the writer's number, so parts from two writers can be
  // told apart. The 20 filters of 200 characters make the document several kilobytes long. It uses
  // no shared state, so the threads can call it at once.
  auto record = [](int i) {
    nlohmann::json spaces = nlohmann::json::array();
    for (int k = 0; k < 20; ++k)
      spaces.push_back({{"id", "w" + std::to_string(k)},
                        {"name", "writer " + std::to_string(i)},
                        {"hue", i},
                        {"filters", {std::string(200, static_cast<char>('a' + i))}}});
    return nlohmann::json{{"active", "w0"}, {"workspaces", spaces}, {"linear_key", "key" + std::to_string(i)}};
  };
  std::vector<std::thread> writers;
  // Threads only count successes; the assertion runs once after the joins and expects 12 * 5 = 60.
  std::atomic<int> ok{0};
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round)
        if (testing_support::send_json("PUT", s.base() + "/api/state", record(i)).status == 200) ++ok;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(ok, kWriters * 5);

  auto saved = settings::parse(slurp(state_file(s)));
  ASSERT_TRUE(saved) << saved.error();
  // Any writer may come last, so the first hue tells which one did. If it is 7, the key must be
  // "key7" and every name "writer 7"; anything else means two saves were mixed.
  const int who = saved->workspaces[0].hue;
  EXPECT_EQ(saved->linear_key, "key" + std::to_string(who));
  ASSERT_EQ(saved->workspaces.size(), 20u);
  for (const auto& w : saved->workspaces) EXPECT_EQ(w.name, "writer " + std::to_string(who));
  // No temporary file is left behind (other files of the server may be there).
  for (const auto& e : std::filesystem::directory_iterator(state_file(s).parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
