#include "core/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/postgrest.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using testing_support::eventually;

using testing_support::ServerProcess;
using testing_support::Supabase;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const std::filesystem::path& p, const std::string& text, std::int64_t mtime_ms) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = mtime_ms / 1000;
  t[0].tv_nsec = t[1].tv_nsec = (mtime_ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::int64_t file_ms(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Waits for what a background worker does; gives up after a generous time.
std::string row(const Supabase& sb, const std::string& key) {
  return sb.db.sql("select value::text || '|' || updated_ms from corvantis_store where key = '" + key + "'");
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

void seed(const Supabase& sb, const std::string& key, const nlohmann::json& value, std::int64_t updated) {
  sb.db.sql("insert into corvantis_store values (" + sql_text(key) + ", " + sql_text(value.dump()) + "::jsonb, " +
            std::to_string(updated) + ")");
}

const nlohmann::json kState = {
    {"active", "w"},
    {"workspaces",
     {{{"id", "w"}, {"name", "W"}, {"hue", 3}, {"gemini_key", "gem"}, {"folder", "/tmp"}, {"repos", {"o/n"}}}}},
    {"calendars", {"https://cal.example/private.ics"}},
    {"linear_key", "lin_secret"},
};

TEST(StoreMirror, ASaveReachesTheStoreWithoutLocalOnlyFields) {
  Supabase sb;
  ServerProcess s(ServerProcess::Options{.env = sb.env("sb_secret_abc")});
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  ASSERT_TRUE(eventually([&] { return !row(sb, "state.json").empty(); })) << s.err();

  const auto r = row(sb, "state.json");
  const auto value = nlohmann::json::parse(r.substr(0, r.rfind('|')));
  EXPECT_EQ(value, nlohmann::json::parse(R"({"active":"w","agent_chat":true,"whatsapp":false,
    "workspaces":[{"id":"w","name":"W","hue":3,"filters":[],"cyrus":[],"repos":["o/n"]}]})"));
  // Stamped with the time the file was written, so the next start neither pulls nor pushes it.
  const auto file = s.home() / ".corvantis" / "state.json";
  EXPECT_EQ(std::stoll(r.substr(r.rfind('|') + 1)), file_ms(file));

  const auto reqs = sb.rest.requests();
  ASSERT_FALSE(reqs.empty());
  const auto& post = reqs.back();
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/rest/v1/corvantis_store");
  EXPECT_EQ(post["headers"]["apikey"], "sb_secret_abc");
  EXPECT_EQ(post["headers"]["prefer"], "return=representation,resolution=merge-duplicates");
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
  EXPECT_FALSE(post["headers"].contains("authorization"));
  EXPECT_EQ(post["body"].get<std::string>().find("lin_secret"), std::string::npos);
  // The start-up pull came first.
  EXPECT_EQ(reqs.front()["method"], "GET");
  EXPECT_EQ(reqs.front()["query"], "select=key%2Cvalue%2Cupdated_ms");
}

TEST(StoreMirror, AKeyInTokenFormAlsoTravelsAsBearer) {
  Supabase sb;
  ServerProcess s(ServerProcess::Options{.env = sb.env("eyJhbGciOiJIUzI1NiJ9.e30.sig")});
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  ASSERT_TRUE(eventually([&] { return !row(sb, "state.json").empty(); }));
  const auto reqs = sb.rest.requests();
  EXPECT_EQ(reqs.back()["headers"]["authorization"], "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig");
  EXPECT_EQ(reqs.back()["headers"]["apikey"], "eyJhbGciOiJIUzI1NiJ9.e30.sig");
}

TEST(StoreMirror, AFailedSendIsOneLineAndLaterSavesStillGo) {
  testing_support::Postgres db;  // no store table
  testing_support::Postgrest rest(db);
  ServerProcess s(ServerProcess::Options{.env = {{"SUPABASE_URL", rest.base()}, {"SUPABASE_SECRET", "k"}}});
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  ASSERT_TRUE(eventually([&] { return s.err().find("supabase state.json: ") != std::string::npos; }));
  EXPECT_NE(s.err().find("supabase state.json: 404 Not Found: {"), std::string::npos) << s.err();

  db.sql(
      "create table public.corvantis_store (key text primary key, value jsonb not null, updated_ms bigint not null)");
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  EXPECT_TRUE(eventually([&] { return db.sql("select count(*) from corvantis_store") == "1\n"; }));
}

TEST(StoreMirror, AHungStoreRequestDoesNotStopLaterMirroring) {
  std::atomic<int> calls{0};
  testing_support::StubServer stub([&](const testing_support::StubServer::Request& r) {
    if (r.method == "GET") return testing_support::StubServer::Response{.body = "[]"};
    // The first send hangs far past the limit; the rest answer at once.
    return testing_support::StubServer::Response{.status = 201, .body = "[]", .delay_ms = calls++ == 0 ? 3000 : 0};
  });
  ServerProcess s(ServerProcess::Options{
      .env = {{"SUPABASE_URL", stub.base()}, {"SUPABASE_SECRET", "k"}, {"CORVANTIS_STORE_TIMEOUT_MS", "300"}}});
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", kState).status, 200u);
  EXPECT_TRUE(eventually([&] { return calls >= 2; }));
  EXPECT_TRUE(eventually([&] {
    return s.err().find("supabase state.json: can't reach Supabase: ") != std::string::npos;
  })) << s.err();
}

TEST(StorePull, NewerRowsAreWrittenOlderFilesArePushed) {
  Supabase sb;
  testing_support::TempDir home;
  const auto dir = home.path() / ".corvantis";
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto old = now - 3600 * 1000;

  // Local settings with the fields that never leave this machine, older than the row.
  put_file(dir / "state.json", kState.dump(2), old);
  seed(sb, "state.json",
       {{"active", "w"},
        {"workspaces", {{{"id", "w"}, {"name", "From store"}, {"hue", 9}}, {{"id", "new"}, {"name", "N"}, {"hue", 1}}}},
        {"agent_chat", false}},
       now);
  // A newer row for the page state and a persona; rows that are never written.
  put_file(dir / "ui.json", R"({"old":true})", old);
  seed(sb, "ui.json", {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}, now);
  seed(sb, "personas/Ada.md", "# Ada\nline", now);
  seed(sb, "spawned.json", {{"x", 1}}, now);
  seed(sb, "personas/../../evil.md", "x", now);
  // A local file newer than its row, and one with no row at all.
  put_file(dir / "todos.json", R"([{"id":"t1"}])", now - 1000);
  seed(sb, "todos.json", nlohmann::json::array(), old);
  put_file(dir / "flows.json", R"([])", old);
  // A row and a file of the same time: left alone.
  put_file(dir / "bus.json", R"([1])", old);
  seed(sb, "bus.json", {2}, old);

  ServerProcess s(ServerProcess::Options{.env = sb.env(), .home = home.path()});

  auto state = nlohmann::json::parse(slurp(dir / "state.json"));
  EXPECT_EQ(state["workspaces"][0]["name"], "From store");
  EXPECT_EQ(state["workspaces"][0]["gemini_key"], "gem");
  EXPECT_EQ(state["workspaces"][0]["folder"], "/tmp");
  EXPECT_FALSE(state["workspaces"][1].contains("gemini_key"));
  EXPECT_EQ(state["linear_key"], "lin_secret");
  EXPECT_EQ(state["calendars"], kState["calendars"]);
  EXPECT_EQ(state["agent_chat"], false);
  EXPECT_EQ(slurp(dir / "ui.json"), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(slurp(dir / "personas" / "Ada.md"), "# Ada\nline");
  EXPECT_FALSE(std::filesystem::exists(dir / "spawned.json"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "evil.md"));
  EXPECT_EQ(slurp(dir / "bus.json"), "[1]");
  auto get = testing_support::get(s.base() + "/api/state");
  EXPECT_EQ(get.status, 200u) << get.body;

  EXPECT_TRUE(eventually([&] {
    return row(sb, "todos.json") == "[{\"id\": \"t1\"}]|" + std::to_string(file_ms(dir / "todos.json")) + "\n";
  })) << row(sb, "todos.json");
  EXPECT_TRUE(eventually([&] { return row(sb, "flows.json") == "[]|" + std::to_string(old) + "\n"; }));
  EXPECT_EQ(row(sb, "bus.json"), "[2]|" + std::to_string(old) + "\n");
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The copies of rows kept beside a file.
std::vector<std::filesystem::path> row_copies(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name + ".damaged-row-")) out.push_back(it->path());
  return out;
}

std::string utc_stamp(std::int64_t ms) {
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

// A row this build does not read (a newer build elsewhere may have written
// it), newer than a good local file: the start keeps the row's value beside
// the file and sends the file over the row, which then stays quiet at the
// next start. Without a good local file the row stays as it is.
TEST(StorePull, ARefusedRowNewerThanAGoodFileIsKeptBesideItAndReplaced) {
  Supabase sb;
  testing_support::TempDir home;
  const auto dir = home.path() / ".corvantis";
  const auto now = now_ms();
  const auto old = now - 3600 * 1000;
  const auto todos = nlohmann::json::parse(R"([{"id":"t1","text":"a"}])");
  put_file(dir / "todos.json", todos.dump(), old);
  seed(sb, "todos.json", {{"oops", 2}}, now);
  put_file(dir / "state.json", kState.dump(2), old);
  const nlohmann::json bad_state = {{"active", "w"}, {"workspaces", "not a list"}};
  seed(sb, "state.json", bad_state, now);
  seed(sb, "flows.json", {{"oops", 3}}, now);  // no local file
  put_file(dir / "bus.json", "{}", old);       // a damaged local file
  seed(sb, "bus.json", {{"oops", 4}}, now);

  {
    ServerProcess s(ServerProcess::Options{.env = sb.env(), .home = home.path()});
    EXPECT_EQ(slurp(dir / "todos.json"), todos.dump());
    EXPECT_EQ(slurp(dir / "state.json"), kState.dump(2));
    for (const auto& [name, value] :
         {std::pair{"todos.json", nlohmann::json{{"oops", 2}}}, {"state.json", bad_state}}) {
      EXPECT_EQ(row_copies(dir, name), std::vector{dir / (std::string(name) + ".damaged-row-" + utc_stamp(now))});
      EXPECT_EQ(slurp(dir / (std::string(name) + ".damaged-row-" + utc_stamp(now))), value.dump(2)) << name;
      EXPECT_NE(s.err().find(std::string("restore ") + name + ": "), std::string::npos) << s.err();
    }
    EXPECT_NE(s.err().find("restore todos.json: a damaged row, not written: "), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("restore state.json: not a settings record: "), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("; kept as todos.json.damaged-row-" + utc_stamp(now) +
                           ", and the local file is queued for the store in its place"),
              std::string::npos)
        << s.err();
    for (const auto* name : {"todos.json", "state.json"})
      EXPECT_TRUE(eventually([&] { return row(sb, name).ends_with("|" + std::to_string(old) + "\n"); }))
          << row(sb, name);
    const auto t = row(sb, "todos.json");
    EXPECT_EQ(nlohmann::json::parse(t.substr(0, t.find('|'))), todos);
    const auto r = row(sb, "state.json");
    EXPECT_EQ(r.find("lin_secret"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(r.substr(0, r.find('|')))["workspaces"][0]["name"], "W");
    // Nothing good to send in their place: the rows stay.
    EXPECT_NE(s.err().find("restore flows.json: a damaged row, not written: "), std::string::npos) << s.err();
    EXPECT_NE(s.err().find("restore bus.json: a damaged row, not written: "), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("kept as flows.json"), std::string::npos) << s.err();
    EXPECT_EQ(s.err().find("kept as bus.json"), std::string::npos) << s.err();
    EXPECT_TRUE(row_copies(dir, "flows.json").empty());
    EXPECT_TRUE(row_copies(dir, "bus.json").empty());
    EXPECT_EQ(row(sb, "flows.json"), "{\"oops\": 3}|" + std::to_string(now) + "\n");
  }
  ServerProcess again(ServerProcess::Options{.env = sb.env(), .home = home.path()});
  EXPECT_EQ(again.err().find("restore todos.json"), std::string::npos) << again.err();
  EXPECT_EQ(again.err().find("restore state.json"), std::string::npos) << again.err();
  EXPECT_EQ(slurp(dir / "todos.json"), todos.dump());
  EXPECT_EQ(row_copies(dir, "todos.json").size(), 1u);
  EXPECT_EQ(row_copies(dir, "state.json").size(), 1u);
}

// When the file could not be sent over the row, the next start meets the
// same row again: it keeps no second copy of it, and sends the file again.
TEST(StorePull, ARowKeptBesideTheFileIsKeptOnce) {
  const auto now = now_ms();
  const auto rows = nlohmann::json::array({{{"key", "todos.json"}, {"value", {{"oops", 2}}}, {"updated_ms", now}}});
  std::atomic<int> posts{0};
  testing_support::StubServer stub([&](const testing_support::StubServer::Request& r) {
    if (r.method == "GET") return testing_support::StubServer::Response{.body = rows.dump()};
    ++posts;
    return testing_support::StubServer::Response{.status = 503, .body = R"({"message":"down"})"};
  });
  testing_support::TempDir home;
  const auto dir = home.path() / ".corvantis";
  put_file(dir / "todos.json", "[]", now - 60000);
  for (int start = 1; start <= 2; ++start) {
    ServerProcess s(
        ServerProcess::Options{.env = {{"SUPABASE_URL", stub.base()}, {"SUPABASE_SECRET", "k"}}, .home = home.path()});
    EXPECT_NE(s.err().find("kept as todos.json.damaged-row-" + utc_stamp(now)), std::string::npos) << s.err();
    EXPECT_TRUE(eventually([&] { return posts == start; }));
    EXPECT_EQ(row_copies(dir, "todos.json").size(), 1u) << start;
  }
  EXPECT_EQ(slurp(dir / "todos.json"), "[]");
}

std::vector<std::string> damaged_copies(const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name + ".damaged-")) out.push_back(it->path());
  return out;
}

// Files edited by hand into JSON that their owners set aside: the store
// carries such content neither way, so it does not come back at every start
// and never reaches another machine; a row holding it (an older build sent
// it) is neither pulled nor emptied nor deleted.
TEST(StorePull, WhatItsOwnerSetsAsideNeverTravels) {
  Supabase sb;
  testing_support::TempDir home;
  const auto dir = home.path() / ".corvantis";
  const auto now = now_ms();
  put_file(dir / "flows.json", R"({"oops": 1})", now);
  put_file(dir / "todos.json", R"({"oops": 1})", now);
  seed(sb, "todos.json", {{"oops", 2}}, now - 60000);

  for (int start = 0; start < 4; ++start) {
    ServerProcess s(ServerProcess::Options{.env = sb.env(), .home = home.path()});
    EXPECT_EQ(testing_support::get(s.base() + "/api/flows").body, "[]");
    EXPECT_EQ(testing_support::get(s.base() + "/api/todos").body, "[]");
    EXPECT_NE(s.err().find("restore todos.json: a damaged row, not written: "), std::string::npos) << s.err();
    // A save queued now is sent after whatever the start pushed.
    auto state = kState;
    state["workspaces"][0]["hue"] = 100 + start;
    ASSERT_EQ(testing_support::send_json("PUT", s.base() + "/api/state", state).status, 200u);
    ASSERT_TRUE(eventually([&] {
      return row(sb, "state.json").find("\"hue\": " + std::to_string(100 + start)) != std::string::npos;
    })) << row(sb, "state.json");
  }
  for (const std::string name : {"flows.json", "todos.json"}) {
    const auto copies = damaged_copies(dir, name);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(slurp(copies[0]), R"({"oops": 1})");
  }
  EXPECT_EQ(row(sb, "flows.json"), "");
  EXPECT_EQ(row(sb, "todos.json"), "{\"oops\": 2}|" + std::to_string(now - 60000) + "\n");

  ServerProcess second(ServerProcess::Options{.env = sb.env()});
  const auto theirs = second.home() / ".corvantis";
  EXPECT_FALSE(std::filesystem::exists(theirs / "todos.json"));
  EXPECT_TRUE(damaged_copies(theirs, "todos.json").empty());
  EXPECT_EQ(testing_support::get(second.base() + "/api/todos").body, "[]");
  EXPECT_NE(second.err().find("restore todos.json: a damaged row, not written: "), std::string::npos) << second.err();
}

// A good row older than a local file damaged by hand: the start keeps the
// damaged file aside and puts the row in its place, and sends nothing back.
TEST(StorePull, AGoodRowReplacesANewerDamagedFile) {
  Supabase sb;
  const auto now = now_ms();
  const auto older = now - 60000;
  const auto flows = nlohmann::json::parse(
      R"([{"id":"f","name":"F","nodes":[{"id":"a","agent":"x","preset":null,"note":"","x":0,"y":0}],"edges":[]}])");
  seed(sb, "flows.json", flows, older);
  struct Case {
    std::string key, local;
    nlohmann::json good;  // seeded when not null
  };
  // Each list is one home and one start.
  const std::vector<std::vector<Case>> homes = {
      {
          {"flows.json", R"({"oops": 1})", nullptr},
          {"todos.json", R"("text")", nlohmann::json::parse(R"([{"id":"t1","text":"a"}])")},
          {"bus.json", R"({})", nlohmann::json::parse(R"([{"seq":1,"text":"hi"}])")},
          {"ui.json", R"([1])", nlohmann::json::parse(R"({"w":{"tab":"a"}})")},
          {"questions.json", R"({"u": )", nlohmann::json::parse(R"({"u":{"q":true}})")},
          {"session-titles.json", "not json", nlohmann::json::parse(R"({"s":{"title":"T"}})")},
      },
      {{"flows.json", R"([{"id":"f","id":"g","name":"F"}])", nullptr}},  // a key given twice
  };
  for (const auto& cases : homes) {
    testing_support::TempDir home;
    const auto dir = home.path() / ".corvantis";
    for (const auto& c : cases) {
      put_file(dir / c.key, c.local, now);
      if (!c.good.is_null()) seed(sb, c.key, c.good, older);
    }
    ServerProcess s(ServerProcess::Options{.env = sb.env(), .home = home.path()});
    for (const auto& c : cases) {
      const auto good = c.good.is_null() ? flows : c.good;
      EXPECT_EQ(nlohmann::json::parse(slurp(dir / c.key)), good) << c.key;
      const auto copies = damaged_copies(dir, c.key);
      ASSERT_EQ(copies.size(), 1u) << c.key;
      EXPECT_EQ(slurp(copies[0]), c.local) << c.key;
      const auto r = row(sb, c.key);
      ASSERT_NE(r.find('|'), std::string::npos) << c.key;
      EXPECT_EQ(nlohmann::json::parse(r.substr(0, r.find('|'))), good) << c.key;
      EXPECT_EQ(r.substr(r.find('|') + 1), std::to_string(older) + "\n") << c.key;
    }
  }
}

TEST(StorePull, ASlowStoreHoldsTheStartBackOnlyUntilTheCap) {
  testing_support::StubServer stub([](const testing_support::StubServer::Request&) {
    return testing_support::StubServer::Response{.body = "[]", .delay_ms = 4000};
  });
  testing_support::TempDir home;
  put_file(home.path() / ".corvantis" / "ui.json", "{}", 1000);
  ServerProcess s(ServerProcess::Options{
      .env = {{"SUPABASE_URL", stub.base()}, {"SUPABASE_SECRET", "k"}, {"CORVANTIS_RESTORE_MS", "300"}},
      .home = home.path()});
  EXPECT_FALSE(s.startup_line().empty());
  EXPECT_NE(s.err().find("supabase sync off: can't reach Supabase: "), std::string::npos) << s.err();
  // Cut before anything was pushed or written.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(StorePull, WithoutAProjectTheStartSaysSoOnce) {
  ServerProcess s;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(testing_support::send_json("POST", s.base() + "/api/todos/add", {{"text", "t"}}).status, 200u);
  const auto err = s.err();
  const std::string said = "Supabase isn't set up";
  EXPECT_NE(err.find("supabase sync off: " + said + "; add your project in Corvantis Settings \u2192 Setup"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

}  // namespace
