// The pure parts of the memories and connectors views, the ideas backlog and
// the restart's error text.
#include <gtest/gtest.h>

#include "app/restart.hpp"
#include "core/ideas.hpp"
#include "core/upload.hpp"
#include "sessions/connectors.hpp"
#include "sessions/memories.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;

// The dump is compared as text, so the order of the fields is checked as well. Without front
// matter the name comes from the file name, here "notes" from "notes.md.md", and the whole text is
// the body.
TEST(Memories, Records) {
  auto r = memories::record("/p", "-p", "notes.md.md", "plain text\n");
  EXPECT_EQ(r.dump(), R"({"project":"/p","dir":"-p","file":"notes.md.md","name":"notes","description":"","type":"",)"
                      R"("body":"plain text\n","md":"plain text\n","modified":null})");
  // The body starts after the blank line that follows the front matter, while md keeps the full
  // text.
  const std::string fm = "---\nname: Prefs\ntype: user\n---\n\nOne line.\n";
  r = memories::record("/p", "-p", "prefs.md", fm);
  EXPECT_EQ(r["name"], "Prefs");
  EXPECT_EQ(r["type"], "user");
  EXPECT_EQ(r["body"], "One line.\n");
  EXPECT_EQ(r["md"], fm);
  // Keys may be indented, values are trimmed, and a closing line of more than three dashes still
  // ends the front matter.
  r = memories::record("/p", "-p", "x.md", "---\n  type:  feedback \n-----\n  body");
  EXPECT_EQ(r["type"], "feedback");
  EXPECT_EQ(r["body"], "body");
  // Front matter that is never closed is not front matter: the whole text stays in the body.
  r = memories::record("/p", "-p", "x.md", "---\nname: open\nno end");
  EXPECT_EQ(r["body"], "---\nname: open\nno end");
}

// A line goes only if it links to the file, as "(a.md)" does; a plain mention stays. Line ends
// become "\n" and the last line gets one, which is why empty input gives a single "\n".
TEST(Memories, IndexLosesOnlyTheLinkLines) {
  EXPECT_EQ(memories::index_without("# Index\r\n- [A](a.md) first\n- a.md mentioned\n- [B](b.md)", "a.md"),
            "# Index\n- a.md mentioned\n- [B](b.md)\n");
  EXPECT_EQ(memories::index_without("", "a.md"), "\n");
}

TEST(Connectors, ParsesTheListLines) {
  // The status follows the last " - ", so the target of t keeps its own dashes. Leading "plugin:"
  // parts are dropped from the name, even when doubled. The check mark alone does not mean
  // connected: the lower-case "connected" is expected as failed.
  const std::string out =
      "Checking MCP server health...\n"
      "\n"
      "alpha: beta gamma - \u2714 Connected\r\n"
      "plugin:a:b: npx a - \u2718 Failed to connect\n"
      "plugin:plugin:a: x - ! Needs authentication\n"
      "claude.ai Mail: https://mail.example - \u2714 connected\n"
      "t: run - this - that - \u2718 down\n"
      "no separator here\n";
  const json expect = json::parse(R"([
    {"detail":"Connected","name":"alpha","source":"local","state":"connected","target":"beta gamma"},
    {"detail":"Failed to connect","name":"a:b","source":"plugin","state":"failed","target":"npx a"},
    {"detail":"Needs authentication","name":"a","source":"plugin","state":"auth","target":"x"},
    {"detail":"connected","name":"Mail","source":"claude.ai","state":"failed","target":"https://mail.example"},
    {"detail":"down","name":"t","source":"local","state":"failed","target":"run - this - that"}
  ])");
  EXPECT_EQ(connectors::parse_mcp_list(out), expect);
  // A status text of 250 characters is cut to 200 and an ellipsis is added.
  auto long_status = connectors::parse_mcp_list("n: t - \u2718 " + std::string(250, 'x'));
  EXPECT_EQ(long_status[0]["detail"], std::string(200, 'x') + "\u2026");
}

TEST(Ideas, InsertionRules) {
  const std::string line = "- idea _(added 2026-01-02)_\n";
  // A new idea goes to the top of an existing Inbox. Without one, the section is put before the
  // first later "## " heading. A heading on the very first line does not count, so the last case
  // appends at the end, after trailing blanks are trimmed.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"# Corvantis ideas backlog\n", "# Corvantis ideas backlog\n## Inbox\n\n" + line},
      {"# T\n\n## Inbox\n\n\n\n- old\n", "# T\n\n## Inbox\n\n" + line + "- old\n"},
      {"# T\n## Later\n- x\n", "# T\n\n## Inbox\n\n" + line + "## Later\n- x\n"},
      {"## Only heading\ntext  \n\n", "## Only heading\ntext\n## Inbox\n\n" + line},
  };
  for (const auto& c : cases) EXPECT_EQ(ideas::with_idea(c.before, line), c.after) << c.before;
}

TEST(Restart, LastLinesOfTheBuildsErrors) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  // Twelve of thirty lines are 19 to 30, and the newline after the last one is dropped.
  auto last = restart::last_lines(thirty, 12);
  EXPECT_EQ(last.substr(0, 8), "line 19\n");
  EXPECT_EQ(last.substr(last.size() - 7), "line 30");
  EXPECT_EQ(restart::last_lines("", 12), "");
  EXPECT_EQ(restart::last_lines("a\r\nb", 12), "a\nb");
  // A blank last line is a line the build wrote: it is kept and counted.
  last = restart::last_lines(thirty + "\n", 12);
  EXPECT_EQ(last.substr(0, 8), "line 20\n");
  EXPECT_EQ(last.substr(last.size() - 8), "line 30\n");
  EXPECT_EQ(restart::last_lines("a\n\n", 12), "a\n");
}

// The type has to match exactly: other case, the "image/jpg" spelling and an added parameter are
// all refused.
TEST(Upload, ExactContentTypes) {
  EXPECT_EQ(upload::extension("image/jpeg"), "jpg");
  EXPECT_EQ(upload::extension("image/webp"), "webp");
  for (const char* t : {"image/JPEG", "image/jpg", "image/png; charset=x", "", "text/plain"})
    EXPECT_FALSE(upload::extension(t)) << t;
}

}  // namespace
