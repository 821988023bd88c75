/*
 * Checks how skills are found on disk, described and joined with their usage counts. Each Skills
 * test builds a small tree under a temporary HOME and then calls skills::skills(), which gives a
 * JSON list with the user's skills first, then those of installed plugins, then the synced ones.
 * The front matter parser is tested separately on plain strings. Files have to be written before
 * the first call, because the scan is kept for a minute.
 */
#include "sessions/skills.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/server_process.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempDir;

// Makes the missing folders first, since ofstream does not create them; the temporary stream
// closes before put returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Fences may have spaces or a carriage return around them, and a missing closing fence is
// tolerated. Double quotes are removed but single ones stay. In the folded case "one" and "two"
// are joined by a space and the line indented with a tab is left out; a blank line ends a block,
// so only "kept" remains.
TEST(Frontmatter, Table) {
  struct Case {
    const char* text;
    // Tells a missing name from an empty one: "name:" with no value gives an empty string. The
    // description makes no such difference.
    std::optional<std::string> name;
    std::string description;
  } cases[] = {
      {"no front matter\n", std::nullopt, ""},
      {"---\nname: a\ndescription: b\n---\nbody", "a", "b"},
      {" --- \r\nname:  \"quoted\" \r\n---\n", "quoted", ""},
      {"---\nname: 'single'\n", "'single'", ""},
      {"---\nname:\ndescription: x\n---\n", "", "x"},
      {"---\ndescription: >\n  one\n   two\n\tthree\nname: n\n---\n", "n", "one two"},
      {"---\ndescription: |\n  kept\n\n  after blank\n---\n", std::nullopt, "kept"},
      {"---\n name: indented\nnamed: no\n---\n", std::nullopt, ""},
      {"---\n---\nname: outside\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto fm = skills::frontmatter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

// GoogleTest makes a new fixture object for each test, so each gets its own folder and SetUp
// points HOME at it.
class Skills : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  fs::path claude() const { return home_.path() / ".claude"; }
  TempDir home_;
};

json names(const json& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(s["source"].get<std::string>() + ":" + s["name"].get<std::string>());
  return out;
}

TEST_F(Skills, RootsSourcesDuplicatesAndUsage) {
  put(claude() / "skills/zeta/SKILL.md", "---\nname: zeta\ndescription: last letter\n---\n");
  // Without front matter the skill takes the name of its folder, "plain", and the folder between
  // is simply searched through.
  put(claude() / "skills/group/plain/SKILL.md", "no front matter");
  // Same name and description as the first file, so the two count as one, and the result is the
  // same whichever the scan meets first.
  put(claude() / "skills/dup/SKILL.md", "---\nname: zeta\ndescription: last letter\n---\n");
  put(claude() / "skills/a/b/c/d/e/SKILL.md", "depth 5 is too deep for user skills");
  const auto plug = home_.path() / "plugin-install";
  put(plug / "skills/helper/SKILL.md", "---\nname: helper\n---\n");
  // Shares its name with a user skill but is still listed, since duplicates are dropped within a
  // source and not across them.
  put(plug / "skills/zeta/SKILL.md", "---\nname: zeta\n---\n");
  // The source is the part before "@", so "tools@market" gives "tools". The numeric path, the
  // missing folder and the value that is not a list add nothing and must not stop the others.
  put(claude() / "plugins/installed_plugins.json",
      json{{"plugins",
            {{"tools@market", {{{"installPath", plug.string()}}, {{"installPath", 7}}}},
             {"bare", {{{"installPath", (home_.path() / "missing").string()}}}},
             {"odd", "not a list"}}}}
          .dump());
  put(claude() / "plugins/synced/kit~1.2/skills/sync/SKILL.md", "---\nname: sync\n---\n");
  // As deep as the user skill that was refused above, yet found: the synced tree is searched
  // further down.
  put(claude() / "plugins/synced/a/b/c/d/e/SKILL.md", "---\nname: deep\n---\n");
  // Usage is looked up by the bare name for a user skill and by "source:name" for a plugin's.
  put(home_.path() / ".claude.json", json{{"skillUsage",
                                           {{"zeta", {{"usageCount", 3}, {"lastUsedAt", 1700000000000}}},
                                            {"tools:helper", {{"usageCount", 2.5}, {"lastUsedAt", "x"}}}}}}
                                         .dump());

  const auto list = skills::skills();
  // Listing order within a folder is the file system's; compare as a set
  // per group, and the groups in order.
  ASSERT_EQ(list.size(), 6u) << list.dump();
  std::set<std::string> user;
  for (int i = 0; i < 2; ++i) user.insert(names(list)[i].get<std::string>());
  EXPECT_EQ(user, (std::set<std::string>{"user:zeta", "user:plain"}));
  std::set<std::string> plugin = {names(list)[2].get<std::string>(), names(list)[3].get<std::string>()};
  EXPECT_EQ(plugin, (std::set<std::string>{"tools:helper", "tools:zeta"}));
  EXPECT_EQ(names(list)[4], "kit:sync");
  EXPECT_EQ(names(list)[5], "c:deep");  // three folders above SKILL.md

  for (const auto& s : list) {
    if (s["source"] == "user" && s["name"] == "zeta") {
      EXPECT_EQ(s, (json{{"name", "zeta"},
                         {"source", "user"},
                         {"description", "last letter"},
                         {"uses", 3},
                         {"last", 1700000000000}}));
    }
    if (s["source"] == "tools" && s["name"] == "helper") {
      EXPECT_EQ(s["uses"], 0);  // not an integer
      EXPECT_EQ(s["last"], "x");
    }
    if (s["name"] == "plain") {
      EXPECT_EQ(s["description"], "");
      EXPECT_EQ(s["uses"], 0);
      // A skill with no usage record still has both fields, as 0 and null.
      EXPECT_TRUE(s["last"].is_null());
    }
  }
}

TEST_F(Skills, ScanIsKeptForAMinuteButUsageIsFresh) {
  put(claude() / "skills/one/SKILL.md", "");
  // The time is passed in, so the test can step over the minute without sleeping.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(skills::skills(t0).size(), 1u);

  put(claude() / "skills/two/SKILL.md", "");
  put(home_.path() / ".claude.json", json{{"skillUsage", {{"one", {{"usageCount", 9}}}}}}.dump());
  // One millisecond short of the minute: the second skill is not seen yet, but the count of 9,
  // written after the scan, is.
  auto cached = skills::skills(t0 + std::chrono::milliseconds(59999));
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["uses"], 9);

  // At exactly 60 seconds the folders are read again. The age runs from the scan itself, so the
  // call just before did not extend it.
  EXPECT_EQ(skills::skills(t0 + std::chrono::seconds(60)).size(), 2u);
}

TEST_F(Skills, MissingRootsGiveNothing) {
  EXPECT_EQ(skills::skills(), json::array());
}

}  // namespace
