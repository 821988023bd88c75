#include "sessions/registry.hpp"

#include <date/date.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "overview/naming.hpp"
#include "sessions/spawn.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::entry_for;
using testing_support::read_text;
using testing_support::Sleeper;
using testing_support::TempDir;
using testing_support::write_entry;
using testing_support::write_text;
using testing_support::write_transcript;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& s : registry::to_json(registry::sessions()))
      out.push_back(s["id"].is_string() ? s["id"].get<std::string>() : "null");
    return out;
  }
  json spawned() { return json::parse(read_text(spawn::spawned_path())); }
  TempDir home;
  Sleeper a, b;
};

TEST_F(Registry, OnlyLiveCliSessionsAreListed) {
  Sleeper dead;
  dead.stop();
  std::string two_blanks = a.lstart();
  two_blanks.insert(two_blanks.find(' '), "  ");
  write_entry(home.path(), "1", entry_for(a, "live", {{"updatedAt", 5}}));
  write_entry(home.path(), "2", entry_for(dead, "dead"));
  write_entry(
      home.path(), "3",
      entry_for(b, "reused", {{"procStart", a.lstart() == b.lstart() ? "Thu Jan  1 00:00:00 1970" : a.lstart()}}));
  write_entry(home.path(), "4", entry_for(a, "sdk", {{"entrypoint", "sdk-ts"}}));
  write_entry(home.path(), "5", entry_for(b, "nullentry", {{"entrypoint", nullptr}, {"updatedAt", 4}}));
  write_entry(
      home.path(), "6",
      entry_for(b, "cli",
                {{"entrypoint", "cli"}, {"procStart", two_blanks == "" ? "" : b.lstart() + "\n"}, {"updatedAt", 3}}));
  auto nostart = entry_for(a, "nostart");
  nostart.erase("procStart");
  write_entry(home.path(), "7", nostart);
  write_entry(home.path(), "8", entry_for(a, "textpid", {{"pid", std::to_string(a.pid())}}));
  write_entry(home.path(), "9", entry_for(a, "spaced", {{"procStart", two_blanks}, {"updatedAt", 2}}));
  write_text(home.path() / ".claude/sessions/10.json", "{broken");
  write_text(home.path() / ".claude/sessions/11.key", entry_for(a, "key").dump());
  write_text(home.path() / ".claude/sessions/12.json", "{\"sessionId\":\"bad\xFF\",\"pid\":1}");

  EXPECT_EQ(ids(), (std::vector<std::string>{"live", "nullentry", "cli", "spaced"}));
}

#ifdef __linux__
// The agent on Linux records its start as clock ticks after boot.
TEST_F(Registry, TickStartsAsTheAgentWritesThemOnLinux) {
  Sleeper dead;
  dead.stop();
  ASSERT_FALSE(a.ticks().empty());
  write_entry(home.path(), "1", entry_for(a, "ticks", {{"procStart", a.ticks()}, {"updatedAt", 2}}));
  write_entry(home.path(), "2", entry_for(b, "text", {{"updatedAt", 1}}));
  write_entry(home.path(), "3", entry_for(dead, "dead", {{"procStart", dead.ticks()}}));
  // A pid taken over by another process starts at another tick.
  write_entry(home.path(), "4", entry_for(b, "reused", {{"procStart", std::to_string(std::stoull(b.ticks()) + 1)}}));
  write_entry(home.path(), "5", entry_for(a, "numeric", {{"procStart", std::stoull(a.ticks())}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"ticks", "text"}));
  EXPECT_TRUE(registry::local_entry("ticks").has_value());
  EXPECT_FALSE(registry::local_entry("reused").has_value());
}

#endif

