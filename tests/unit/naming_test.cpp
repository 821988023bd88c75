/*
 * Checks session naming at two levels: pure checks on parsing, flavor text, free names and title
 * choice, then the whole background job run against a fake claude command. A fixture test prepares
 * an answer and a transcript, calls name(), waits for idle() and reads the titles file back. The
 * work is done off the test's thread, so saved state is mostly polled for, not read once. The
 * calls recorded by the fake show how often the model was really asked.
 */
#include "overview/naming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/files.hpp"
#include "run_task.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::FakeBin;
using testing_support::TempDir;
using testing_support::user_line;
using testing_support::write_text;
using testing_support::write_transcript;

TEST(Naming, ParseNamingFindsTheFirstMatchingLine) {
  // The two parts are judged apart: a refused name leaves the description usable, as in the "Has
  // Space" row, and a missing description does not spoil the name.
  struct Case {
    std::string reply;
    std::optional<std::string> name, desc;
  };
  // The length rules differ. A name of 24 characters passes and one of 25 is refused outright,
  // while a description of 70 is cut to 60 and gets an ellipsis, written here as its three UTF-8
  // bytes.
  const std::vector<Case> cases = {
      {"Name: PixelPete\nDescription: Restyle The Page\n", "PixelPete", "Restyle The Page"},
      {"**NAME**: \"TestyTess\"\r\n**description:** Writing Tests", "TestyTess", "Writing Tests"},
      {"name:   **Warden_Wes**  \nDescription: x", "Warden_Wes", "x"},
      // Spaces between the asterisks and a quote keep the quote: refused.
      {"Name: * \"Quoted\" *\nDescription: d", std::nullopt, "d"},
      // The first "name" line decides, even when empty.
      {"Name:\nName: Later\nDescription: d", std::nullopt, "d"},
      {"Name: Has Space\nDescription: d", std::nullopt, "d"},
      {"Name: Ünïcode\nDescription: d", std::nullopt, "d"},
      {"Name: " + std::string(25, 'a') + "\nDescription: d", std::nullopt, "d"},
      {"Name: " + std::string(24, 'a') + "\n", std::string(24, 'a'), std::nullopt},
      {"no colon here\nUsername: x", std::nullopt, std::nullopt},
      {"Description: " + std::string(70, 'w'), std::nullopt, std::string(60, 'w') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    auto [name, desc] = naming::parse_naming(c.reply);
    EXPECT_EQ(name, c.name) << c.reply;
    EXPECT_EQ(desc, c.desc) << c.reply;
  }
}

// The model is matched by a word inside its id, so "claude-opus-4" counts as opus. The separator
// "; " appears only when both halves have text: "medium" adds nothing, and an effort alone has no
// leading separator.
TEST(Naming, FlavorJoinsModelAndEffort) {
  EXPECT_EQ(naming::flavor("claude-opus-4", "max"),
            "refined and well-bred, a professor, count or gentleman-scholar; a deep thinker, pensive and erudite");
  EXPECT_EQ(naming::flavor("", "medium"), "");
  EXPECT_EQ(naming::flavor("haiku-fable", ""),
            "old money, an aristocrat or grand title (Lord, Duchess, Baron, Sir, von)");
  EXPECT_EQ(naming::flavor("", "low"), "quick and breezy, no overthinking");
}

TEST(Naming, NameFreeIgnoresOwnRecordAndCase) {
  // Session b holds a number where a name belongs; the search has to pass over it without
  // throwing.
  const json titles = {{"a", {{"human", "PixelPete"}}}, {"b", {{"human", 5}}}};
  EXPECT_FALSE(naming::name_free(titles, "c", "pixelpete"));
  // A session's own record does not block it, so it can be given the name it already has.
  EXPECT_TRUE(naming::name_free(titles, "a", "PixelPete"));
  EXPECT_TRUE(naming::name_free(titles, "c", "Other"));
  // No name at all counts as not free.
  EXPECT_FALSE(naming::name_free(titles, "c", std::nullopt));
}

// An empty rename is passed over, so session a falls through to its human name. A rename that is
// not a string is passed over too, and session c, with nothing else to offer, ends without a title
// like the unknown session zz.
TEST(Naming, TitleOfPrefersRenameThenHumanThenLabel) {
  const json titles = {
      {"a", {{"rename", ""}, {"human", "H"}, {"label", "L"}}}, {"b", {{"label", "L"}}}, {"c", {{"rename", 3}}}};
  EXPECT_EQ(naming::title_of(titles, "a"), "H");
  EXPECT_EQ(naming::title_of(titles, "b"), "L");
  EXPECT_EQ(naming::title_of(titles, "c"), std::nullopt);
  EXPECT_EQ(naming::title_of(titles, "zz"), std::nullopt);
}

class NamingTask : public ::testing::Test {
 protected:
  // The environment has to point at the temporary home and the fake before a test starts any
  // naming, or the job would work on the real home and the real command. The last argument of
  // setenv overwrites what an earlier test left behind.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    for (const auto& [k, v] : fakes.env()) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::create_directories(home.path() / ".corvantis");
    testing_support::run_task([]() -> runtime::task<int> { co_return 0; }());
  }
  json titles() { return files::read_json<json>(naming::titles_path()); }
  // Reads the titles file afresh for each request, so a second call in the same test sees what the
  // first one saved.
  void name(const std::string& id, const std::string& model = "", const std::string& effort = "") {
    naming::maybe_name_session(titles(), id, "", model, effort);
  }
  // Tries 400 times, 25 ms apart, which is about ten seconds, then once more after the last sleep
  // so that a late success still counts.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 400; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return cond();
  }
  // Zero is also the count when name() started nothing, so the tests check the recorded calls or
  // the titles as well.
  bool idle() {
    return eventually([] { return naming::naming_in_flight() == 0; });
  }
  TempDir home;
  FakeBin fakes{{"claude"}};
};

