// The message bus's own logic: recipient resolution, labels, the record
// list and its file, and the post steps against stand-in sessions and
// deliveries.
#include "coordination/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
namespace asio = boost::asio;
using nlohmann::json;
using testing_support::TempDir;

// Runs a coroutine to its end from a plain test body. The static initializer starts the runtime on
// first use, once for each T. The calling thread then blocks on the future, which also rethrows
// what the coroutine threw, so this must not be called from a thread the io context needs to make
// progress.
template <class T>
T run(runtime::task<T> t) {
  static bool started = [] {
    runtime::start();
    return true;
  }();
  (void)started;
  return asio::co_spawn(runtime::io(), std::move(t), asio::use_future).get();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// read sees the whole text. An existing file is truncated, and binary mode keeps the bytes as
// given.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the file afresh, so a test compares what was really stored rather than what a Log holds in
// memory. Text that is not JSON throws and fails the test.
json on_disk(const std::filesystem::path& p) {
  return json::parse(files::read_file(p).value());
}

// The typed listing of JSON records, as the registry would read them.
std::vector<registry::LocalSession> typed(const json& list) {
  std::vector<registry::LocalSession> out;
  for (const auto& s : list) out.push_back(record::from_json<registry::LocalSession>(s).value());
  return out;
}

// Goes through the same conversion as typed, so fields of the wrong type reach the tested
// functions just as they would from a listing.
registry::LocalSession one(const json& s) {
  return record::from_json<registry::LocalSession>(s).value();
}

// The roster is built for near misses: "kit" is a prefix of "kite", "Twin" and "twin" differ only
// in case, one human is a number, one name is null and one id is in upper case. BusWhich and the
// post tests rely on these exact values and on there being five sessions.
json sessions() {
  return json::array({
      {{"id", "aaaa1111-0000"}, {"pid", 101}, {"name", "kit"}, {"human", "Builder"}, {"cwd", "/w/kit"}},
      {{"id", "bbbb2222-0000"}, {"pid", 102}, {"name", "kite"}, {"cwd", "/w/kite"}},
      {{"id", "cccc3333-0000"}, {"pid", 103}, {"name", "Twin"}},
      {{"id", "dddd4444-0000"}, {"pid", 104}, {"name", "twin"}, {"human", 7}},
      {{"id", "EEEE5555-0000"}, {"pid", 105}, {"name", nullptr}},
  });
}

TEST(BusWhich, ResolvesExactlyThenByPrefix) {
  struct Case {
    std::string to;
    std::string id;     // the session found, or empty
    std::string error;  // otherwise the error
  };
  // An exact match wins over a longer name with the same prefix, so "KIT" finds kit although kite
  // begins with it too. Two exact matches are still ambiguous, as "twin" shows. "7" finds nothing
  // because a human that is a number is not matched as text. The last query is only white space:
  // it is trimmed to nothing, which is a prefix of all five sessions.
  const Case cases[] = {
      {"KIT", "aaaa1111-0000", ""},
      {"  kite\t", "bbbb2222-0000", ""},
      {"builder", "aaaa1111-0000", ""},
      {"bui", "aaaa1111-0000", ""},
      {"ki", "", "'ki' matches 2 sessions; use more of the name or the id"},
      {"AAAA1111-0000", "aaaa1111-0000", ""},
      {"bbbb", "bbbb2222-0000", ""},
      {"twin", "", "'twin' matches 2 sessions; use more of the name or the id"},
      {"t", "", "'t' matches 2 sessions; use more of the name or the id"},
      // Ids are compared as stored, after the query is lower-cased.
      {"EEEE5555-0000", "", "no running session matches 'eeee5555-0000'; call list_agents"},
      {"zed", "", "no running session matches 'zed'; call list_agents"},
      {"7", "", "no running session matches '7'; call list_agents"},
      {"\xC2\xA0 ", "", "'' matches 5 sessions; use more of the name or the id"},
  };
  for (const auto& c : cases) {
    auto got = bus::which(typed(sessions()), c.to);
    if (c.id.empty()) {
      // The assertion stops the test here, because error() may only be read when there is no
      // value.
      ASSERT_FALSE(got) << c.to;
      EXPECT_EQ(got.error(), c.error) << c.to;
    } else {
      ASSERT_TRUE(got) << c.to << ": " << got.error();
      EXPECT_EQ(got->id, c.id) << c.to;
    }
  }
  // A blank query is not refused by itself: it matches every session, so with a single one running
  // it is unambiguous.
  auto solo = bus::which(typed(json::array({{{"id", "x"}, {"name", "solo"}}})), "   ");
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->name, "solo");
  EXPECT_FALSE(bus::which({}, "kit"));
}