TEST_F(Registry, TheRecordJoinsRegistryTranscriptTitlesAndSpawnRecord) {
  write_entry(
      home.path(), "1",
      entry_for(
          a, "s-one",
          {{"name", "scout"}, {"status", "busy"}, {"kind", "interactive"}, {"version", "2.1"}, {"updatedAt", 20}}));
  write_entry(home.path(), "2", entry_for(b, "s-orch", {{"name", "orchestrator"}, {"updatedAt", 10}}));
  write_transcript(home.path(), "s-one",
                   {{{"type", "api-request"},
                     {"querySource", "repl_main_thread"},
                     {"params", {{"model", "sonnet"}, {"output_config", {{"effort", "low"}}}}}},
                    testing_support::user_line("Write the docs")});
  write_text(naming::titles_path(), json{{"s-one", {{"human", "Maya"}, {"label", "docs"}, {"v", 2}}},
                                         {"s-orch", {{"human", "Zed"}, {"label", "x"}}}}
                                        .dump());
  write_text(spawn::spawned_path(), json{{"scout", {{"persona", "p"}, {"at", 1}}}}.dump());

  auto list = registry::to_json(registry::sessions());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (json{{"id", "s-one"},
                           {"pid", a.pid()},
                           {"cwd", "/work/s-one"},
                           {"name", "scout"},
                           {"model", "sonnet"},
                           {"effort", "low"},
                           {"status", "busy"},
                           {"kind", "interactive"},
                           {"version", "2.1"},
                           {"started", 1700000000000},
                           {"updated", 20},
                           {"doing", nullptr},
                           {"last_task", "Write the docs"},
                           {"human", "Maya"},
                           {"desc", "docs"},
                           {"ask", nullptr},
                           {"spawned", {{"persona", "p"}, {"at", 1}}},
                           {"subagents", json::array()}}));
  EXPECT_EQ(list[1]["human"], "Corvantis_Orchestrator");
  EXPECT_TRUE(list[1]["desc"].is_null());
  EXPECT_TRUE(list[1]["model"].is_null());
  // The name match wrote the session id into the spawn record.
  EXPECT_EQ(spawned()["scout"]["sid"], "s-one");
}

TEST_F(Registry, SortedByUpdatedNewestFirstStable) {
  write_entry(home.path(), "1", entry_for(a, "x1", {{"updatedAt", "soon"}}));
  write_entry(home.path(), "2", entry_for(b, "x2", {{"updatedAt", 7}}));
  write_entry(home.path(), "3", entry_for(a, "x3", {{"updatedAt", 9}}));
  auto got = ids();
  EXPECT_EQ(got, (std::vector<std::string>{"x3", "x2", "x1"}));
  auto missing = entry_for(b, "ignored", {{"updatedAt", -1}});
  missing.erase("sessionId");
  write_entry(home.path(), "4", missing);
  EXPECT_EQ(ids().back(), "null");
}

TEST_F(Registry, TwoLiveSessionsWithOneNameDoNotTakeTheRecordFromEachOther) {
  write_text(spawn::spawned_path(), json{{"dup", {{"persona", ""}, {"at", 1}, {"sid", "first"}}}}.dump());
  write_entry(home.path(), "1", entry_for(a, "first", {{"name", "dup"}}));
  write_entry(home.path(), "2", entry_for(b, "second", {{"name", "dup"}}));
  for (int i = 0; i < 3; ++i) {
    auto list = registry::to_json(registry::sessions());
    for (const auto& s : list) {
      if (s["id"] == "first") {
        EXPECT_EQ(s["spawned"]["sid"], "first");
      } else {
        EXPECT_TRUE(s["spawned"].is_null());
      }
    }
    EXPECT_EQ(spawned()["dup"]["sid"], "first");
  }
  // When the recorded session is gone, the record follows the name.
  a.stop();
  registry::to_json(registry::sessions());
  EXPECT_EQ(spawned()["dup"]["sid"], "second");
}

// A record claimed by time by a session started by hand (the launch that
// registered it failed, or recorded no pid) goes to the session that comes
// under its name, and stays with it.
TEST_F(Registry, ARecordTakenByTimeGoesToTheSessionOfItsName) {
  write_text(spawn::spawned_path(), json{{"builder", {{"persona", "builds"}, {"at", 1700000000000 - 1000}}}}.dump());
  write_entry(home.path(), "1", entry_for(a, "by-hand"));
  auto list = registry::to_json(registry::sessions());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["spawned"]["persona"], "builds");
  EXPECT_EQ(spawned()["builder"]["sid"], "by-hand");

  write_entry(home.path(), "2", entry_for(b, "named", {{"name", "builder"}, {"updatedAt", 1700000000001}}));
  registry::sessions();
  EXPECT_EQ(spawned()["builder"]["sid"], "named");
  for (int i = 0; i < 2; ++i) {
    list = registry::to_json(registry::sessions());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "named");
    EXPECT_EQ(list[0]["spawned"]["sid"], "named");
    EXPECT_TRUE(list[1]["spawned"].is_null()) << list[1]["spawned"];
    EXPECT_EQ(spawned()["builder"]["sid"], "named");
  }
}

