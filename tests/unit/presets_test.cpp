/*
 * Checks how agent presets are listed, parsed, saved and reset, where a preset is a role, model,
 * effort and persona kept as front matter plus text. Built-in presets come from a table, and files
 * in presets::dir() replace them by name or add new ones. The tests build file text with
 * file_text, write it with put, and read the outcome back through presets::all and presets::named
 * or straight from disk. The fixture sets HOME before each body runs, and the folder is expected
 * to start without preset files.
 */
#include "agents/presets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/files.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

// A fresh HOME for the one test (each test runs in its own process).
class PresetsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  // The folder is made first because an ofstream doesn't create directories and would fail without
  // a word. Binary mode keeps line ends and odd bytes as given, and the temporary stream closes at
  // the end of the statement, so the file is complete before the next call reads it.
  void put(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(presets::dir());
    std::ofstream(presets::dir() / file, std::ios::binary) << text;
  }
  testing_support::TempDir home_;
};

// The same layout that save is expected to write: three keys between two marker lines, then the
// persona and one line feed. Nothing is trimmed or checked here, so a test can also pass text that
// must be refused.
std::string file_text(const std::string& role, const std::string& model, const std::string& effort,
                      const std::string& persona) {
  return "---\nrole: " + role + "\nmodel: " + model + "\neffort: " + effort + "\n---\n" + persona + "\n";
}

TEST_F(PresetsTest, BuiltInsAreElevenInTableOrderWithTheirRolesModelsAndEfforts) {
  struct Want {
    const char* name;
    const char* role;
    const char* model;
    const char* effort;
  };
  // The order is part of what is checked, as entry i is compared with list[i]. The override test
  // relies on it too: it expects ceo at 0, qa at 4 and the first custom preset at 11.
  const Want want[] = {
      {"ceo", "Strategy and priorities: what to do, what to stop, and why it matters to the business", "opus", "high"},
      {"ciso", "Security and risk review: threats, secrets, access, data exposure, with fixes ranked by real risk",
       "opus", "high"},
      {"staff-engineer", "Staff engineer, ponytail style: the smallest complete change that fully solves the task",
       "opus", "high"},
      {"code-monkey", "Code Monkey: everyday coding tasks, fast and cheap; believes he is a staff engineer", "sonnet",
       "medium"},
      {"qa", "QA: tries to break a change, writes the missing tests, reports bugs with repro steps", "sonnet", "high"},
      {"designer", "Product designer: UX flows, layout, visual polish, accessibility, in the product's existing style",
       "opus", "high"},
      {"pm", "Product manager: turns a fuzzy ask into a scoped spec, user stories and tickets with acceptance criteria",
       "opus", "medium"},
      {"sre", "DevOps / SRE: builds, deploys, CI, infra, observability, incidents, with safety first", "sonnet",
       "high"},
      {"tech-writer", "Tech writer: READMEs, docs, guides, changelogs and release notes that are accurate and short",
       "sonnet", "medium"},
      {"data-analyst", "Data analyst: answers questions with numbers, queries and charts, and says how sure it is",
       "opus", "high"},
      {"researcher", "Researcher: digs into a question across the web, docs and code, and returns a sourced brief",
       "opus", "high"},
  };
  const auto list = presets::all();
  // Must stop the test on a mismatch, because the loop runs over list and would index past the end
  // of want if the list were longer.
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.role, want[i].role);
    EXPECT_EQ(p.model, want[i].model);
    EXPECT_EQ(p.effort, want[i].effort);
    EXPECT_TRUE(p.builtin);
    EXPECT_FALSE(p.edited);

    // The shape every persona shares; the whole file text stays within the
    // size the tool list and the swarm roster expect.
    const auto size = file_text(p.role, p.model, p.effort, p.persona).size() - 1;
    // The size leaves out the line feed that file_text puts at the end, hence the minus one. It
    // counts bytes, not characters, so a multi-byte character in a persona uses up more of the
    // range.
    EXPECT_GE(size, 1150u);
    EXPECT_LE(size, 2350u);
    EXPECT_TRUE(p.persona.starts_with("You are ")) << p.persona.substr(0, 40);
    for (const char* word : {"Halvo", "Quenmarle", "Corvantis", "`announce_done`"})
      EXPECT_NE(p.persona.find(word), std::string::npos) << word;
    // The line feeds on both sides make sure the heading fills a line of its own and isn't just
    // mentioned in a sentence.
    const auto reporting = p.persona.find("\n## Reporting\n");
    // Later checks cut the persona at this position, and substr throws when given npos.
    ASSERT_NE(reporting, std::string::npos);
    // Two personas differ in shape. code-monkey has "When to stop" and no "Voice"; staff-engineer
    // has its own three sections and no "How you work". Comparing the search result with a flag
    // checks both ways: the section is there where it belongs and absent elsewhere.
    const bool monkey = p.name == "code-monkey";
    const bool staff = p.name == "staff-engineer";
    EXPECT_EQ(p.persona.find("\n## Voice\n") != std::string::npos, !monkey);
    EXPECT_EQ(p.persona.find("\n## How you work\n") != std::string::npos, !staff);
    EXPECT_EQ(p.persona.find("\n## When to stop\n") != std::string::npos, monkey);
    for (const char* section :
         {"\n## Before you write\n", "\n## The smallest complete change (take the first option that fully works)\n1. ",
          "\n## Rules\n"})
      EXPECT_EQ(p.persona.find(section) != std::string::npos, staff) << section;
    if (!monkey) {
      // Only the text from the reporting heading on is searched, so the same words earlier in the
      // persona don't count.
      const auto tail = p.persona.substr(reporting);
      EXPECT_NE(tail.find("`message_me` with mode \"ask\""), std::string::npos);
      EXPECT_NE(tail.find("Never push, publish, deploy or message anyone outside Corvantis"), std::string::npos);
    }
  }
}

