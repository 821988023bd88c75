/*
 * Starts a server on a temporary home directory and checks its session endpoints over HTTP:
 * events, waiting questions, the restore list and search. Tests put transcripts, session entries
 * and state files below that home, then compare the replies with what was written. Files the
 * server has to find at launch go in before start(); those added later show that replies follow
 * the current state of the disk. Where the server writes files in its own time, the tests poll
 * with eventually.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using testing_support::eventually;

using nlohmann::json;
using testing_support::entry_for;
using testing_support::get;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::Sleeper;
using testing_support::TempDir;
using testing_support::user_line;
using testing_support::write_entry;
using testing_support::write_text;
using testing_support::write_transcript;

// Throws on a body that is not JSON, which gtest reports as a failure, so callers need no separate
// check.
json body(const outside::Response& r) {
  return json::parse(r.body);
}

outside::Response post(const ServerProcess& s, const std::string& path) {
  return testing_support::request("POST", s.base() + path);
}

// Waits (a few seconds at most) until cond holds.
class SessionRoutes : public ::testing::Test {
 protected:
  // Can be called after the test has filled home, which is how a launch with existing files is set
  // up.
  ServerProcess start() {
    return ServerProcess(ServerProcess::Options{.env = {{"CORVANTIS_TRACKER_MS", "100"}}, .home = home.path()});
  }
  // As a fixture member it outlives the server, which is a local of the test body and is destroyed
  // first.
  TempDir home;
};

TEST_F(SessionRoutes, EventsCheckTheIdBeforeAnyFile) {
  auto s = start();
  // One id per reason to refuse: 65 characters is too long, an underscore and a g are outside the
  // hex digits and dash, and the last is a percent-encoded non-ASCII letter.
  for (std::string id : {std::string(65, 'a'), std::string("ab_cd"), std::string("abg"), std::string("%C3%A9")}) {
    auto r = get(s.base() + "/api/local/" + id + "/events");
    EXPECT_EQ(r.status, 400u) << id;
    EXPECT_EQ(r.body, "bad session id") << id;
  }
  // 60 + 4 = 64 characters, with a dash and an upper-case digit, passes the id check, so the reply
  // is 404 for the absent transcript and not 400.
  auto r = get(s.base() + "/api/local/" + std::string(60, 'a') + "-0F9/events");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no transcript yet");
}

TEST_F(SessionRoutes, EventsAreTheLast200TurnsWithLiveness) {
  std::vector<json> lines;
  // 250 user turns, 250 progress lines and one assistant line. Progress lines do not count as
  // events, leaving 251; the last 200 start at index 51, hence "turn 51" first and the assistant
  // line at 199.
  for (int i = 0; i < 250; ++i) {
    lines.push_back(user_line("turn " + std::to_string(i)));
    lines.push_back({{"type", "progress"}, {"n", i}});
  }
  lines.push_back(
      {{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "thinking"}, {"signature", "sig"}}})}}}});
  write_transcript(home.path(), "AB-12", lines);
  Sleeper proc;
  auto s = start();

  auto r = get(s.base() + "/api/local/AB-12/events");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = body(r);
  // The process is already running, but no entry links it to the session yet.
  EXPECT_EQ(j["live"], false);
  ASSERT_EQ(j["events"].size(), 200u);
  EXPECT_EQ(j["events"][0]["message"]["content"], "turn 51");
  EXPECT_FALSE(j["events"][199]["message"]["content"][0].contains("signature"));

  // Written while the server is up and checked without waiting, so liveness has to be worked out
  // per request.
  write_entry(home.path(), "1", entry_for(proc, "AB-12"));
  EXPECT_EQ(body(get(s.base() + "/api/local/AB-12/events"))["live"], true);
  // The lower-case id is another session.
  EXPECT_EQ(get(s.base() + "/api/local/ab-12/events").status, 404u);
  // The test leaves the entry where it is; the end of the process alone must turn live off.
  proc.stop();
  EXPECT_EQ(body(get(s.base() + "/api/local/AB-12/events"))["live"], false);
}

TEST_F(SessionRoutes, EventsReadTheLast3MiB) {
  const std::size_t window = 3145728;
  auto make = [&](const std::string& id, std::size_t size) {
    const std::string head = user_line("first").dump() + "\n";
    std::string tail = user_line("").dump();  // padded below to reach the size
    const std::string prefix = R"({"type":"user","message":{"content":")";
    const std::string suffix = "\"}}\n";
    // Fills the second line so that the file is exactly size bytes long. The subtraction is
    // unsigned, so size must be at least the sum of the other parts.
    const std::size_t pad = size - head.size() - prefix.size() - suffix.size();
    write_text(home.path() / ".claude/projects/-p" / (id + ".jsonl"), head + prefix + std::string(pad, 'z') + suffix);
  };
  // At exactly 3 MiB both lines are read. One byte more pushes the start of the first line out of
  // the window, and the partial line is dropped, leaving one event.
  make("aa", window);
  make("bb", window + 1);
  auto s = start();
  auto exact = body(get(s.base() + "/api/local/aa/events"));
  ASSERT_EQ(exact["events"].size(), 2u);
  EXPECT_EQ(exact["events"][0]["message"]["content"], "first");
  // Long text is cut to 4000 bytes plus a 16-byte marker: newline, three bytes of ellipsis and 12
  // of " [truncated]".
  EXPECT_EQ(exact["events"][1]["message"]["content"].get<std::string>().size(),
            4000 + std::string("\n\xE2\x80\xA6 [truncated]").size());
  auto longer = body(get(s.base() + "/api/local/bb/events"));
  EXPECT_EQ(longer["events"].size(), 1u);
}

TEST_F(SessionRoutes, AsksListTheWaitingSessions) {
  Sleeper waiting, idle;
  auto s = start();
  EXPECT_EQ(body(get(s.base() + "/api/local/asks")), json::array());

  // json::array is spelled out because nlohmann turns a braced list of string-keyed pairs into an
  // object.
  const json questions = json::array({{{"question", "Which?"}, {"options", json::array({{{"label", "A"}}})}}});
  write_entry(home.path(), "w", entry_for(waiting, "wait-1", {{"name", "scout"}, {"updatedAt", 9}}));
  // The idle session has the newer updatedAt, yet it is not listed, since its transcript holds no
  // open question.
  write_entry(home.path(), "i", entry_for(idle, "idle-1", {{"updatedAt", 10}}));
  write_transcript(home.path(), "wait-1",
                   {testing_support::assistant_line(json::array({{{"type", "tool_use"},
                                                                  {"name", "AskUserQuestion"},
                                                                  {"id", "tu1"},
                                                                  {"input", {{"questions", questions}}}}}))});
  write_transcript(home.path(), "idle-1", {user_line("hello")});
  EXPECT_EQ(
      body(get(s.base() + "/api/local/asks")),
      json::array(
          {{{"ask", {{"id", "tu1"}, {"questions", questions}}}, {"id", "wait-1"}, {"name", "scout"}, {"updated", 9}}}));
}

TEST_F(SessionRoutes, FirstStartWithNoFiles) {
  auto s = start();
  // Waiting for the first write of running.json makes sure the server has recorded its state
  // before the absence of a restore list is checked.
  ASSERT_TRUE(eventually([&] { return read_text(home.path() / ".corvantis/running.json") == "[]"; }));
  EXPECT_EQ(body(post(s, "/api/restore")), json::array());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvantis/restore.json"));
}

TEST_F(SessionRoutes, RestoreListFromThePreviousProcess) {
  Sleeper live;
  write_entry(home.path(), "1", entry_for(live, "still-live", {{"name", "keeper"}}));
  // Must be in place before start(), because the server rewrites this file. Only "gone" qualifies:
  // "too-old" was seen 16 before the newest stamp, "still-live" is running, "orch" is left out for
  // its name, and "pending" is already in restore.json.
  write_text(home.path() / ".corvantis/running.json",
             json::array({{{"cwd", "/a"}, {"id", "gone"}, {"name", "a"}, {"seen", 1000}},
                          {{"cwd", "/b"}, {"id", "too-old"}, {"name", "b"}, {"seen", 984}},
                          {{"cwd", "/c"}, {"id", "still-live"}, {"name", "keeper"}, {"seen", 1000}},
                          {{"cwd", "/d"}, {"id", "orch"}, {"name", "orchestrator"}, {"seen", 1000}},
                          {{"cwd", "/e"}, {"id", "pending"}, {"name", "e"}, {"seen", 999}}})
                 .dump());
  // This older record wins over the one with the same id above: /p and seen 5 are kept, so the age
  // limit does not apply to sessions already waiting here.
  write_text(home.path() / ".corvantis/restore.json",
             json::array({{{"cwd", "/p"}, {"id", "pending"}, {"name", "p"}, {"seen", 5}}}).dump());
  auto s = start();

  json list;
  // The assignment inside the condition keeps the last reply for the checks below and for the
  // failure message.
  ASSERT_TRUE(eventually([&] { return (list = body(post(s, "/api/restore"))).size() == 2; })) << list;
  EXPECT_EQ(list, json::array({{{"cwd", "/p"}, {"id", "pending"}, {"name", "p"}, {"seen", 5}},
                               {{"cwd", "/a"}, {"id", "gone"}, {"name", "a"}, {"seen", 1000}}}));
  // Asking again does not use the list up; it stays until the done call.
  EXPECT_EQ(body(post(s, "/api/restore")), list);
  EXPECT_EQ(json::parse(read_text(home.path() / ".corvantis/restore.json")), list);

  // The running file now holds the live session, stamped in seconds.
  json running;
  ASSERT_TRUE(eventually([&] {
    // The false argument turns parse exceptions off. A missing or half-written file gives a
    // discarded value, which is not an array, so polling goes on.
    running = json::parse(read_text(home.path() / ".corvantis/running.json"), nullptr, false);
    return running.is_array() && running.size() == 1;
  })) << running;
  // The seeded record said /c, so this path shows that the record was renewed and not carried
  // over.
  EXPECT_EQ(running[0]["cwd"], "/work/still-live");
  EXPECT_EQ(running[0]["name"], "keeper");
  // A stamp in milliseconds would be about a thousand times larger and fail here.
  EXPECT_LT(std::abs(running[0]["seen"].get<std::int64_t>() - std::time(nullptr)), 60);

  auto done = post(s, "/api/restore/done");
  EXPECT_EQ(done.status, 200u);
  EXPECT_EQ(done.body, R"({"ok":true})");
  EXPECT_EQ(body(post(s, "/api/restore")), json::array());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvantis/restore.json"));
  // Repeating done with the file already gone still succeeds.
  EXPECT_EQ(post(s, "/api/restore/done").body, R"({"ok":true})");
}

TEST_F(SessionRoutes, SearchAndRecent) {
  write_transcript(home.path(), "s-1", {user_line("deploy the staging cluster")});
  write_transcript(home.path(), "s-2", {user_line("write unit tests")}, "-other");
  // With both fields present, rename supplies the title.
  write_text(home.path() / ".corvantis/session-titles.json",
             json{{"s-2", {{"rename", "Testing marathon"}, {"human", "Maya"}}}}.dump());
  auto s = start();

  // The query is percent-decoded and matched without regard to case.
  auto hits = body(get(s.base() + "/api/search?q=Staging%20Cluster"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["session_id"], "s-1");
  EXPECT_EQ(hits[0]["snippet"], "deploy the staging cluster");
  EXPECT_EQ(hits[0]["title"], "deploy the staging cluster");
  EXPECT_TRUE(hits[0]["last_ts"].is_null());

  auto titled = body(get(s.base() + "/api/search?q=marathon"));
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0]["title"], "Testing marathon");
  // The word occurs in the title but not in the transcript, so there is no text to quote.
  EXPECT_EQ(titled[0]["snippet"], "");

  // Decodes to " x ", which is not an empty query and so does not fall back to the recent list.
  EXPECT_EQ(body(get(s.base() + "/api/search?q=%20x%20")), json::array());
  auto recent = body(get(s.base() + "/api/search"));
  // Without q, or with an empty one, both sessions come back, from two different project
  // directories.
  EXPECT_EQ(recent.size(), 2u);
  EXPECT_EQ(body(get(s.base() + "/api/search?q=")).size(), 2u);
  // A stray percent sign is searched for as it stands.
  EXPECT_EQ(body(get(s.base() + "/api/search?q=%ZZ")), json::array());
}

}  // namespace
