#include "sessions/transcript.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>

#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::assistant_line;
using testing_support::TempDir;
using testing_support::user_line;
using testing_support::write_text;
using testing_support::write_transcript;

class Transcript : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  TempDir home;
};

json api_request(const std::string& model, const std::string& source, const std::string& effort = "high") {
  return {{"type", "api-request"},
          {"querySource", source},
          {"params", {{"model", model}, {"output_config", {{"effort", effort}}}}}};
}

TEST_F(Transcript, FindsTheTranscriptInAnyProjectFolder) {
  EXPECT_EQ(transcript::transcript_of("abc"), std::nullopt);
  std::filesystem::create_directories(home.path() / ".claude/projects/-a");
  auto p = write_transcript(home.path(), "abc", {user_line("hi")}, "-b");
  EXPECT_EQ(transcript::transcript_of("abc"), p);
  EXPECT_EQ(transcript::transcript_of("abd"), std::nullopt);

  // A found path is remembered, but only while the file is there: moved to
  // another folder it is found there, gone it is gone; and another HOME
  // never gets this one's path.
  std::filesystem::remove(p);
  auto moved = write_transcript(home.path(), "abc", {user_line("hi")}, "-c");
  EXPECT_EQ(transcript::transcript_of("abc"), moved);
  std::filesystem::remove(moved);
  EXPECT_EQ(transcript::transcript_of("abc"), std::nullopt);
  moved = write_transcript(home.path(), "abc", {user_line("hi")}, "-a");
  EXPECT_EQ(transcript::transcript_of("abc"), moved);
  TempDir other;
  ::setenv("HOME", other.path().c_str(), 1);
  EXPECT_EQ(transcript::transcript_of("abc"), std::nullopt);
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(transcript::transcript_of("abc"), moved);
}

TEST_F(Transcript, TailSummary) {
  auto p = write_transcript(
      home.path(), "s1",
      {
          api_request("opus", "repl_main_thread", "max"),
          api_request("haiku", "compact"),
          user_line("  Fix the parser\nand more  "),
          user_line("<command-name>/clear</command-name>"),
          {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "meta text"}}}},
          assistant_line(
              json::array({{{"type", "text"}, {"text", "Looking"}},
                           {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls -la\nmore"}}}}})),
          assistant_line(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}})),
      });
  auto s = transcript::tail_info("s1", p);
  EXPECT_EQ(s, (json{{"model", "opus"},
                     {"effort", "max"},
                     {"doing", "Bash ls -la"},
                     {"last_task", "Fix the parser"},
                     {"ask", nullptr}}));
}

TEST_F(Transcript, DoingFromToolsWithoutInputsAndLongTexts) {
  struct Case {
    json item;
    json doing;
  } cases[] = {
      {{{"type", "tool_use"}, {"name", "Read"}, {"input", json::object()}}, "Read"},
      {{{"type", "tool_use"}, {"input", {{"url", "http://x"}}}}, "tool http://x"},
      {{{"type", "tool_use"}, {"name", "Grep"}, {"input", {{"pattern", 5}, {"skill", "s"}}}}, "Grep s"},
      {{{"type", "text"}, {"text", "   "}}, nullptr},
      {{{"type", "text"}, {"text", std::string(150, 'x')}}, std::string(140, 'x') + "\xE2\x80\xA6"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = "d" + std::to_string(n++);
    auto p = write_transcript(home.path(), id, {assistant_line(json::array({c.item}))});
    EXPECT_EQ(transcript::tail_info(id, p)["doing"], c.doing) << c.item;
  }
}

TEST_F(Transcript, OpenQuestionUntilAnswered) {
  const json questions = json::array({{{"question", "Pick"}, {"options", json::array({{{"label", "a"}}})}}});
  const json ask_old = assistant_line(json::array(
      {{{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"id", "q1"}, {"input", {{"questions", questions}}}}}));
  const json ask_new = assistant_line(json::array(
      {{{"type", "tool_use"}, {"name", "AskUserQuestion"}, {"id", "q2"}, {"input", {{"questions", questions}}}}}));
  const json answer = {{"type", "user"},
                       {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "q2"}}})}}}};

  auto open = write_transcript(home.path(), "ask1", {ask_old, ask_new});
  EXPECT_EQ(transcript::tail_info("ask1", open)["ask"], (json{{"id", "q2"}, {"questions", questions}}));
  // Answered: null, and the older open question is not taken instead.
  auto done = write_transcript(home.path(), "ask2", {ask_old, ask_new, answer});
  EXPECT_TRUE(transcript::tail_info("ask2", done)["ask"].is_null());
}