TEST_F(NamingTask, NamesThenRefreshesTheLabelOnceAtFourMessages) {
  fakes.set_output("claude", "Name: PixelPete\nDescription: Restyle The Page\n");
  // The second line is marked isMeta and must not count as a message; the prompt is checked below
  // for the absence of "Message 2".
  write_transcript(home.path(), "s1", {user_line("make the page prettier"), {{"type", "user"}, {"isMeta", true}}});
  name("s1", "opus", "max");
  ASSERT_TRUE(idle());
  // The count of running jobs reaching zero is not taken as proof that the record can be read yet,
  // so the test polls for the stage.
  ASSERT_TRUE(eventually([&] { return titles()["s1"].contains("stage"); }));
  // The whole record is compared, so a leftover field such as retry_after would fail here.
  EXPECT_EQ(titles()["s1"], (json{{"human", "PixelPete"}, {"v", 2}, {"label", "Restyle The Page"}, {"stage", 1}}));
  const auto prompt = fakes.calls("claude").at(0).stdin_text;
  EXPECT_NE(prompt.find("Let the name's personality lean this way: refined"), std::string::npos);
  EXPECT_NE(prompt.find("\nMessage 1: make the page prettier"), std::string::npos);
  EXPECT_EQ(prompt.find("Message 2"), std::string::npos);

  // Unchanged transcript: nothing. Three messages at stage 1: nothing.
  name("s1");
  write_transcript(home.path(), "s1", {user_line("a"), user_line("b"), user_line("c")});
  name("s1");
  ASSERT_TRUE(idle());
  EXPECT_EQ(fakes.calls("claude").size(), 1u);

  // The new answer offers another name on purpose: the second pass may replace the label but has
  // to keep PixelPete.
  fakes.set_output("claude", "Name: Other\nDescription: Four Asks Later\n");
  write_transcript(home.path(), "s1", {user_line("a"), user_line("b"), user_line("c"), user_line("d")});
  name("s1");
  ASSERT_TRUE(idle());
  ASSERT_TRUE(eventually([&] { return titles()["s1"]["stage"] == 2; }));
  EXPECT_EQ(titles()["s1"]["human"], "PixelPete");
  EXPECT_EQ(titles()["s1"]["label"], "Four Asks Later");

  // Final: never again, however the transcript grows.
  write_transcript(home.path(), "s1", {user_line("a"), user_line("b"), user_line("c"), user_line("d"), user_line("e")});
  name("s1");
  ASSERT_TRUE(idle());
  EXPECT_EQ(fakes.calls("claude").size(), 2u);
}

// Each answer's name is N plus the digits in the call's base name, so calls with different digits
// do not compete for one name.
TEST_F(NamingTask, AtMostThreeRunAtOnceAndTheRestAreTriedLater) {
  // The fake waits until the test lets it answer.
  fakes.set_script("claude",
                   "while [ ! -f \"$dir/go\" ]; do sleep 0.02; done\n"
                   "echo \"Name: N$(basename $call | tr -dc 0-9)\"; echo 'Description: Some Work'; exit 0");
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("cap" + std::to_string(i));
    write_transcript(home.path(), ids.back(), {user_line("job " + std::to_string(i))});
  }
  for (const auto& id : ids) name(id);
  // Read without polling: a job must be counted by the time name() returns, and none can finish
  // while the fake is held.
  EXPECT_EQ(naming::naming_in_flight(), 3);
  ASSERT_TRUE(eventually([&] { return fakes.calls("claude").size() == 3u; }));
  // The file releases the three waiting calls and stays in place, so later calls answer without
  // waiting.
  write_text(std::string(std::getenv("CORVANTIS_FAKE_DIR")) + "/go", "");
  ASSERT_TRUE(idle());
  // The sessions over the cap were not recorded as seen: the next round
  // names them although their transcripts did not change.
  for (int round = 0; round < 4; ++round) {
    // Seven sessions are left. Even if only three start per round, the rest go 7, 4, 1, 0, so
    // three rounds are enough and the fourth is spare.
    for (const auto& id : ids) name(id);
    ASSERT_TRUE(idle());
  }
  ASSERT_TRUE(eventually([&] {
    // This is a copy, so indexing an id that is not there yet only adds a null to the copy, and
    // contains() on null is false.
    auto t = titles();
    for (const auto& id : ids)
      if (!t[id].contains("stage")) return false;
    return true;
  }));
  // Ten calls for ten sessions: the repeated rounds asked for no session twice.
  EXPECT_EQ(fakes.calls("claude").size(), 10u);
}