// The name rule, for a session named "builder" and the record of that name:
// only a live session running under the same name keeps it from the session.
TEST_F(Registry, TheNameRuleTakesARecordUnlessALiveSessionOfThatNameHoldsIt) {
  const json session = {{"sessionId", "s-new"}, {"name", "builder"}, {"pid", 301}, {"startedAt", 1000300}};
  const struct {
    const char* what;
    json record;
    registry::LiveNames live;
    bool taken;
  } cases[] = {
      {"held under the same name (two live sessions of one name)",
       {{"at", 1000000}, {"sid", "s-dup"}},
       {{"s-dup", "builder"}},
       false},
      {"held by a live session without a name (claimed by time)", {{"at", 1000000}, {"sid", "s-hand"}}, {}, true},
      {"held by a live session of another name", {{"at", 1000000}, {"sid", "s-other"}}, {{"s-other", "scout"}}, true},
      {"held by a session that ended", {{"at", 1000000}, {"sid", "s-gone"}}, {{"s-dup", "builder"}}, true},
      {"held by none", {{"at", 1000000}}, {{"s-dup", "builder"}}, true},
      {"held by a live session under the same name, launched at this pid",
       {{"at", 1000000}, {"pid", 301}, {"sid", "s-dup"}},
       {{"s-dup", "builder"}},
       false},
  };
  for (const auto& c : cases) {
    const std::map<std::string, json> map = {{"builder", c.record}};
    write_text(spawn::spawned_path(), json(map).dump());
    const auto got = registry::spawn_entry(map, session, c.live);
    if (c.taken) {
      EXPECT_EQ(got, c.record) << c.what;
      EXPECT_EQ(spawned()["builder"]["sid"], "s-new") << c.what;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.what;
      EXPECT_EQ(read_text(spawn::spawned_path()), json(map).dump()) << c.what;
    }
  }
  // Nor does a session without the name take it by its process from the
  // named session that holds it; it still takes one nobody of that name
  // holds.
  const json by_hand = {{"sessionId", "s-hand"}, {"pid", 301}, {"startedAt", 1000300}};
  std::map<std::string, json> map = {{"builder", {{"at", 1000000}, {"pid", 301}, {"sid", "s-new"}}}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, by_hand, {{"s-new", "builder"}}), std::nullopt);
  EXPECT_EQ(spawned()["builder"]["sid"], "s-new");
  EXPECT_EQ(registry::spawn_entry(map, by_hand, {{"s-new", "scout"}}), map.at("builder"));
  EXPECT_EQ(spawned()["builder"]["sid"], "s-hand");
}

