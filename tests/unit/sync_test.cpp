/*
 * Checks the store's mirror, which copies chosen files of the data folder to a remote table as
 * rows of key and value. key_of decides which paths take part, to_bytes turns a pulled value back
 * into file text, and write_atomic queues a row once start_mirror has run. Certain settings fields
 * stay local: they are stripped on the way out and put back from the local file on the way in.
 * Home gives each test its own data folder, and a StubServer records what the mirror sends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/store.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using testing_support::StubServer;

// Build this before calling the store, whose keys are relative to the data folder under HOME.
struct Home {
  testing_support::TempDir dir;
  Home() { ::setenv("HOME", dir.path().c_str(), 1); }
  // Returns the path without creating the folder; tests that write there directly create it first.
  std::filesystem::path data() const { return dir.path() / ".corvantis"; }
};

TEST(StoreKeys, OnlyTheMirroredFiles) {
  Home home;
  const auto d = home.data();
  const std::pair<std::filesystem::path, std::optional<std::string>> cases[] = {
      {d / "state.json", "state.json"},
      {d / "session-titles.json", "session-titles.json"},
      {d / "personas" / "Ada.md", "personas/Ada.md"},
      {d / "personas" / "team" / "Ada.md", "personas/team/Ada.md"},
      {d / "personas" / ".md", "personas/.md"},
      {d / "personas" / "Ada.txt", std::nullopt},
      {d / "running.json", std::nullopt},
      {d / "spawned.json", std::nullopt},
      {d / ".env", std::nullopt},
      {d / "sub" / "state.json", std::nullopt},
      {home.dir.path() / "state.json", std::nullopt},
      {"/etc/state.json", std::nullopt},
      {d / "personas" / "\xFF.md", std::nullopt},
  };
  // Personas may be nested at any depth shown here, but state.json counts just at the top of the
  // data folder. The name with the byte FF is not valid UTF-8 and gets no key.
  for (const auto& [path, key] : cases) EXPECT_EQ(store::key_of(path), key) << path;
}

TEST(StoreBytes, PulledValuesAsFiles) {
  Home home;
  // A string value is written as it is. Other values are indented by two spaces, with sorted keys
  // and no final newline.
  EXPECT_EQ(store::to_bytes("personas/a.md", "text\n").value(), "text\n");
  EXPECT_EQ(store::to_bytes("personas/a.md", {{"x", 1}}).value(), "{\n  \"x\": 1\n}");
  EXPECT_EQ(store::to_bytes("todos.json", nlohmann::json::parse(R"({"b":[1],"a":"é"})")).value(),
            "{\n  \"a\": \"é\",\n  \"b\": [\n    1\n  ]\n}");

  // No local file: the row as it is, if it is a settings record.
  const nlohmann::json remote = {
      {"active", "a"}, {"workspaces", {{{"id", "a"}, {"name", "A"}, {"hue", 1}}, {{"name", "no id"}, {"hue", 2}}}}};
  // The [1] is the zero-based position of the workspace without an id; one bad entry rejects the
  // whole record.
  EXPECT_EQ(store::to_bytes("state.json", remote).error(),
            "not a settings record: `workspaces`: [1]: missing field `id`");
  const nlohmann::json good = {{"active", "a"}, {"workspaces", {{{"id", "a"}, {"name", "A"}, {"hue", 1}}}}};
  EXPECT_EQ(nlohmann::json::parse(store::to_bytes("state.json", good).value()), good);
  EXPECT_FALSE(store::to_bytes("state.json", nlohmann::json::array()));

  // The local-only fields come back from the local file; null ones are not copied.
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "state.json") << R"({"active":"a","calendars":["https://c"],"linear_key":null,
    "workspaces":[{"id":"a","name":"A","hue":1,"gemini_key":"g","folder":"/f"},{"id":"b","folder":"/b"}]})";
  auto merged = nlohmann::json::parse(store::to_bytes("state.json", good).value());
  EXPECT_EQ(merged["calendars"], nlohmann::json::array({"https://c"}));
  EXPECT_FALSE(merged.contains("linear_key"));
  // The pulled row has neither field, so both values come from the local record of workspace "a".
  EXPECT_EQ(merged["workspaces"][0]["gemini_key"], "g");
  EXPECT_EQ(merged["workspaces"][0]["folder"], "/f");

  // A local file that cannot be read is never silently dropped from the merge.
  std::filesystem::remove(home.data() / "state.json");
  // A directory under the file's name exists but cannot be read as a file, which must give an
  // error and not pass for "no local file".
  std::filesystem::create_directories(home.data() / "state.json");
  EXPECT_FALSE(store::to_bytes("state.json", good));
}

TEST(StoreMirror, QueuesScrubbedValuesInOrderAndSkipsOthers) {
  Home home;
  // The stub's handler and this test both use rows, so each access takes mu. Both are declared
  // before the stub, and so are destroyed after it.
  std::mutex mu;
  std::vector<nlohmann::json> rows;
  StubServer stub([&](const StubServer::Request& r) {
    std::lock_guard lock(mu);
    rows.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
    return StubServer::Response{.status = 201, .body = "[]"};
  });
  ::setenv("SUPABASE_URL", stub.base().c_str(), 1);
  ::setenv("SUPABASE_SECRET", "k", 1);

  const auto d = home.data();
  EXPECT_TRUE(store::write_atomic(d / "running.json", "{}"));  // before the mirror is on: dropped anyway
  // The stub and the project variables are in place by now, since a queued row may be sent at
  // once.
  store::start_mirror();
  EXPECT_TRUE(store::write_atomic(d / "spawned.json", "{}"));
  EXPECT_TRUE(store::write_atomic(d / "ui.json", "not json"));
  EXPECT_TRUE(store::write_atomic(d / "state.json", "[1]"));  // not an object: never sent
  // What each owner would set aside as damaged is never sent.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"flows.json", R"({"oops": 1})"},
           {"flows.json", R"([{"id":"f","id":"g","name":"F"}])"},
           {"flows.json", R"([{"name":"no id"}])"},
           {"todos.json", R"({"oops": 1})"},
           {"bus.json", R"("text")"},
           {"ui.json", R"([1])"},
           {"questions.json", R"({"a": )"},
           {"session-titles.json", "not json"},
       })
    EXPECT_TRUE(store::write_atomic(d / name, text));
  EXPECT_TRUE(store::write_atomic(d / "personas" / "sub" / "Ada.md", "# Ada \xFF"));
  EXPECT_TRUE(store::write_atomic(
      d / "state.json",
      R"({"active":"a","calendars":["x"],"linear_key":"l","workspaces":[{"id":"a","gemini_key":"g","folder":"f"},3]})"));
  // Passing nullopt for the value asks for the row to be deleted; no local file of that name is
  // needed here.
  store::enqueue("personas/Old.md", std::nullopt);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock has a block of its own so that it is released before the sleep; holding it would
      // keep the handler from adding rows.
      std::lock_guard lock(mu);
      if (rows.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more should come
  std::lock_guard lock(mu);
  // The three are the persona, the last state.json and the deletion, in the order they were
  // queued.
  ASSERT_EQ(rows.size(), 3u);
  auto persona = nlohmann::json::parse(rows[0]["body"].get<std::string>());
  EXPECT_EQ(persona["key"], "personas/sub/Ada.md");
  EXPECT_EQ(persona["value"], "# Ada \xEF\xBF\xBD");
  auto state = nlohmann::json::parse(rows[1]["body"].get<std::string>());
  // calendars, linear_key, gemini_key and folder are gone, while the entry 3, which is not an
  // object, passes through unchanged.
  EXPECT_EQ(state["value"], nlohmann::json::parse(R"({"active":"a","workspaces":[{"id":"a"},3]})"));
  // The row carries the file's modification time, not the time of sending.
  EXPECT_EQ(state["updated_ms"], files::mtime_ms(d / "state.json").value());
  EXPECT_EQ(rows[2]["method"], "DELETE");
  // The key is an equality filter in the query, with its slash encoded as %2F.
  EXPECT_EQ(rows[2]["target"], "/rest/v1/corvantis_store?key=eq.personas%2FOld.md");
  ::unsetenv("SUPABASE_URL");
  ::unsetenv("SUPABASE_SECRET");
}

}  // namespace