TEST_F(NamingTask, UnusableAnswersBackOffThenWaitLong) {
  ::setenv("CORVANTIS_NAMING_RETRY_MS", "0", 1);
  fakes.set_output("claude", "I would call it Bob.\n");
  write_transcript(home.path(), "bad1", {user_line("do a thing")});
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 3; ++i) {
    // Taken before the request, so each measured wait also includes the time the job took. The
    // limit of 60000 ms leaves room for that.
    const auto before = util::now_ms();
    name("bad1");
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return fakes.calls("claude").size() == static_cast<std::size_t>(i + 1); }));
    // From the second round on, this key is already there from the round before. Only the next
    // check, for a time no earlier than this round's start, tells the new value from the old one.
    ASSERT_TRUE(eventually([&] { return titles()["bad1"].contains("retry_after"); }));
    // The transcript did not change; an unusable answer forgets its length.
    ASSERT_TRUE(eventually([&] { return titles()["bad1"]["retry_after"].get<std::int64_t>() >= before; }));
    waits.push_back(titles()["bad1"]["retry_after"].get<std::int64_t>() - before);
  }
  ::unsetenv("CORVANTIS_NAMING_RETRY_MS");
  EXPECT_LT(waits[0], 60000);
  EXPECT_LT(waits[1], 60000);
  // The third unusable answer in a row brings the long wait of at least ten minutes, even with the
  // retry time set to 0.
  EXPECT_GE(waits[2], 600000);
  // This request falls inside the long wait, so the count of calls has to stay at three.
  name("bad1");
  ASSERT_TRUE(idle());
  EXPECT_EQ(fakes.calls("claude").size(), 3u);
  EXPECT_FALSE(titles()["bad1"].contains("human"));
}

TEST_F(NamingTask, FailedCallWaitsTenMinutesAndKeepsRenames) {
  // Long enough for the fake (bash) to start and record its input.
  ::setenv("CORVANTIS_HAIKU_MS", "2000", 1);
  // The sleep of five seconds outlasts the limit of 2000 ms, so the call fails by timeout and
  // gives no answer.
  fakes.set_script("claude", "exec sleep 5");
  write_transcript(home.path(), "slow1", {user_line("do it")});
  // The rename checks that writing the retry time keeps the fields already in the record. The
  // other session's name has to turn up in the prompt as taken.
  write_text(naming::titles_path(), R"({"slow1":{"rename":"Mine"},"other":{"human":"Taken"}})");
  const auto before = util::now_ms();
  name("slow1");
  ASSERT_TRUE(idle());
  ::unsetenv("CORVANTIS_HAIKU_MS");
  auto rec = titles()["slow1"];
  EXPECT_EQ(rec["rename"], "Mine");
  EXPECT_GE(rec["retry_after"].get<std::int64_t>(), before + 600000);
  EXPECT_EQ(titles()["other"]["human"], "Taken");
  // The call is recorded once the fake has read its input; the one-shot may
  // have been given up before that on a slow machine.
  ASSERT_TRUE(testing_support::eventually([&] { return !fakes.calls("claude").empty(); }));
  EXPECT_NE(fakes.calls("claude").at(0).stdin_text.find("These names are taken and must not be reused: Taken.\n"),
            std::string::npos);
}

TEST_F(NamingTask, ADamagedTitlesFileIsSetAsideAndTheNameKept) {
  fakes.set_output("claude", "Name: Fresh\nDescription: New Work\n");
  write_transcript(home.path(), "dmg1", {user_line("do it")});
  // The text is not valid JSON, so the job meets a titles file it cannot parse.
  write_text(naming::titles_path(), "{not json");
  name("dmg1");
  ASSERT_TRUE(idle());
  EXPECT_EQ(fakes.calls("claude").size(), 1u);
  // The paid-for name is saved, and the damaged file is kept beside it.
  EXPECT_EQ(titles()["dmg1"]["human"], "Fresh");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(naming::titles_path().parent_path()))
    if (e.path().filename().string().starts_with("session-titles.json.damaged-"))
      aside.push_back(testing_support::read_text(e.path()));
  // Comparing the whole list checks both that there is exactly one copy and that its content is
  // unchanged.
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

}  // namespace