// Three unnamed sessions started in one folder within a second: each record
// knows the pid its launch started and goes to that session alone, whatever
// the order the listing meets them in.
TEST_F(Registry, SpawnRecordsOfSessionsStartedTogetherFollowTheirProcess) {
  const std::map<std::string, json> map = {
      {"agent-a", {{"at", 1000000}, {"pid", 301}}},
      {"agent-b", {{"at", 1000100}, {"pid", 302}}},
      {"agent-c", {{"at", 1000200}, {"pid", 303}}},
  };
  write_text(spawn::spawned_path(), json(map).dump());
  const registry::LiveNames live;
  const std::pair<int, const char*> order[] = {{303, "agent-c"}, {301, "agent-a"}, {302, "agent-b"}};
  for (const auto& [pid, key] : order) {
    auto got = registry::spawn_entry(
        map, {{"sessionId", "s" + std::to_string(pid)}, {"pid", pid}, {"startedAt", 1000300}}, live);
    EXPECT_EQ(got, map.at(key)) << pid;
    EXPECT_EQ(spawned()[key]["sid"], "s" + std::to_string(pid));
  }
  // A record a listing gave away by time before its pid was written goes
  // back to its own process, and the session that took it no longer holds it.
  std::map<std::string, json> taken = {{"agent-a", {{"at", 1000000}, {"pid", 301}, {"sid", "s302"}}},
                                       {"agent-b", {{"at", 1000100}, {"pid", 302}}}};
  write_text(spawn::spawned_path(), json(taken).dump());
  EXPECT_EQ(registry::spawn_entry(taken, {{"sessionId", "s301"}, {"pid", 301}, {"startedAt", 1000300}}, live),
            taken.at("agent-a"));
  EXPECT_EQ(spawned()["agent-a"]["sid"], "s301");
  EXPECT_EQ(registry::spawn_entry(taken, {{"sessionId", "s302"}, {"pid", 302}, {"startedAt", 1000300}}, live),
            taken.at("agent-b"));
}

// A session keeps its record when it comes back under another process
// (resumed), when a wrapper runs it below the process its launch started,
// and a record whose process ended without a session can still be claimed.
TEST_F(Registry, SpawnRecordsFollowTheSessionAcrossProcesses) {
  const std::int64_t me = ::getpid(), ended = 99999999;
  const registry::LiveNames live;
  auto entry = [](std::string sid, std::int64_t pid) {
    return json{{"sessionId", sid}, {"pid", pid}, {"startedAt", 1000300}};
  };
  // Resumed: the id matches whatever the pid; of two records with that id,
  // the one of its own process wins.
  std::map<std::string, json> map = {{"qa-1", {{"at", 1000000}, {"pid", 301}, {"sid", "s-back"}}}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, entry("s-back", 999), live), map.at("qa-1"));
  map["qa-2"] = {{"at", 1000000}, {"pid", 999}, {"sid", "s-back"}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, entry("s-back", 999), live), map.at("qa-2"));
  EXPECT_EQ(read_text(spawn::spawned_path()), json(map).dump());

  // The launch started this process; the session is its child.
  map = {{"wrapped", {{"at", 1000000}, {"pid", me}}}, {"other", {{"at", 1000000}, {"pid", 301}}}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, entry("s-child", a.pid()), live), map.at("wrapped"));
  EXPECT_EQ(spawned()["wrapped"]["sid"], "s-child");
  // Not the other way round, and not a record another session holds.
  const struct {
    json record;
    json session;
  } refused[] = {{{{"at", 1000000}, {"pid", a.pid()}}, entry("s-me", me)},
                 {{{"at", 1000000}, {"pid", me}, {"sid", "x"}}, entry("s-child", a.pid())}};
  for (const auto& c : refused) {
    map = {{"r", c.record}};
    write_text(spawn::spawned_path(), json(map).dump());
    EXPECT_EQ(registry::spawn_entry(map, c.session, live), std::nullopt) << c.record;
  }

  // By time: a record whose process still runs waits for it; one whose
  // process ended is claimed.
  map = {{"waiting", {{"at", 1000000}, {"pid", me}}}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, entry("s-new", 999), live), std::nullopt);
  map = {{"ended", {{"at", 1000000}, {"pid", ended}}}};
  write_text(spawn::spawned_path(), json(map).dump());
  EXPECT_EQ(registry::spawn_entry(map, entry("s-new", 999), live), map.at("ended"));
  EXPECT_EQ(spawned()["ended"]["sid"], "s-new");
}