TEST_F(Transcript, TheWindowIsTheLast256KiBAndTheSummaryIsCached) {
  const std::string big(300000, 'x');
  auto p = write_transcript(home.path(), "w1", {user_line("first task " + big), user_line("second task")});
  EXPECT_EQ(transcript::tail_info("w1", p)["last_task"], "second task");

  auto small = write_transcript(home.path(), "w2", {user_line("only task"), assistant_line("done")});
  EXPECT_EQ(transcript::tail_info("w2", small)["last_task"], "only task");

  // Same length and time: the cached summary comes back without a read.
  struct stat st {};
  ::stat(small.c_str(), &st);
  std::string text = testing_support::read_text(small);
  auto pos = text.find("only");
  text.replace(pos, 4, "ONLY");
  write_text(small, text);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, small.c_str(), times, 0);
  EXPECT_EQ(transcript::tail_info("w2", small)["last_task"], "only task");
  // An appended line makes the next call read the file again.
  write_text(small, text + user_line("next task").dump() + "\n");
  EXPECT_EQ(transcript::tail_info("w2", small)["last_task"], "next task");

  EXPECT_EQ(
      transcript::tail_info("gone", home.path() / "gone.jsonl"),
      (json{{"model", nullptr}, {"effort", nullptr}, {"doing", nullptr}, {"last_task", nullptr}, {"ask", nullptr}}));
}

TEST(TranscriptLines, ParsingDropsBrokenLines) {
  auto lines = transcript::parse_jsonl("{\"a\":1}\r\n\ngarbage\n{\"b\":\n[2]\n");
  EXPECT_EQ(lines, (std::vector<json>{{{"a", 1}}, json::array({2})}));
  EXPECT_EQ(transcript::tail_jsonl("{\"cut\":1}\n{\"b\":2}", true), (std::vector<json>{{{"b", 2}}}));
  EXPECT_EQ(transcript::tail_jsonl("{\"cut\":1}\n{\"b\":2}", false).size(), 2u);
}

TEST(TranscriptLines, UserTextConversationalAndTurns) {
  EXPECT_EQ(transcript::user_text(user_line("")), "");
  EXPECT_EQ(transcript::user_text(assistant_line(json::array({{{"type", "image"}}}))), std::nullopt);
  EXPECT_EQ(transcript::user_text(assistant_line(json::array(
                {{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}}, {{"type", "text"}, {"text", "b"}}}))),
            "a b");
  EXPECT_EQ(transcript::user_text(json{{"message", {{"content", 3}}}}), std::nullopt);

  json meta = {{"type", "user"}, {"isMeta", true}};
  EXPECT_FALSE(transcript::conversational(meta));
  meta["origin"] = {{"kind", "peer"}};
  EXPECT_TRUE(transcript::conversational(meta));
  EXPECT_FALSE(transcript::conversational(json{{"type", "system"}}));

  json queued = {{"type", "attachment"},
                 {"uuid", "u1"},
                 {"timestamp", "t"},
                 {"attachment", {{"type", "queued_command"}, {"prompt", "do it"}, {"origin", {{"kind", "peer"}}}}}};
  EXPECT_EQ(transcript::as_turn(queued), (json{{"type", "user"},
                                               {"uuid", "u1"},
                                               {"timestamp", "t"},
                                               {"origin", {{"kind", "peer"}}},
                                               {"queued", true},
                                               {"message", {{"role", "user"}, {"content", "do it"}}}}));
  queued["attachment"]["prompt"] = json::array();
  EXPECT_EQ(transcript::as_turn(queued), std::nullopt);
  EXPECT_EQ(transcript::as_turn(user_line("x")), user_line("x"));
}

TEST(TranscriptLines, SlimCutsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";
  json v = {{"signature", "s"},
            {"a", json::array({std::string(3998, 'a') + euro, std::string(4000, 'b'), {{"signature", 1}, {"k", 1}}})}};
  transcript::slim(v);
  EXPECT_FALSE(v.contains("signature"));
  EXPECT_EQ(v["a"][0], std::string(3998, 'a') + "\n\xE2\x80\xA6 [truncated]");
  EXPECT_EQ(v["a"][1], std::string(4000, 'b'));
  EXPECT_EQ(v["a"][2], (json{{"k", 1}}));
}

TEST_F(Transcript, SubagentsNewestTwelve) {
  auto p = write_transcript(home.path(), "sub", {user_line("x")});
  const auto dir = p.parent_path() / "sub/subagents";
  for (int i = 0; i < 15; ++i) {
    const auto name = "agent-a" + std::to_string(i);
    write_text(dir / (name + ".meta.json"),
               json{{"description", "d" + std::to_string(i)}, {"model", "haiku"}, {"agentType", "explore"}}.dump());
    write_text(dir / (name + ".jsonl"), "{}\n");
    timespec t[2] = {{1000000 + i, 0}, {1000000 + i, 5000000}};
    ::utimensat(AT_FDCWD, (dir / (name + ".jsonl")).c_str(), t, 0);
  }
  write_text(dir / "agent-broken.meta.json", "{nope");
  write_text(dir / "agent-orphan.meta.json", "{}");
  auto list = transcript::subagents(p);
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0], (json{{"id", "a14"},
                           {"description", "d14"},
                           {"model", "haiku"},
                           {"type", "explore"},
                           {"updated", 1000014005},
                           {"active", false}}));
  EXPECT_EQ(list[11]["id"], "a3");
  EXPECT_EQ(transcript::subagents(home.path() / "none.jsonl"), json::array());
}

}  // namespace
