/*
 * Exercises the registry of spawned agents, a JSON object on disk keyed by agent name, by calling
 * register_spawn and mark_spawn and then reading the file back. Each test points HOME at its own
 * temporary folder, so no test sees another's records. Between them the tests cover name rules,
 * generated names, updates to records already registered, and registries that are damaged,
 * unreadable or impossible to write.
 */
#include "sessions/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/http/reply.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

class Spawn : public ::testing::Test {
 protected:
  // The final 1 makes setenv replace the HOME left by an earlier test; without it, later tests
  // would share the first one's registry.
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  // Parses the file afresh on each call, so assertions see what is on disk, and malformed text
  // throws and fails the test.
  json registry() { return json::parse(read_text(spawn::spawned_path())); }
  TempDir home;
};

TEST_F(Spawn, NameRules) {
  const std::string bad = "name: up to 40 letters, numbers, space - _ .";
  struct Case {
    std::string name;
    std::string expect;  // registered name, or the error text
  } cases[] = {
      {"  Ada Lovelace  ", "Ada Lovelace"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'y'), bad},
      {"-dash", bad},
      {"a/b", bad},
      {"caf\xC3\xA9", bad},
      {"v1.2_ok-x", "v1.2_ok-x"},
      {"ada lovelace", "ada lovelace"},  // differs from the first only in case
      {"Ada Lovelace", "an agent with that name already exists"},
  };
  // The rows share one registry and run in order: the last is refused because the first has
  // already registered the same name.
  for (const auto& c : cases) {
    auto r = spawn::register_spawn(c.name, std::nullopt);
    if (r) {
      EXPECT_EQ(*r, c.expect) << c.name;
    } else {
      const auto reply = http::reply(r.error());
      EXPECT_EQ(reply.status, 400u) << c.name;
      EXPECT_EQ(reply.body, c.expect) << c.name;
    }
  }
  // Four of the nine rows register: the trimmed name, the 40 x's, v1.2_ok-x and the lower-case
  // one. Refused names leave no record.
  EXPECT_EQ(registry().size(), 4u);
}

TEST_F(Spawn, RecordsAndGeneratedNames) {
  auto r = spawn::register_spawn(std::nullopt, "First line\r\nsecond");
  ASSERT_TRUE(r);
  // Ten characters are the six of "agent-" plus four more.
  EXPECT_TRUE(r->size() == 10 && r->starts_with("agent-")) << *r;
  auto rec = registry()[*r];
  EXPECT_EQ(rec["persona"], "First line");
  EXPECT_TRUE(rec["at"].is_number_integer());
  EXPECT_EQ(rec.size(), 2u);

  // A name of spaces counts as no name, so one is generated. The persona is cut from 300 to 140
  // characters.
  auto blank = spawn::register_spawn("   ", std::string(300, 'p'));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->starts_with("agent-"));
  EXPECT_EQ(registry()[*blank]["persona"], std::string(140, 'p'));
  EXPECT_EQ(read_text(spawn::spawned_path()).find("\": "), std::string::npos);  // compact
}

TEST_F(Spawn, AGeneratedNameThatIsTakenIsDrawnAgain) {
  // Every generated name but one is taken: the one left must be found, and
  // no existing agent replaced.
  json full = json::object();
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 65536; ++i) {
    if (i == 0xbeef) continue;
    std::string n = "agent-";
    // Takes the hex digits from the highest down: for 0x1a2b, k = 3 shifts by 12 and gives 1, then
    // come a, 2 and b.
    for (int k = 3; k >= 0; --k) n += hex[(i >> (4 * k)) & 15];
    full[n] = {{"persona", "old"}, {"at", 1}};
  }
  write_text(spawn::spawned_path(), full.dump());
  auto r = spawn::register_spawn(std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "agent-beef");
  // That is 65535 taken names plus the new one; replacing a record would leave 65535.
  EXPECT_EQ(registry().size(), 65536u);
}

TEST_F(Spawn, ADamagedRegistryIsSetAsideAndAnUnreadableOneNeverWiped) {
  const std::string damaged = "{\"keep\": {\"at\": 1, trailing garbage";
  write_text(spawn::spawned_path(), damaged);
  auto r = spawn::register_spawn("new", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(registry().size(), 1u);
  EXPECT_TRUE(registry().contains("new"));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(spawn::spawned_path().parent_path()))
    if (e.path().filename().string().starts_with("spawned.json.damaged-")) aside.push_back(read_text(e.path()));
  EXPECT_EQ(aside, std::vector<std::string>{damaged});

  std::filesystem::remove(spawn::spawned_path());
  // A directory in the file's place cannot be read as a registry, and unlike permission bits this
  // also holds when the tests run as root.
  std::filesystem::create_directory(spawn::spawned_path());
  r = spawn::register_spawn("other", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(http::reply(r.error()).status, 500u);
  spawn::mark_spawn("new", "sid", "x");
  EXPECT_TRUE(std::filesystem::is_directory(spawn::spawned_path()));
}

TEST_F(Spawn, MarkSetsOneKeyOfAnExistingRecord) {
  ASSERT_TRUE(spawn::register_spawn("a", "p"));
  spawn::mark_spawn("a", "sid", "s-1");
  spawn::mark_spawn("a", "preset", "scout");
  EXPECT_EQ(registry()["a"]["sid"], "s-1");
  EXPECT_EQ(registry()["a"]["preset"], "scout");

  const auto before = read_text(spawn::spawned_path());
  spawn::mark_spawn("nobody", "sid", "x");
  // Marking an unknown name neither adds a record nor changes the file.
  EXPECT_EQ(read_text(spawn::spawned_path()), before);

  write_text(spawn::spawned_path(), R"({"n":null,"odd":5})");
  spawn::mark_spawn("n", "team", "ws");
  spawn::mark_spawn("odd", "team", "ws");
  // A null record becomes an object with the key, while a record of another type, here 5, is left
  // alone.
  EXPECT_EQ(registry(), (json{{"n", {{"team", "ws"}}}, {"odd", 5}}));
}

TEST_F(Spawn, FirstRegistrationCreatesTheFolder) {
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvantis"));
  ASSERT_TRUE(spawn::register_spawn("one", std::nullopt));
  EXPECT_EQ(registry().size(), 1u);
}

TEST_F(Spawn, AnUnusableDataFolderIsA500) {
  // The data folder is a file: the registry cannot be written.
  write_text(home.path() / ".corvantis", "");
  auto r = spawn::register_spawn("one", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(http::reply(r.error()).status, 500u);
}

}  // namespace