TEST_F(Registry, SpawnRecordMatching) {
  const std::map<std::string, json> map = {
      {"byid", {{"sid", "s-id"}, {"at", 0}}},
      {"free", {{"at", 1000000}}},
      {"named", {{"sid", "someone-gone"}, {"at", 5}}},
  };
  const registry::LiveNames live;
  write_text(spawn::spawned_path(), json(map).dump());
  auto e = [](json extra) {
    json base = {{"sessionId", "s-new"}, {"startedAt", 1000000 + 30000}};
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  EXPECT_EQ(registry::spawn_entry(map, e({{"sessionId", "s-id"}, {"startedAt", nullptr}}), live), map.at("byid"));
  EXPECT_EQ(registry::spawn_entry(map, e({{"sessionId", 4}, {"name", "named"}}), live), std::nullopt);
  EXPECT_EQ(registry::spawn_entry(map, e({{"startedAt", 1000000 + 120000}}), live), std::nullopt);
  EXPECT_EQ(registry::spawn_entry(map, e({{"startedAt", 1000000 - 1}}), live), std::nullopt);
  EXPECT_EQ(registry::spawn_entry(map, e({{"startedAt", "1030000"}}), live), std::nullopt);
  EXPECT_EQ(read_text(spawn::spawned_path()), json(map).dump());  // none of these wrote

  EXPECT_EQ(registry::spawn_entry(map, e({}), live), map.at("free"));
  EXPECT_EQ(spawned()["free"]["sid"], "s-new");
  EXPECT_EQ(registry::spawn_entry(map, e({{"name", "named"}}), live), map.at("named"));
  EXPECT_EQ(spawned()["named"]["sid"], "s-new");
  EXPECT_EQ(registry::spawn_entry({}, e({}), live), std::nullopt);
}

TEST_F(Registry, LocalEntryChecksTheIdThenTheProcess) {
  Sleeper dead;
  dead.stop();
  write_entry(home.path(), "1", entry_for(a, "aa-11", {{"name", "n"}}));
  write_entry(home.path(), "2", entry_for(dead, "bb-22"));
  auto got = registry::local_entry("aa-11");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->messagingSocketPath, "/tmp/none.sock");
  EXPECT_EQ(record::raw(*got, &registry::Entry::name), "n");
  for (const char* id : {"bb-22", "AA-11", "cc"}) {
    auto miss = registry::local_entry(id);
    ASSERT_FALSE(miss) << id;
    EXPECT_EQ(miss.error(), (err::Error{err::Kind::not_found, "session is not running"}));
  }
}