// The text must open with exactly "---" and a line feed, and the first later line "---" that also
// ends in a line feed closes the front matter. Keys are matched exactly at the start of a line,
// the first of two wins, and all three must be present, though they may be empty. Worked row:
// after the first closing marker "a\n---\nb\n" remains, and trimming its ends gives the persona
// "a\n---\nb".
TEST_F(PresetsTest, ParseReadsTheFrontMatterByItsRules) {
  struct Case {
    const char* what;
    std::string text;
    bool parses;
    std::string role, model, effort, persona;
  };
  const Case cases[] = {
      {"plain", "---\nrole: r\nmodel: opus\neffort: high\n---\nbody", true, "r", "opus", "high", "body"},
      {"carriage return after the opening marker", "---\r\nrole: r\nmodel: m\neffort: e\n---\nbody", false},
      {"carriage returns inside the front matter", "---\nrole:  r \r\nmodel: m\r\neffort: e\r\n---\n\n body \n", true,
       "r", "m", "e", "body"},
      {"two model lines use the first", "---\nmodel: a\nrole: r\nmodel: b\neffort: e\n---\nx", true, "r", "a", "e",
       "x"},
      {"no effort", "---\nrole: r\nmodel: m\n---\nx", false},
      {"blank before the key", "---\n role: r\nmodel: m\neffort: e\n---\nx", false},
      {"capitalised key", "---\nRole: r\nmodel: m\neffort: e\n---\nx", false},
      {"blank before the colon", "---\nrole : r\nmodel: m\neffort: e\n---\nx", false},
      {"empty values and a longer key", "---\nroles: no\nrole:\nmodel: \neffort:\t\n---\nx", true, "", "", "", "x"},
      {"later markers belong to the persona", "---\nrole: r\nmodel: m\neffort: e\n---\na\n---\nb\n", true, "r", "m",
       "e", "a\n---\nb"},
      {"no closing marker", "---\nrole: r\nmodel: m\neffort: e\n---", false},
      {"too short", "---", false},
      {"empty front matter", "---\n\n---\nx", false},
      {"unicode blanks trimmed", "---\nrole: \xE3\x80\x80r\xC2\xA0\nmodel: m\neffort: e\n---\n\xE2\x80\x83p", true, "r",
       "m", "e", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name and the two flags don't come from the text but are handed through. The flags differ
    // from each other, so swapping them would show below.
    auto p = presets::parse("n", c.text, true, false);
    ASSERT_EQ(p.has_value(), c.parses);
    // Refused rows leave their expected fields empty, and there is no preset to compare them with.
    if (!p) continue;
    EXPECT_EQ(p->name, "n");
    EXPECT_EQ(p->role, c.role);
    EXPECT_EQ(p->model, c.model);
    EXPECT_EQ(p->effort, c.effort);
    EXPECT_EQ(p->persona, c.persona);
    EXPECT_TRUE(p->builtin);
    EXPECT_FALSE(p->edited);
  }
}

TEST_F(PresetsTest, FilesOverrideBuiltInsInPlaceAndCustomOnesFollowInNameOrder) {
  // qa takes the place of a built-in, while zeta is written before alpha so that the expected
  // order can't come from the order of writing. Only these three count: 11 built-ins plus 2 new
  // names make 13. The others fail for an extension in capitals, an empty name, another extension,
  // a byte that never occurs in UTF-8, a missing effort line, and being a directory.
  put("qa.md", file_text("tester", "haiku", "low", "Break it."));
  put("zeta.md", file_text("z", "opus", "max", "Z"));
  put("alpha.md", file_text("a", "opus", "max", "A"));
  put("upper.MD", file_text("u", "opus", "max", "U"));
  put(".md", file_text("dot", "opus", "max", "D"));
  put("notes.txt", file_text("t", "opus", "max", "T"));
  put("bad-utf8.md", file_text("b", "opus", "max", "\xFF"));
  put("ceo.md", "---\nrole: r\nmodel: m\n---\nno effort line\n");
  std::filesystem::create_directories(presets::dir() / "folder.md");

  const auto list = presets::all();
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[0].name, "ceo");
  EXPECT_FALSE(list[0].edited) << "a file that does not parse leaves the built-in in place";
  EXPECT_EQ(list[4].name, "qa");
  EXPECT_EQ(list[4].role, "tester");
  EXPECT_TRUE(list[4].builtin);
  EXPECT_TRUE(list[4].edited);
  EXPECT_EQ(list[11].name, "alpha");
  EXPECT_EQ(list[12].name, "zeta");
  // The edited flag is also set for presets that have no built-in behind them, so it tells that a
  // file supplied the preset, not that a built-in was changed.
  for (auto i : {11, 12}) {
    EXPECT_FALSE(list[i].builtin);
    EXPECT_TRUE(list[i].edited);
  }
  EXPECT_EQ(presets::named("alpha")->persona, "A");
  EXPECT_FALSE(presets::named("Alpha"));
  EXPECT_FALSE(presets::named("upper"));
}

