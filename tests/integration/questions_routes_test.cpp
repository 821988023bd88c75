/*
 * Exercises the question routes of a real server whose `claude` command is replaced by a fake with
 * scripted output. Posted items are stored in `questions.json` and answered at once; closed ones
 * are then labelled in the background, so the tests poll the file or the server's stderr until the
 * label shows up. What the fake was asked can be read back from its recorded calls. Further tests
 * rewrite `questions.json` beneath the server to check that its cache gives way to the file, that
 * a damaged file is kept aside, and that odd records can still be dismissed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::FakeBin;
using testing_support::get;
using testing_support::read_text;
using testing_support::send_json;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

// For JSON replies only: refusals such as "unknown question" are plain text and would make the
// parse throw, so those are compared through `r.body`.
json body(const outside::Response& r) {
  return json::parse(r.body);
}

// Polls for about ten seconds, 400 rounds of 25 ms, and tries once more after the last sleep so
// that a result arriving during it still counts.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

// Text and reply are derived from the uuid, so "u2" yields "why u2?" and "because u2", which can
// be searched for in the prompt. `n` is passed separately from the replies, letting a test pretend
// that they grew. Without `at` the key is left out altogether.
json item(const std::string& uuid, const std::string& sid, bool closed, int n, const std::string& at = "") {
  json j = {{"uuid", uuid}, {"text", "why " + uuid + "?"}, {"sid", sid}, {"closed", closed}, {"n", n}};
  if (!at.empty()) j["at"] = at;
  if (closed) j["replies"] = json::array({"because " + uuid});
  return j;
}

class QuestionRoutes : public ::testing::Test {
 protected:
  // Tests start the server themselves, so they can place files in the home folder first. The
  // folder and the fake belong to the fixture and therefore outlive the server, which is a local
  // of the test body.
  ServerProcess start() {
    auto env = fakes.env();
    return ServerProcess(ServerProcess::Options{.env = {env.begin(), env.end()}, .home = home.path()});
  }
  // Reads the disk afresh on each call, not the server's view. Indexing the returned temporary
  // with a missing key gives null instead of throwing, which lets a poll ask for a record that is
  // not there yet.
  json file() { return json::parse(read_text(home.path() / ".corvantis/questions.json")); }
  TempDir home;
  FakeBin fakes{{"claude"}};
};

TEST_F(QuestionRoutes, StoresLabelsAndServesInTimeOrder) {
  // The array is wrapped in chatter, so the labels must be cut out of the surrounding prose.
  // Labels match the closed items in posting order: the first goes to u2, the second to u1. u0 is
  // open and gets none.
  fakes.set_output("claude", "Sure! [{\"q\": true, \"a\": \"Because.\"}, {\"q\": false, \"a\": \"x\"}] hope it helps");
  auto s = start();
  EXPECT_EQ(get(s.base() + "/api/questions?sid=s1").body, "[]");
  auto r = send_json("POST", s.base() + "/api/questions",
                     json::array({item("u2", "s1", true, 1, "2026-02"), item("u1", "s1", true, 1, "2026-01"),
                                  item("u0", "s1", false, 0)}));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto list = body(r);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["uuid"], "u0");  // no `at` comes first
  EXPECT_EQ(list[1]["uuid"], "u1");
  // The post is answered before the labels arrive, so `q` is still null here.
  EXPECT_TRUE(list[1]["q"].is_null());

  ASSERT_TRUE(eventually([&] { return file()["u2"]["q"] == true; }));
  // The whole record is compared: the uuid is its key, and neither `closed` nor the replies are
  // stored.
  EXPECT_EQ(file()["u2"], (json{{"text", "why u2?"},
                                {"sid", "s1"},
                                {"at", "2026-02"},
                                {"q", true},
                                {"a", "Because."},
                                {"done", true},
                                {"n", 1}}));
  EXPECT_EQ(file()["u1"]["q"], false);
  // The fake did give an answer "x" for this item, but with `q` false it is dropped.
  EXPECT_TRUE(file()["u1"]["a"].is_null());
  auto prompt = fakes.calls("claude").at(0).stdin_text;
  EXPECT_TRUE(prompt.starts_with("You label messages a user sent to an AI coding assistant.\n"));
  EXPECT_NE(prompt.find("\nITEM 1\nMESSAGE: why u2?\nREPLIES:\nbecause u2\n"), std::string::npos);

  // Known uuids keep their first text; labelled ones are not asked again.
  json changed = item("u2", "s1", true, 1, "2027");
  // Differs from the stored u2 in both text and time, so the reply shows which version won.
  changed["text"] = "other";
  // u1 comes with a higher `n`, yet it was labelled as no question, so growth alone does not cause
  // another call.
  r = send_json("POST", s.base() + "/api/questions", json::array({changed, item("u1", "s1", true, 5)}));
  EXPECT_EQ(body(r)[2]["text"], "why u2?");
  EXPECT_EQ(fakes.calls("claude").size(), 1u);

  // Dismiss and restore.
  EXPECT_EQ(body(send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "u2"}, {"dismissed", true}})),
            (json{{"ok", true}}));
  EXPECT_EQ(file()["u2"]["dismissed"], true);
  send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "u2"}, {"dismissed", false}});
  // Restoring stores false; the key is not removed.
  EXPECT_EQ(file()["u2"]["dismissed"], false);
  r = send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "nope"}, {"dismissed", true}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "unknown question");
}

// A record can be done and still lack an answer. Such a question is sent again only when `n` rises
// above the stored value: a repeat with 2 makes no call, one with 3 does.
TEST_F(QuestionRoutes, UnansweredQuestionsAreAskedAgainWhenRepliesGrow) {
  fakes.set_output("claude", R"([{"q": true}])");
  auto s = start();
  send_json("POST", s.base() + "/api/questions", json::array({item("w1", "s2", true, 2)}));
  ASSERT_TRUE(eventually([&] { return file()["w1"]["done"] == true; }));
  EXPECT_TRUE(file()["w1"]["a"].is_null());
  EXPECT_EQ(file()["w1"]["n"], 2);
  send_json("POST", s.base() + "/api/questions", json::array({item("w1", "s2", true, 2)}));
  EXPECT_EQ(fakes.calls("claude").size(), 1u);
  // The answer is a number on purpose: it is stored as given, not turned into text.
  fakes.set_output("claude", R"([{"q": true, "a": 42}])");
  send_json("POST", s.base() + "/api/questions", json::array({item("w1", "s2", true, 3)}));
  ASSERT_TRUE(eventually([&] { return file()["w1"]["a"] == 42; }));
  EXPECT_EQ(file()["w1"]["n"], 3);
}

TEST_F(QuestionRoutes, BadLabelsChangeNothingAndABatchIsTwenty) {
  // Both brackets are present but in the wrong order, so there is no array to cut out.
  fakes.set_output("claude", R"(] nothing [)");
  auto s = start();
  json many = json::array();
  for (int i = 0; i < 25; ++i) many.push_back(item("b" + std::to_string(i), "s3", true, 1));
  send_json("POST", s.base() + "/api/questions", many);
  // Failed labelling is visible on stderr alone, so that is what the wait watches.
  ASSERT_TRUE(eventually([&] { return s.err().find("questions: haiku gave no JSON") != std::string::npos; }));
  auto prompt = fakes.calls("claude").at(0).stdin_text;
  // Of 25 closed items the first prompt holds 20: ITEM 20 is there and ITEM 21 is not.
  EXPECT_NE(prompt.find("\nITEM 20\n"), std::string::npos);
  EXPECT_EQ(prompt.find("\nITEM 21\n"), std::string::npos);

  // An answer that does not parse: the parser's own text, without any of
  // the answer in it.
  fakes.set_output("claude", R"(Labels: [{"q": tru-ANSWER}])");
  send_json("POST", s.base() + "/api/questions", json::array({item("p1", "s3", true, 1)}));
  ASSERT_TRUE(eventually([&] {
    return s.err().find("questions: parse error at line 1, column ") != std::string::npos;
  })) << s.err();
  EXPECT_NE(s.err().find("syntax error while parsing value - invalid literal\n"), std::string::npos) << s.err();
  // The model's answer may repeat what the user wrote, so none of it may reach the log.
  EXPECT_EQ(s.err().find("ANSWER"), std::string::npos);

  // One label for two items leaves the pairing in doubt, so the batch is dropped whole and even c1
  // stays unlabelled.
  fakes.set_output("claude", R"([{"q": true}])");
  send_json("POST", s.base() + "/api/questions", json::array({item("c1", "s3", true, 1), item("c2", "s3", true, 1)}));
  ASSERT_TRUE(eventually([&] { return s.err().find("questions: haiku labelled 1 of 2 items") != std::string::npos; }));
  EXPECT_TRUE(file()["c1"]["q"].is_null());

  // An empty sid is labelled but not stored by the post.
  fakes.set_output("claude", R"([{"q": false}])");
  send_json("POST", s.base() + "/api/questions", json::array({item("e1", "", true, 1)}));
  // The record first appears when the label is saved, so its presence alone shows that labelling
  // has finished.
  ASSERT_TRUE(eventually([&] { return file().contains("e1"); }));
  EXPECT_EQ(file()["e1"]["sid"], "");
  EXPECT_EQ(file()["e1"]["q"], false);
}

TEST_F(QuestionRoutes, AFileRewrittenUnderneathIsReadAgainBeforeASave) {
  auto s = start();
  // With no question ever stored the text differs from the "unknown question" given when others
  // exist.
  auto r = send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "x"}, {"dismissed", true}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no questions yet");
  // Open items need no label, so this test scripts no output for the fake.
  send_json("POST", s.base() + "/api/questions", json::array({item("m1", "s4", false, 0)}));
  // The store pull at onboarding replaces the file.
  write_text(home.path() / ".corvantis/questions.json",
             R"({"pulled":{"text":"from the store?","sid":"s4","at":"1","q":true,"a":"yes","done":true,"n":1}})");
  // Exactly one record: the pulled one is served and m1, known only from before the rewrite, is
  // gone.
  EXPECT_EQ(body(get(s.base() + "/api/questions?sid=s4")).size(), 1u);
  send_json("POST", s.base() + "/api/questions", json::array({item("m2", "s4", false, 0)}));
  auto f = file();
  // The save has to build on the replaced file. Writing the older cached state back would lose
  // `pulled` and revive m1.
  EXPECT_TRUE(f.contains("pulled"));
  EXPECT_TRUE(f.contains("m2"));
  EXPECT_FALSE(f.contains("m1"));
  EXPECT_EQ(send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "pulled"}, {"dismissed", true}}).status,
            200u);
  // A damaged file is set aside once, kept, and the questions start afresh.
  write_text(home.path() / ".corvantis/questions.json", "{\"broken");
  // Damage does not fail the request: the post succeeds and the new file holds m3 alone.
  r = send_json("POST", s.base() + "/api/questions", json::array({item("m3", "s4", false, 0)}));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r).size(), 1u);
  EXPECT_EQ(file().size(), 1u);
  EXPECT_TRUE(file().contains("m3"));
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".corvantis"))
    if (e.path().filename().string().starts_with("questions.json.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "{\"broken");
  // The damaged text is 8 characters long with its string unclosed, so the parser reports the end
  // of input at column 9.
  EXPECT_NE(s.err().find("questions.json: damaged (parse error at line 1, column 9: "), std::string::npos) << s.err();
  EXPECT_NE(s.err().find("), moved aside as " + aside[0].filename().string() + "\n"), std::string::npos) << s.err();
  EXPECT_EQ(send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", "m3"}, {"dismissed", true}}).status, 200u);
  EXPECT_EQ(get(s.base() + "/api/questions?sid=s4").status, 200u);
}

// A hand edit or a pulled copy can leave records that are not objects:
// dismissing one makes it a record of its own, as posting and labelling do.
TEST_F(QuestionRoutes, DismissingARecordThatIsNotAnObjectReplacesIt) {
  write_text(home.path() / ".corvantis/questions.json",
             R"({"u1":5,"u2":"text","u3":null,"u4":[1,2],"u5":{"text":"kept?","sid":"s"}})");
  auto s = start();
  ASSERT_EQ(get(s.base() + "/api/questions?sid=s").status, 200u);  // the cache is loaded
  for (const char* uuid : {"u1", "u2", "u3", "u4", "u5"}) {
    auto r = send_json("POST", s.base() + "/api/questions/dismiss", {{"uuid", uuid}, {"dismissed", true}});
    EXPECT_EQ(r.status, 200u) << uuid << ": " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})") << uuid;
  }
  auto f = file();
  // The old value is discarded whole, whether number, text, null or array, leaving just the flag.
  for (const char* uuid : {"u1", "u2", "u3", "u4"}) EXPECT_EQ(f[uuid], json({{"dismissed", true}})) << uuid;
  // A record that is an object keeps its other fields and gains the flag.
  EXPECT_EQ(f["u5"], json({{"text", "kept?"}, {"sid", "s"}, {"dismissed", true}}));
  EXPECT_EQ(s.err().find("the handler failed"), std::string::npos) << s.err();
}

}  // namespace