// Files older than a moment are kept between listings while unchanged, and
// an entry whose process is gone is not asked about again: each step below
// changes the folder the way the agent does and lists again.
TEST_F(Registry, AListingReadsAgainOnlyWhatChanged) {
  Sleeper dead;
  dead.stop();
  const auto dir = home.path() / ".claude/sessions";
  auto age = [&](const std::string& file, int minutes) {
    std::filesystem::last_write_time(dir / (file + ".json"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(minutes));
  };
  auto status_of = [&](const std::string& id) {
    for (const auto& s : registry::to_json(registry::sessions()))
      if (s["id"] == id) return s["status"].get<std::string>();
    return std::string("not listed");
  };
  write_entry(home.path(), "1", entry_for(a, "one", {{"status", "busy"}, {"updatedAt", 2}}));
  write_entry(home.path(), "2", entry_for(dead, "two", {{"status", "idle"}, {"updatedAt", 1}}));
  age("1", 10);
  age("2", 10);
  EXPECT_EQ(ids(), (std::vector<std::string>{"one"}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"one"}));  // from what the first listing kept

  // Rewritten in place to the same size: the new stamp is enough.
  write_entry(home.path(), "1", entry_for(a, "one", {{"status", "idle"}, {"updatedAt", 2}}));
  age("1", 9);
  EXPECT_EQ(status_of("one"), "idle");
  // The gone session's file taken by a running one is listed at once.
  write_entry(home.path(), "2", entry_for(b, "two", {{"status", "idle"}, {"updatedAt", 1}}));
  age("2", 9);
  EXPECT_EQ(ids(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(registry::local_entry("two"));
  std::filesystem::remove(dir / "1.json");
  EXPECT_EQ(ids(), (std::vector<std::string>{"two"}));
}

TEST_F(Registry, NoRegistryFolder) {
  EXPECT_EQ(registry::to_json(registry::sessions()), json::array());
  EXPECT_FALSE(registry::local_entry("a"));
}

// The agent CLI owns its registry files: an entry keeps what it does not
// name, and a pid counts only as a signed 64-bit integer (a session without
// one is asked about as pid 0, which no process has).
TEST(RegistryEntry, ReadLenientlyAndWrittenBackAsItWas) {
  struct Case {
    json pid;
    std::optional<std::int64_t> want;
  } cases[] = {{42, 42},
               {json(9223372036854775807LL), 9223372036854775807LL},
               {json(9223372036854775808ULL), std::nullopt},
               {-3, -3},
               {"42", std::nullopt},
               {4.0, std::nullopt},
               {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    const json file{{"pid", c.pid}, {"sessionId", "s1"}, {"messagingSocketPath", 7}, {"future", {{"x", 1}}}};
    const auto e = record::from_json<registry::Entry>(file);
    ASSERT_TRUE(e) << c.pid;
    EXPECT_EQ(e->pid, c.want) << c.pid;
    EXPECT_EQ(e->sessionId, "s1");
    EXPECT_FALSE(e->messagingSocketPath);
    EXPECT_EQ(record::to_json(*e), file) << c.pid;
  }
  EXPECT_FALSE(record::from_json<registry::Entry>(json::array()));
}

TEST(AttachTasks, RecentTasksOfTheNamedAgent) {
  using namespace std::chrono;
  const system_clock::time_point now = date::sys_days(date::year{2026} / 3 / 10) + hours(12);
  auto ago = [&](hours h) -> std::string { return date::format("%FT%TZ", floor<seconds>(now - h)); };
  const json tasks = json::array({
      {{"agent", "Scout-7"}, {"status", "pending"}, {"updated", ago(hours(13))}},
      {{"agent", "scout"}, {"status", "done"}, {"updated", ago(hours(13))}},
      {{"agent", "scout"}, {"status", "done"}, {"updated", ago(hours(11))}},
      {{"agent", "scout"}, {"status", "active"}, {"updated", ago(hours(73))}},
      {{"agent", "scout"}, {"updated", "yesterday"}},
      {{"agent", "scout"}, {"updated", "2026-03-10T14:00:00.5+02:00"}},
      {{"agent", "scout"}, {"updated", "2030-01-01T00:00:00Z"}},
      {{"agent", "scout"}, {"updated", "2026-02-30T00:00:00Z"}},
      {{"agent", "scout"}, {"updated", "2026-03-10t11:00:00z"}},
      {{"agent", "other"}, {"updated", ago(hours(1))}},
      {{"agent", 5}, {"updated", ago(hours(1))}},
      // Past the nanosecond clock's range (found by fuzzing: signed overflow).
      {{"agent", "scout"}, {"updated", "4050-12-12T10:00:00Z"}},
      {{"agent", "scout"}, {"updated", "0001-01-01T00:00:00Z"}},
  });
  auto got = registry::attach_tasks(tasks, now, "scout");
  EXPECT_EQ(got, (json::array({tasks[0], tasks[2], tasks[5], tasks[6], tasks[8], tasks[11]})));
  EXPECT_EQ(registry::attach_tasks(tasks, now, ""), json::array());
}

TEST(Caller, FindsBySessionIdOrParentPid) {
  auto raw = nlohmann::json::parse(R"([
    {"id": "a", "pid": 10},
    {"id": "b", "pid": 20},
    {"id": "c", "pid": 123.0},
    {"id": "d", "pid": 0}
  ])");
  std::vector<registry::LocalSession> sessions;
  for (const auto& s : raw) sessions.push_back(record::from_json<registry::LocalSession>(s).value());
  auto id_of = [&](std::string_view id, std::int64_t pid) {
    auto r = registry::caller(sessions, id, pid);
    return r ? r->id.value_or("?") : std::string("none");
  };
  EXPECT_EQ(id_of("b", 0), "b");
  EXPECT_EQ(id_of("", 20), "b");
  EXPECT_EQ(id_of("b", 10), "a");  // an earlier pid match wins over a later id match
  EXPECT_EQ(id_of("", 0), "none");
  EXPECT_EQ(id_of("", 123), "none");  // a floating-point pid never matches
  EXPECT_EQ(id_of("zzz", -1), "none");
  EXPECT_FALSE(registry::caller({}, "a", 10));
}

}  // namespace