TEST_F(PresetsTest, SaveChecksInOrderAndWritesTheTrimmedFile) {
  // 18,000 characters mixing one-, two-, three- and four-byte ones.
  std::string at_limit;
  // Each round adds 4 characters in 1 + 2 + 3 + 4 = 10 bytes, so 4,500 rounds make 18,000
  // characters in 45,000 bytes. A limit that counted bytes would refuse this text.
  for (int i = 0; i < 4500; ++i) at_limit += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    presets::Preset p;
    std::string error;  // empty: saved
  };
  // Every row starts from this valid preset and changes what it names. Rows that break two fields
  // show the order of the checks: name, role, model and effort, then persona.
  const presets::Preset good{"x", "r", "opus", "high", "p"};
  auto with = [&](auto change) {
    auto p = good;
    change(p);
    return p;
  };
  // Keep the rows that succeed at the end. Two of them save as "x", the name most refused rows use
  // too, and a refused row after them would find x.md on disk and fail. Only a line feed makes a
  // role more than one line; a carriage return inside it is accepted.
  const Case cases[] = {
      {"empty name", with([](auto& p) { p.name = ""; }), "name: up to 24 lowercase letters, digits and -"},
      {"leading dash", with([](auto& p) { p.name = "-x"; }), "name: up to 24 lowercase letters, digits and -"},
      {"upper case", with([](auto& p) { p.name = "Xy"; }), "name: up to 24 lowercase letters, digits and -"},
      {"25 letters", with([](auto& p) { p.name = std::string(25, 'a'); }),
       "name: up to 24 lowercase letters, digits and -"},
      {"a slash", with([](auto& p) { p.name = "a/b"; }), "name: up to 24 lowercase letters, digits and -"},
      {"name before role", with([](auto& p) {
         p.name = "A";
         p.role = "";
       }),
       "name: up to 24 lowercase letters, digits and -"},
      {"blank role", with([](auto& p) { p.role = " \t\xE3\x80\x80"; }), "role: one line"},
      {"role with a line feed", with([](auto& p) { p.role = "a\nb"; }), "role: one line"},
      {"role before model", with([](auto& p) {
         p.role = "\n";
         p.model = "x";
       }),
       "role: one line"},
      {"capital model", with([](auto& p) { p.model = "Opus"; }), "unknown model or effort"},
      {"unknown effort", with([](auto& p) { p.effort = "extreme"; }), "unknown model or effort"},
      {"model before persona", with([](auto& p) {
         p.effort = "";
         p.persona = "";
       }),
       "unknown model or effort"},
      {"blank persona", with([](auto& p) { p.persona = " \n "; }),
       "persona: 1 to 18,000 characters (room is kept for the swarm roster)"},
      {"18,001 characters", with([&](auto& p) { p.persona = at_limit + "b"; }),
       "persona: 1 to 18,000 characters (room is kept for the swarm roster)"},
      {"24 letters", with([](auto& p) { p.name = std::string(24, 'a'); }), ""},
      {"18,000 characters", with([&](auto& p) { p.persona = at_limit; }), ""},
      {"carriage return in the role", with([](auto& p) { p.role = "a\rb"; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = presets::save(c.p);
    // save returns no value on success, which value_or turns into the empty text that marks a
    // saved row. The next check ties the file to it: it exists exactly when there was no error.
    EXPECT_EQ(e.value_or(""), c.error);
    EXPECT_EQ(std::filesystem::exists(presets::dir() / (c.p.name + ".md")), c.error.empty());
  }

  ASSERT_FALSE(presets::save({"my-agent", "  a role  ", "haiku", "xhigh", "\n  Do it.\n\n", true, false}));
  // Compared as a whole, so the order of the keys, the trimming of role and persona, and the
  // single line feed at the end are all fixed.
  EXPECT_EQ(files::read_file(presets::dir() / "my-agent.md").value(),
            "---\nrole: a role\nmodel: haiku\neffort: xhigh\n---\nDo it.\n");
  auto saved = presets::named("my-agent");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->builtin) << "the flags of the given preset are ignored";
  EXPECT_TRUE(saved->edited);
}

TEST_F(PresetsTest, SaveReportsAFolderThatCannotBeMade) {
  // Only the parent is made, so that the next line can put a regular file at the folder's own path
  // and block its creation.
  std::filesystem::create_directories(presets::dir().parent_path());
  std::ofstream(presets::dir()) << "a file where the folder belongs";
  auto e = presets::save({"x", "r", "opus", "high", "p"});
  ASSERT_TRUE(e);
  // The wording comes from the system and may differ, so the test asks only for some text.
  EXPECT_FALSE(e->empty());
  EXPECT_EQ(files::read_file(presets::dir()).value(), "a file where the folder belongs");
}

TEST_F(PresetsTest, ResetChecksTheNameAndRemovesOnlyThatFile) {
  // Dots, slashes, blanks, capitals and the empty name are refused, so the name can't lead to a
  // path outside the folder. The rule is looser than the one in save, which also refuses a leading
  // dash.
  for (const char* bad : {"", "Abc", "a/b", "..", "a.b", "a b"})
    EXPECT_EQ(presets::reset(bad).value_or(""), "bad name") << bad;
  EXPECT_FALSE(presets::reset("-x")) << "a leading dash passes";
  EXPECT_FALSE(presets::reset("nobody")) << "a missing file is no error";

  put("keep.md", file_text("k", "opus", "max", "K"));
  put("gone.md", file_text("g", "opus", "max", "G"));
  EXPECT_FALSE(presets::reset("gone"));
  EXPECT_FALSE(std::filesystem::exists(presets::dir() / "gone.md"));
  EXPECT_TRUE(std::filesystem::exists(presets::dir() / "keep.md"));

  // A removal that fails is reported, and the file stays.
  std::filesystem::create_directories(presets::dir() / "stuck.md" / "inside");
  // stuck.md is a directory with something in it, which a plain remove can't delete. The word
  // "empty" is looked for because the system's message says the directory is not empty.
  auto e = presets::reset("stuck");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("empty"), std::string::npos) << *e;
  EXPECT_TRUE(std::filesystem::exists(presets::dir() / "stuck.md" / "inside"));
}

}  // namespace
