/*
 * Checks how the settings record is validated, read, written and loaded. The first tests build
 * State values in memory and compare the text that settings::check gives, where std::nullopt means
 * accepted. The record test sends JSON text through settings::parse and looks at what to_file and
 * to_json make of it. The last one calls load_state with state.json missing, broken and
 * unreadable. It depends on HOME, so a Home has to exist before load_state is called.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/settings_routes.hpp"
#include "services/gitstate.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using settings::State;
using settings::Workspace;

// A HOME of its own for each test.
struct Home {
  testing_support::TempDir dir;
  // The last argument makes setenv replace a HOME that is already set. The variable belongs to the
  // whole process, so the change reaches all code that reads it later.
  Home() { ::setenv("HOME", dir.path().c_str(), 1); }
  std::filesystem::path file() const { return dir.path() / ".corvantis" / "state.json"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the test goes on to load it.
    std::ofstream(file()) << text;
  }
};

// The id is copied into active before w is moved from. Whatever id a case gives, even an empty
// one, active then names the workspace, and check gets past that rule to the one being tested.
State one(Workspace w) {
  State s;
  s.active = w.id;
  s.workspaces.push_back(std::move(w));
  return s;
}

TEST(SettingsCheck, EveryRefusalHasItsText) {
  testing_support::TempDir tmp;
  const auto plain_file = (tmp.path() / "file.txt").string();
  std::ofstream(plain_file) << "x";
  const std::string long_feed = "http://" + std::string(53, 'a');  // 60 characters

  struct Case {
    std::string name;
    State state;
    std::optional<std::string> want;
  };
  const Workspace base{.id = "w", .name = "Work", .hue = 10};
  // Each case changes its own copy of base, so a refusal comes from that one change and no case
  // affects another.
  auto with = [&](auto change) {
    auto w = base;
    change(w);
    return one(w);
  };
  State dup;
  dup.active = "a";
  dup.workspaces = {{.id = "a", .name = "A"}, {.id = "a", .name = "B"}};
  State empty_active_names_nothing = one(base);
  empty_active_names_nothing.active = "other";
  // A second fault on purpose: the expected text is still the one about active, so that rule has
  // to be checked before the rules for each workspace.
  empty_active_names_nothing.workspaces[0].repos = {"bad"};
  State calendars = one(base);
  calendars.calendars = {"https://ok.example/feed.ics", long_feed};
  State calendar_unicode = one(base);
  calendar_unicode.calendars = {std::string(45, 'x') + "\xC3\xA9"};

  // An empty list is refused before active is looked up, as the first case shows. In the NUL case
  // the length 2 keeps the byte inside the std::string; the part before it is a folder that
  // exists, so a check that stopped at the NUL would wrongly accept the path.
  const Case cases[] = {
      {"no workspaces", State{.active = "x"}, "need at least one workspace"},
      {"active names none", empty_active_names_nothing, "active workspace does not exist"},
      {"empty id",
       [] {
         auto s = one({.id = "", .name = "N"});
         return s;
       }(),
       "workspace id and name are required"},
      {"blank name", with([](Workspace& w) { w.name = "   "; }), "workspace id and name are required"},
      {"unicode blank name", with([](Workspace& w) { w.name = "\xE3\x80\x80\xC2\xA0"; }),
       "workspace id and name are required"},
      {"blank id passes", [] { return one({.id = "   ", .name = "N"}); }(), std::nullopt},
      {"duplicate id", dup, "duplicate workspace id a"},
      {"folder is a file", with([&](Workspace& w) { w.folder = plain_file; }), "folder does not exist: " + plain_file},
      {"folder missing", with([&](Workspace& w) { w.folder = "/no/such/dir"; }), "folder does not exist: /no/such/dir"},
      {"folder cut by a NUL byte", with([&](Workspace& w) { w.folder = tmp.path().string() + std::string("\0x", 2); }),
       "folder does not exist: " + tmp.path().string() + std::string("\0x", 2)},
      {"empty folder passes", with([](Workspace& w) { w.folder = ""; }), std::nullopt},
      {"folder exists", with([&](Workspace& w) { w.folder = tmp.path().string(); }), std::nullopt},
      {"repo without slash", with([](Workspace& w) {
         // The first name is valid, so the message must quote the entry that failed and not simply
         // the first in the list.
         w.repos = {"owner/name", "ab"};
       }),
       "repo must look like owner/name: ab"},
      {"repo with two slashes", with([](Workspace& w) { w.repos = {"a/b/c"}; }),
       "repo must look like owner/name: a/b/c"},
      {"unknown preset", with([](Workspace& w) { w.team = {"Nobody"}; }), "unknown team preset Nobody"},
      {"cyrus in capitals", with([](Workspace& w) {
         w.cyrus = {"http://", "HTTPS://x"};
       }),
       "cyrus url must be http(s): HTTPS://x"},
      {"calendar over http", calendars, "calendar feed must be an https URL: " + long_feed.substr(0, 40)},
      {"calendar cut by characters", calendar_unicode, "calendar feed must be an https URL: " + std::string(40, 'x')},
      {"a good record", with([](Workspace& w) { w.cyrus = {"https://c.example"}; }), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::check(c.state), c.want) << c.name;
}

// The first workspace breaks a late rule and the second an early one. Getting the cyrus text
// proves that check goes workspace by workspace, not rule by rule over all of them.
TEST(SettingsCheck, ChecksEachWorkspaceFullyBeforeTheNext) {
  State s;
  s.active = "a";
  s.workspaces = {{.id = "a", .name = "A", .cyrus = {"ftp://x"}}, {.id = "b", .name = " "}};
  EXPECT_EQ(settings::check(s), "cyrus url must be http(s): ftp://x");
}

// Exactly one slash with something on both sides, made of ASCII letters, digits, dots, underscores
// and hyphens. A space, an exclamation mark or an accented letter is enough to refuse the name.
TEST(RepoNames, OwnerSlashName) {
  for (const char* ok : {"owner/name", "a.b_c-d/e", "A1/b2"}) EXPECT_TRUE(gitstate::valid_repo(ok)) << ok;
  for (const char* no : {"a/b/c", "a/", "/b", "ab", "", "a b/c", "a/b!", "\xC3\xA9/x"})
    EXPECT_FALSE(gitstate::valid_repo(no)) << no;
}

// Unknown keys such as "x" and "extra" are ignored, and a null folder counts as absent, though a
// null list is refused further down.
TEST(SettingsRecord, ReadsStrictlyAndWritesInDeclaredOrder) {
  auto s = settings::parse(
      R"({"active":"w","workspaces":[{"id":"w","name":"W","hue":359,"x":1,"folder":null}],"extra":true})");
  ASSERT_TRUE(s) << s.error();
  // The lists and switches that the input left out appear with their defaults, but the unset
  // folder, keys and team are not written at all.
  EXPECT_EQ(settings::to_file(*s),
            "{\n  \"active\": \"w\",\n  \"workspaces\": [\n    {\n      \"id\": \"w\",\n      \"name\": \"W\",\n"
            "      \"hue\": 359,\n      \"filters\": [],\n      \"cyrus\": [],\n      \"repos\": []\n    }\n  ],\n"
            "  \"calendars\": [],\n  \"agent_chat\": true,\n  \"whatsapp\": false\n}");

  s->linear_key = "lin";
  s->workspaces[0].gemini_key = "gem";
  s->workspaces[0].team = {"Ada"};
  s->workspaces[0].folder = "/f";
  // The order must be the declared one and not alphabetical, so to_json needs an object type that
  // keeps insertion order. The optional fields set above have fixed places too: linear_key comes
  // after calendars, and folder between cyrus and repos.
  const auto j = settings::to_json(*s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"active", "workspaces", "calendars", "linear_key", "agent_chat", "whatsapp"}));
  keys.clear();
  for (const auto& [k, v] : j["workspaces"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hue", "filters", "cyrus", "folder", "repos", "gemini_key",
                                            "team"}));

  // A repeated key is refused at the top level and inside a workspace, instead of one of its
  // values quietly winning.
  for (const char* refused : {
           R"({"workspaces":[]})",                                                    // active missing
           R"({"active":"w","workspaces":[{"id":"w","name":"W"}]})",                  // hue missing
           R"({"active":"w","workspaces":[{"id":"w","name":"W","hue":70000}]})",      // hue too large
           R"({"active":"w","workspaces":[{"id":"w","name":"W","hue":-1}]})",         // negative hue
           R"({"active":"w","workspaces":[{"id":"w","name":"W","hue":1.5}]})",        // not an integer
           R"({"active":"w","workspaces":[],"calendars":null})",                      // null list
           R"({"active":"w","workspaces":[],"agent_chat":"yes"})",                    // wrong type
           R"({"active":"w","active":"v","workspaces":[]})",                          // duplicate key
           R"({"active":"w","workspaces":[{"id":"w","name":"W","hue":1,"hue":2}]})",  // duplicate inside
           R"({"active":"w","workspaces":[]} x)",                                     // trailing text
       })
    EXPECT_FALSE(settings::parse(refused)) << refused;
}

TEST(LoadState, MissingGivesDefaultCorruptOrUnreadableGives500) {
  Home home;
  // With no file, load_state gives a usable default and leaves the disk alone; the exists check
  // below holds it to that.
  auto d = settings::load_state();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->active, "personal");
  ASSERT_EQ(d->workspaces.size(), 1u);
  EXPECT_EQ(d->workspaces[0].name, "Quenmarle");
  EXPECT_EQ(d->workspaces[0].hue, 185);
  ASSERT_EQ(d->workspaces[0].cyrus.size(), 1u);
  EXPECT_TRUE(d->workspaces[0].cyrus[0].starts_with("https://"));
  EXPECT_TRUE(d->agent_chat);
  EXPECT_FALSE(d->whatsapp);
  EXPECT_FALSE(std::filesystem::exists(home.file()));

  home.write("{");
  auto corrupt = settings::load_state();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, err::Kind::failed);
  EXPECT_TRUE(corrupt.error().text.starts_with("state.json is corrupt, not overwriting: ")) << corrupt.error().text;

  // The file has to go first, because create_directories cannot make a folder where a regular file
  // stands. The path then exists but cannot be read as a file, which must give an error and not
  // the default for a missing one.
  std::filesystem::remove(home.file());
  std::filesystem::create_directories(home.file());  // a folder in its place
  auto unreadable = settings::load_state();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, err::Kind::failed);
}

}  // namespace