TEST(BusLabel, HumanThenNameThenIdPrefix) {
  struct Case {
    json session;
    std::string label;
  };
  // An empty human is still text and wins, giving an empty label, while a human of 3 is passed
  // over for the name. The id is cut to eight characters, not bytes: the run of two-byte letters
  // keeps eight of them, 16 bytes. An id that is no string leaves "?".
  const Case cases[] = {
      {{{"human", "Ann"}, {"name", "n"}, {"id", "123456789"}}, "Ann"},
      {{{"human", ""}, {"name", "n"}}, ""},
      {{{"human", 3}, {"name", "n"}, {"id", "123456789"}}, "n"},
      {{{"name", nullptr}, {"id", "123456789abc"}}, "12345678"},
      {{{"id", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}},
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {{{"id", "abc"}}, "abc"},
      {{{"id", 5}}, "?"},
      {json::object(), "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus::label(one(c.session)), c.label) << c.session.dump();
}

TEST(BusSince, DigitsWithOptionalPlusElseZero) {
  // The whole text must be a number: one stray character, even a leading space, gives 0 rather
  // than the digits read so far. The largest 64-bit value is kept, and one more gives 0 instead of
  // wrapping or stopping at the maximum. Leading zeros do not make the number octal.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"5", 5},
      {"+5", 5},
      {"", 0},
      {"abc", 0},
      {"-3", 0},
      {"++5", 0},
      {"5x", 0},
      {" 5", 0},
      {"+", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(bus::parse_since(text), n) << text;
}

TEST(BusCompose, ExactTexts) {
  // This sender has no human, so the text shows its name; the answer line carries the full id,
  // which stays unambiguous when names collide.
  const auto sender = one({{"id", "abc-123"}, {"name", "kit"}, {"cwd", "/w/kit"}});
  EXPECT_EQ(bus::compose("message", sender, "hello \"there\""),
            "[corvantis] Message from kit (/w/kit):\nhello \"there\"\n\nTo answer, call send_message with "
            "to=\"abc-123\".");
  EXPECT_EQ(bus::compose("done", sender, "shipped"),
            "[corvantis] Another chat finished: kit (/w/kit)\nshipped\n\nFYI only. Don't reply or call announce_done "
            "for this alone; use it if it bears on your work.");
  // With no name and no id the label is "?", and a cwd that is not text leaves the parentheses
  // empty, as the missing id does the `to`.
  EXPECT_EQ(bus::compose("message", one({{"pid", 1}, {"cwd", 5}}), "x"),
            "[corvantis] Message from ? ():\nx\n\nTo answer, call send_message with to=\"\".");
}

TEST(BusLog, NumbersFromTheLargestSeqAndKeepsTheNewest200) {
  TempDir dir;
  const auto file = dir.path() / "bus.json";
  // A hand-edited file: the last record's seq is no integer, and the largest
  // one is not last.
  write(file, R"([{"seq":9,"text":"a"},{"seq":4},{"seq":"12"},{"seq":11.0},{"seq":-20}])");
  bus::Log log(file);
  // Only integers count towards the next number: the string "12" and the fraction-typed 11.0 are
  // ignored, so the largest is 9 and the new record gets 10.
  EXPECT_EQ(log.record({{"text", "next"}}).value(), 10u);
  auto after = log.after(0);
  ASSERT_EQ(after.size(), 3u);  // records without an unsigned integer seq are skipped
  // Records come back in file order, not sorted by seq, so 9 stands before 4.
  EXPECT_EQ(after[0]["seq"], 9);
  EXPECT_EQ(after[1]["seq"], 4);
  EXPECT_EQ(after[2]["seq"], 10);
  // The bound is exclusive: after(9) leaves out 9 itself and returns just record 10.
  EXPECT_EQ(log.after(9).size(), 1u);

  // These 200 records take the numbers 11 to 210. Together with the six already there they pass
  // the cap, so the hand-edited five and number 10 drop off the front.
  for (int i = 0; i < 200; ++i) log.record({{"text", std::to_string(i)}});
  auto kept = on_disk(file);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front()["seq"], 11);
  EXPECT_EQ(kept.back()["seq"], 210);
  // The list in memory and the file must be trimmed alike, or a restart would show different
  // records.
  EXPECT_EQ(kept, json(log.after(0)));
  // Compact, no line break.
  EXPECT_EQ(files::read_file(file).value().find('\n'), std::string::npos);
}

TEST(BusLog, StartsAtOneWithoutAFileAndKeepsKeysSorted) {
  TempDir dir;
  // The "sub" directory does not exist yet, so the first record has to create it. Reading before
  // that gives an empty list, not an error.
  bus::Log log(dir.path() / "sub" / "bus.json");
  EXPECT_TRUE(log.after(0).empty());
  EXPECT_EQ(log.record({{"to", json::array()}, {"cwd", nullptr}, {"text", "t"}}).value(), 1u);
  // Comparing the raw text pins the key order, the added seq and that a null cwd is written out
  // instead of dropped.
  EXPECT_EQ(files::read_file(dir.path() / "sub" / "bus.json").value(), R"([{"cwd":null,"seq":1,"text":"t","to":[]}])");
}

// Only this server writes the bus: a damaged file is moved aside once (kept
// beside it) and the list starts afresh instead of refusing every post.
TEST(BusLog, ADamagedFileIsSetAsideOnceAndTheListStartsAfresh) {
  TempDir dir;
  const auto file = dir.path() / "bus.json";
  std::vector<std::string> written;
  // Four kinds of damage: an array cut short, valid JSON that is not an array, an empty file, and
  // a valid array with text after it.
  for (const std::string damaged : {"[{\"seq\":1}", "{\"seq\":1}", "", "[1] x"}) {
    written.push_back(damaged);
    write(file, damaged);
    // A new Log on each pass has to meet the damage itself. The write above replaces the good file
    // that the previous pass left.
    bus::Log log(file);
    EXPECT_TRUE(log.after(0).empty());
    EXPECT_EQ(log.record({{"text", "x"}}).value(), 1u) << damaged;
    EXPECT_EQ(on_disk(file).size(), 1u);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("bus.json.damaged-"))
        aside.push_back(files::read_file(e.path()).value());
    // Directory order is unspecified, so both lists are sorted before they are compared. The list
    // of damaged texts grows with each pass, so a match shows that every file was moved aside
    // exactly once and that no later one overwrote an earlier one.
    std::sort(aside.begin(), aside.end());
    auto want = written;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(aside, want);
  }
  // A file that cannot be read at all is never replaced.
  std::filesystem::remove(file);
  // A directory in the file's place exists but cannot be read as a file, which is a different case
  // from damaged content: the record fails and the path is left alone.
  std::filesystem::create_directory(file);
  bus::Log log(file);
  auto r = log.record({{"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("bus.json: ", 0), 0u) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(BusLog, ConcurrentRecordsGetUniqueNumbersAndTheFileStaysWhole) {
  TempDir dir;
  const auto file = dir.path() / "bus.json";
  bus::Log log(file);
  constexpr int kThreads = 8, kEach = 40;
  std::mutex mu;
  std::set<std::uint64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The record is made before the lock is taken, so the threads really do compete inside the
        // Log; the mutex protects only the set of numbers.
        auto seq = log.record({{"text", fmt::format("{}-{}", t, i)}}).value();
        std::lock_guard lock(mu);
        EXPECT_TRUE(seen.insert(seq).second) << seq;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  // 320 distinct numbers with 320 as the largest, counting from 1, leave no room for a gap.
  EXPECT_EQ(*seen.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  auto kept = on_disk(file);
  ASSERT_EQ(kept.size(), 200u);
  // The newest 200 of 320 are numbers 121 to 320, in order: the first is 320 - 199 = 121.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]["seq"], kThreads * kEach - 199 + i);
}

// A post against stand-in sessions and deliveries.
struct Harness {
  // Declared before the log, which builds its path from it; members are destroyed in reverse
  // order, so the directory also outlasts the log.
  TempDir dir;
  bus::Log log{dir.path() / "bus.json"};
  // Read again at each post, so a test can replace the roster before posting.
  json live = sessions();
  // Guards the list of deliveries, which is filled by coroutines on the runtime while the test
  // reads it from its own thread.
  std::mutex mu;
  std::vector<std::pair<json, std::string>> delivered;
  std::set<std::string> refuse;  // ids whose delivery fails
  std::set<std::string> stall;   // ids whose delivery never ends
  std::set<std::string> raise;   // ids whose delivery throws

  // The callbacks capture this harness and the log by address, so it must stay alive and in place
  // while a post runs. The short limit lets a stalled delivery be given up within a test.
  bus::Reach reach() {
    return {
        .sessions = [this]() -> runtime::task<std::vector<registry::LocalSession>> { co_return typed(live); },
        .deliver = [this](registry::LocalSession s, std::string text) -> runtime::task<bool> {
          const auto id = s.id.value_or("");
          // An hour is far beyond the 50 ms limit, so this delivery can only end by being given
          // up. Stalling and throwing come before the list is touched, so neither leaves an entry;
          // a refused delivery is listed first and then reports failure.
          if (stall.contains(id)) co_await runtime::sleep(std::chrono::hours(1));
          if (raise.contains(id)) throw std::runtime_error("boom");
          std::lock_guard lock(mu);
          delivered.emplace_back(record::to_json(s), text);
          co_return !refuse.contains(id);
        },
        .log = &log,
        .limit = std::chrono::milliseconds(50),
    };
  }
  // The reply its route would give.
  http::Reply post(bus::Post p) {
    // Blocks until the post is finished, so the checks after it see its final counts.
    auto posted = run(bus::post_with(std::move(p), reach()));
    if (!posted) return http::reply(posted.error());
    return http::Reply::json(json{{"seq", posted->seq}, {"delivered", posted->delivered}, {"of", posted->of}});
  }
  bool file_exists() { return std::filesystem::exists(dir.path() / "bus.json"); }
};

TEST(BusPost, RefusalsRecordNothing) {
  struct Case {
    bus::Post post;
    std::string error;
  };
  const std::string four_k(4000, 'x');
  std::string wide;
  // 1500 characters of three bytes each are over the limit only if bytes are counted, which is
  // what the case using this text checks.
  for (int i = 0; i < 1500; ++i) wide += "\xE2\x82\xAC";  // 4500 bytes
  // Cases with two faults fix the order of the checks: an unknown sender with kind "shout" is told
  // about the sender, and "shout" to an unknown recipient is told about the kind. Kinds are
  // compared with their case. White space beyond ASCII counts as blank in both the text and the
  // recipient.
  const Case cases[] = {
      {{.from = "aaaa1111-0000", .kind = "done", .text = ""}, "text must be 1-4000 bytes"},
      {{.from = "aaaa1111-0000", .kind = "done", .text = " \n\t\xE3\x80\x80"}, "text must be 1-4000 bytes"},
      {{.from = "aaaa1111-0000", .kind = "done", .text = four_k + "x"}, "text must be 1-4000 bytes"},
      {{.from = "aaaa1111-0000", .kind = "done", .text = wide}, "text must be 1-4000 bytes"},
      {{.from = "nobody", .kind = "done", .text = "hi"},
       "can't tell which session you are; is this a running local Claude Code session?"},
      {{.from = "", .ppid = 0, .kind = "done", .text = "hi"},
       "can't tell which session you are; is this a running local Claude Code session?"},
      {{.from = "nobody", .kind = "shout", .text = "hi"},
       "can't tell which session you are; is this a running local Claude Code session?"},
      {{.from = "aaaa1111-0000", .kind = "shout", .to = "nobody", .text = "hi"}, "kind is done or message"},
      {{.from = "aaaa1111-0000", .kind = "Done", .text = "hi"}, "kind is done or message"},
      {{.from = "aaaa1111-0000", .kind = "MESSAGE", .to = "kite", .text = "hi"}, "kind is done or message"},
      {{.from = "aaaa1111-0000", .kind = "message", .text = "hi"}, "message needs a `to`"},
      {{.from = "aaaa1111-0000", .kind = "message", .to = "", .text = "hi"}, "message needs a `to`"},
      {{.from = "aaaa1111-0000", .kind = "message", .to = " \t\xC2\xA0", .text = "hi"}, "message needs a `to`"},
      {{.from = "aaaa1111-0000", .kind = "message", .to = "zed", .text = "hi"},
       "no running session matches 'zed'; call list_agents"},
      {{.from = "aaaa1111-0000", .kind = "message", .to = "Ki", .text = "hi"},
       "'ki' matches 2 sessions; use more of the name or the id"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so a file found afterwards can only come from that case.
    Harness h;
    auto r = h.post(c.post);
    EXPECT_EQ(r.status, 400u) << c.error;
    EXPECT_EQ(r.body, c.error);
    EXPECT_FALSE(h.file_exists()) << c.error;
    EXPECT_TRUE(h.delivered.empty());
  }
}

TEST(BusPost, MessageIsRecordedThenDeliveredToTheOneRecipient) {
  Harness h;
  // With no `from`, the sender is found by its process: ppid 101 is kit's pid. The text is stored
  // and sent without its surrounding white space.
  auto r = h.post({.from = "", .ppid = 101, .kind = "message", .to = "KITE", .text = "  build is green \n"});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"delivered":1,"of":1,"seq":1})");
  auto stored = on_disk(h.dir.path() / "bus.json");
  ASSERT_EQ(stored.size(), 1u);
  auto rec = stored[0];
  EXPECT_TRUE(rec["ts"].is_number_integer());
  // The time differs on each run, so it is checked for its type and removed before the exact
  // comparison.
  rec.erase("ts");
  EXPECT_EQ(rec, json({{"cwd", "/w/kit"},
                       {"from", "aaaa1111-0000"},
                       {"from_name", "Builder"},
                       {"kind", "message"},
                       {"seq", 1},
                       {"text", "build is green"},
                       {"to", {"bbbb2222-0000"}}}));
  ASSERT_EQ(h.delivered.size(), 1u);
  EXPECT_EQ(h.delivered[0].first["id"], "bbbb2222-0000");
  EXPECT_EQ(h.delivered[0].second,
            "[corvantis] Message from Builder (/w/kit):\nbuild is green\n\nTo answer, call send_message with "
            "to=\"aaaa1111-0000\".");

  // An agent can message itself; a text of exactly 4000 bytes is accepted.
  r = h.post({.from = "aaaa1111-0000", .kind = "message", .to = "kit", .text = std::string(4000, 'y')});
  EXPECT_EQ(r.body, R"({"delivered":1,"of":1,"seq":2})");
  EXPECT_EQ(h.delivered.back().first["id"], "aaaa1111-0000");
}

TEST(BusPost, DoneGoesToEveryOtherSessionAndFailuresOnlyLowerTheCount) {
  Harness h;
  // Each of three recipients fails in its own way: one returns false, one outlasts the limit and
  // one throws. None of them may fail the post or keep the fourth from its message.
  h.refuse = {"cccc3333-0000"};
  h.stall = {"dddd4444-0000"};
  h.raise = {"EEEE5555-0000"};
  // The sender is left out of the five sessions, which makes `of` 4, and kind "done" ignores its
  // `to`.
  auto r = h.post({.from = "bbbb2222-0000", .kind = "done", .to = "ignored", .text = "shipped"});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"delivered":1,"of":4,"seq":1})");
  // The record names everyone addressed, including those whose delivery failed.
  EXPECT_EQ(on_disk(h.dir.path() / "bus.json")[0]["to"],
            json({"aaaa1111-0000", "cccc3333-0000", "dddd4444-0000", "EEEE5555-0000"}));
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.delivered.size(), 2u);  // kit got it; Twin refused it; the stalled and the throwing one never did
  EXPECT_EQ(h.delivered[0].second,
            "[corvantis] Another chat finished: kite (/w/kite)\nshipped\n\nFYI only. Don't reply or call "
            "announce_done for this alone; use it if it bears on your work.");
}

TEST(BusPost, DoneWithNobodyElseIsStillRecorded) {
  Harness h;
  h.live = json::array({{{"id", "solo"}, {"pid", 9}}});
  // The sender is again found by pid, and as the only session it leaves no recipients; the post
  // still succeeds and takes a number.
  auto r = h.post({.ppid = 9, .kind = "done", .text = "x"});
  EXPECT_EQ(r.body, R"({"delivered":0,"of":0,"seq":1})");
  auto rec = on_disk(h.dir.path() / "bus.json")[0];
  EXPECT_EQ(rec["to"], json::array());
  // Without a human or a name the label falls back to the id, here shorter than eight characters
  // and so kept whole.
  EXPECT_EQ(rec["from_name"], "solo");
  EXPECT_TRUE(rec["cwd"].is_null());
}

TEST(BusPost, ADamagedFileIsSetAsideAndThePostGoesOn) {
  Harness h;
  write(h.dir.path() / "bus.json", "not json");
  auto r = h.post({.from = "aaaa1111-0000", .kind = "done", .text = "x"});
  EXPECT_EQ(r.status, 200u) << r.body;
  // Nothing of the damaged file is carried over, so numbering begins at 1 again.
  EXPECT_EQ(json::parse(r.body)["seq"], 1);
  EXPECT_FALSE(h.delivered.empty());
  EXPECT_EQ(on_disk(h.dir.path() / "bus.json").size(), 1u);
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(h.dir.path()))
    if (e.path().filename().string().starts_with("bus.json.damaged-"))
      aside.push_back(files::read_file(e.path()).value());
  EXPECT_EQ(aside, std::vector<std::string>{"not json"});
}

}  // namespace
