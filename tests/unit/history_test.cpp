#include "overview/history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "support/alloc_limit.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::AllocLimit;
using testing_support::assistant_line;
using testing_support::TempDir;
using testing_support::user_line;
using testing_support::write_text;

TEST(History, CollapseAndSnippet) {
  EXPECT_EQ(history::collapse("  a \t\n b\xC2\xA0"
                              "c  "),
            "a b c");
  std::string text(1000, 'x');
  text.replace(200, 6, "needle");
  EXPECT_EQ(history::snippet(text, "needle"),
            "\xE2\x80\xA6" + std::string(60, 'x') + "needle" + std::string(94, 'x') + "\xE2\x80\xA6");
  std::string at60 = std::string(60, 'y') + "needle";
  EXPECT_EQ(history::snippet(at60, "needle"), at60);
  std::string at61 = std::string(61, 'y') + "needle";
  EXPECT_EQ(history::snippet(at61, "needle"), "\xE2\x80\xA6" + at61.substr(1));
  EXPECT_EQ(history::snippet("Hello  World", "hello world"), "Hello World");
  EXPECT_EQ(history::snippet("\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"), std::nullopt);  // only A-Z fold
  EXPECT_EQ(history::snippet("abc", "zz"), std::nullopt);
  // Characters, not bytes, on both sides of the match; the text around it
  // collapses as the whole does.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(history::snippet(times("\xC3\xA9", 70) + "NeEdle" + times("\xC3\xBC", 200), "needle"),
            "\xE2\x80\xA6" + times("\xC3\xA9", 60) + "NeEdle" + times("\xC3\xBC", 94) + "\xE2\x80\xA6");
  EXPECT_EQ(history::snippet(times("\xC3\xA9", 59) + " \t\n needle " + times("\xC3\xBC", 3), "needle"),
            times("\xC3\xA9", 59) + " needle " + times("\xC3\xBC", 3));
}

// A long text is cut around its match without being collapsed whole; the
// snippet is the one the whole collapse gives, wherever the match falls
// and whatever white space the query's blanks stand for.
TEST(History, ASnippetCutAroundItsMatchIsTheWholeCollapsesSnippet) {
  const auto both = [](std::string_view text, std::string_view query) {
    SCOPED_TRACE(::testing::Message() << "query '" << query << "' in '" << text << "'");
    EXPECT_EQ(history::snippet(text, query, 0), history::snippet(text, query, SIZE_MAX));
  };
  const std::string x60(60, 'x'), x61(61, 'x'), x160(160, 'y');
  const std::string nbsp = "\xC2\xA0", e = "\xC3\xA9";
  for (const auto& [text, query] : std::vector<std::pair<std::string, std::string>>{
           {"needle", "needle"},
           {x60 + "needle", "needle"},
           {x61 + "needle", "needle"},
           {"  \n " + x60 + " needle", "needle"},
           {x61 + " \t needle" + x160, "needle"},
           {x61 + "needle" + std::string(154, 'y'), "needle"},
           {x61 + "needle" + std::string(154, 'y') + "  \n", "needle"},
           {x61 + "needle" + std::string(153, 'y') + " z", "needle"},
           {x61 + "needle" + std::string(154, 'y') + " z", "needle"},
           {"Hello \n\t World and more", "hello world"},
           {"a hello" + nbsp + "world", "hello world"},
           {"foo x foo  bar baz", "foo bar"},
           {"foo x foo  bar", "foo bar baz"},
           {"foo", "foo bar"},
           {"foo ", "foo bar"},
           {"foobar", "foo bar"},
           {e + e + " w" + e + "rd " + e, "w" + e + "rd"},
           {"abc", "zz"},
       })
    both(text, query);
  // Texts of words, runs of white space of every kind and two-byte
  // characters, each searched for a stretch of its own collapse.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "b", "N", "e", "d", " ", "  ", "\n", "\t", nbsp, e};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const auto length = random() % 400;
    for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    const auto flat = history::collapse(text);
    if (flat.empty()) continue;
    std::size_t from = random() % flat.size(), n = 1 + random() % 6;
    while (from > 0 && (static_cast<unsigned char>(flat[from]) & 0xc0) == 0x80) --from;
    auto query = history::collapse(flat.substr(from, n));
    while (!query.empty() && (static_cast<unsigned char>(query.back()) & 0xc0) != 0) query.pop_back();
    for (auto& c : query)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (query.empty()) continue;
    both(text, query);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(History, LineBounds) {
  const std::string t = "ab\ncd\n\nef";
  EXPECT_EQ(history::line_bounds(t, 0), std::make_pair(std::size_t(0), std::size_t(2)));
  EXPECT_EQ(history::line_bounds(t, 4), std::make_pair(std::size_t(3), std::size_t(5)));
  EXPECT_EQ(history::line_bounds(t, 6), std::make_pair(std::size_t(6), std::size_t(6)));
  EXPECT_EQ(history::line_bounds(t, 8), std::make_pair(std::size_t(7), std::size_t(9)));
}

TEST(History, Texts) {
  EXPECT_EQ(history::texts(user_line("hi")), std::vector<std::string_view>{"hi"});
  EXPECT_EQ(history::texts(user_line("  <command-name>x")), std::vector<std::string_view>{});
  EXPECT_EQ(history::texts(assistant_line("<command-name>x")), std::vector<std::string_view>{"<command-name>x"});
  EXPECT_EQ(history::texts(assistant_line(json::array(
                {{{"type", "text"}, {"text", "a"}}, {{"type", "tool_use"}}, {{"type", "text"}, {"text", "b"}}}))),
            (std::vector<std::string_view>{"a", "b"}));
  auto meta = user_line("m");
  meta["isCompactSummary"] = true;
  EXPECT_TRUE(history::texts(meta).empty());
  EXPECT_TRUE(history::texts(json{{"type", "summary"}, {"summary", "s"}}).empty());
}

class HistoryFiles : public ::testing::Test {
 protected:
  std::filesystem::path put(const std::string& id, const std::vector<json>& lines, std::int64_t mtime,
                            const std::string& project = "-p") {
    std::string text;
    for (const auto& l : lines) text += l.dump() + "\n";
    auto p = folder() / project / (id + ".jsonl");
    write_text(p, text);
    timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    return p;
  }
  std::filesystem::path folder() const { return dir.path() / "projects"; }
  std::vector<std::string> ids(const std::vector<history::Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.session_id);
    return out;
  }
  TempDir dir;
};

TEST_F(HistoryFiles, HitTitlesFolderAndTime) {
  const std::vector<json> lines = {
      {{"type", "user"},
       {"cwd", "/w/a"},
       {"timestamp", "2026-01-01T00:00:00Z"},
       {"message", {{"content", "<command-name>/init"}}}},
      {{"type", "user"}, {"timestamp", "2026-01-02T00:00:00Z"}, {"message", {{"content", "Fix   the\nbuild"}}}},
  };
  auto p = put("t1", lines, 1000);
  auto text = *history::read(p);
  auto h = history::hit(p, 7, text, "snip");
  EXPECT_EQ(history::to_json(h), (json{{"session_id", "t1"},
                                       {"cwd", "/w/a"},
                                       {"title", "Fix the build"},
                                       {"snippet", "snip"},
                                       {"modified_ms", 7},
                                       {"last_ts", "2026-01-02T00:00:00Z"}}));
  auto with_custom = lines;
  with_custom.push_back({{"type", "ai-title"}, {"aiTitle", "AI"}});
  with_custom.push_back({{"type", "custom-title"}, {"customTitle", std::string(100, 'c')}});
  with_custom.push_back({{"type", "custom-title"}, {"customTitle", 5}});
  p = put("t2", with_custom, 1000);
  EXPECT_EQ(history::hit(p, 0, *history::read(p), "").title, std::string(90, 'c') + "\xE2\x80\xA6");
  p = put("t3", {{{"type", "assistant"}, {"message", {{"content", "x"}}}}}, 1000);
  h = history::hit(p, 0, *history::read(p), "");
  EXPECT_EQ(h.title, "");
  EXPECT_EQ(h.cwd, "");
  EXPECT_EQ(h.last_ts, std::nullopt);
}

TEST_F(HistoryFiles, SearchFindsConversationTextOnly) {
  put("old", {user_line("the quick brown fox")}, 1000);
  put("new", {user_line("title"), assistant_line("The Quick Brown fox jumps")}, 3000, "-q");
  put("doubled", {user_line("quick  brown")}, 2600);
  put("split", {user_line("quick\nbrown")}, 2500);
  put("tool",
      {user_line("title here"),
       {{"type", "user"},
        {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", "quick brown"}}})}}}}},
      2000);
  put("quoted", {user_line("say \"hi there\" now")}, 1500);
  write_text(folder() / "-p/notes.txt", "quick brown");
  write_text(folder() / "-p/deeper/x.jsonl", user_line("quick brown").dump());

  auto hits = history::search(folder(), "QUICK  \tbrown", 25, {});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(hits[0].snippet, "The Quick Brown fox jumps");
  EXPECT_EQ(hits[0].title, "title");

  auto q = history::search(folder(), "\"hi there\"", 25, {});
  ASSERT_EQ(ids(q), std::vector<std::string>{"quoted"});
  EXPECT_EQ(q[0].snippet, "say \"hi there\" now");

  EXPECT_TRUE(history::search(folder(), " q ", 25, {}).empty());
  // The operator's title matches without any text.
  EXPECT_EQ(ids(history::search(folder(), "renamed", 25, {{"tool", "My Renamed session"}})),
            std::vector<std::string>{"tool"});
  // A match outside the texts counts when the session's own title holds it.
  EXPECT_EQ(ids(history::search(folder(), "title here", 25, {})), std::vector<std::string>{"tool"});
}

TEST_F(HistoryFiles, ANeedleAcrossTheReadBlocksIsFound) {
  const std::string prefix = R"({"type":"user","message":{"content":")";
  for (std::size_t offset : {std::size_t(131072 - 4), std::size_t(131072), std::size_t(1048576 - 4),
                             std::size_t(1048576), std::size_t(2 * 1048576 - 1)}) {
    const std::string text = std::string(offset - prefix.size(), 'x') + " Boundaryword tail";
    auto p = folder() / "-b" / ("b" + std::to_string(offset) + ".jsonl");
    write_text(p, prefix + text + "\"}}");
    auto hits = history::search(folder(), "boundaryword", 25, {});
    ASSERT_EQ(hits.size(), 1u) << offset;
    EXPECT_TRUE(hits[0].snippet.ends_with("x Boundaryword tail")) << offset;
    std::filesystem::remove(p);
  }
}

// The raw scan compares many places at once: a match must be found at every
// place of a line, in any case of its letters, and near misses must not be.
TEST_F(HistoryFiles, TheScanFindsTheNeedleAtAnyPlaceInAnyCase) {
  struct Case {
    std::string stored;  // as written in the conversation text
    std::string query;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Zq9-x`k", "zq9-X`K", true},  {"ZQ9-X`K", "zq9-x`k", true}, {"zq9-x@k", "zq9-x`k", false},
      {"zq8-x`k", "zq9-x`k", false}, {"Zq9-x`", "zq9-x`k", false}, {"{zq}", "{ZQ}", true},
  };
  for (std::size_t pad = 0; pad < 40; ++pad)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // The line ends right after the stored form, so a match may also sit
      // among the last bytes of what is scanned.
      auto p = folder() / "-s" / ("s" + std::to_string(i) + ".jsonl");
      write_text(p, R"({"type":"user","message":{"content":")" + std::string(pad, 'y') + " " + c.stored + "\"}}");
      EXPECT_EQ(history::search(folder(), c.query, 25, {}).size(), c.found ? 1u : 0u) << pad << " " << c.stored;
      std::filesystem::remove(p);
    }
}

// A search reads a transcript in blocks, forwards and backwards, and never
// holds it whole: its hit must be the one `hit` makes from the whole text,
// also when lines span blocks and the last line has no line feed.
TEST_F(HistoryFiles, ASearchHitIsTheHitOfTheWholeText) {
  std::string text;
  auto add = [&](std::string_view line) {
    text += line;
    text += '\n';
  };
  add(R"({"type":"system","cwd":5})");
  add(R"({"type":"user","cwd":"/w/first","message":{"content":"<command-x>"}})");
  add(R"({"type":"summary","summary":"early summary"})");
  for (int i = 0; i < 3000; ++i)
    add(R"({"type":"assistant","timestamp":"2026-01-01T00:00:)" + std::to_string(i % 60) +
        R"(Z","message":{"content":"filler words"}})");
  add(R"({"type":"user","timestamp":"2026-02-02T00:00:00Z","message":{"content":")" + std::string(300000, 'w') +
      R"("}})");
  add(R"({"type":"custom-title","customTitle":"Named \u00e9 here"})");
  add(R"({"type":"custom-title","customTitle":7})");
  text += R"({"type":"user","timestamp":3,"message":{"content":"the Needle at the end"}})";
  auto p = folder() / "-w" / "whole.jsonl";
  write_text(p, text);
  const auto hits = history::search(folder(), "needle", 25, {});
  ASSERT_EQ(hits.size(), 1u);
  const auto expected = history::hit(p, hits[0].modified_ms, *history::read(p), "the Needle at the end");
  EXPECT_EQ(history::to_json(hits[0]), history::to_json(expected));
  EXPECT_EQ(hits[0].title, "Named \u00e9 here");
  EXPECT_EQ(hits[0].cwd, "/w/first");
  EXPECT_EQ(hits[0].last_ts, "2026-02-02T00:00:00Z");
  // A match outside the conversation makes a hit when the title (here the
  // summary) holds the needle.
  text.clear();
  add(R"({"type":"summary","summary":"about zebras"})");
  text += R"({"type":"x","note":")" + std::string(200000, 'n') + R"( zebras"})";
  write_text(p, text);
  const auto by_title = history::search(folder(), "zebras", 25, {});
  ASSERT_EQ(by_title.size(), 1u);
  EXPECT_EQ(history::to_json(by_title[0]),
            history::to_json(history::hit(p, by_title[0].modified_ms, *history::read(p), "")));
}

// A pasted image makes a transcript line of many MB. Finding it costs
// work in proportion to the file, whichever way the file is read, and the
// matching line is parsed once however many of the hit's members come from
// it; the answers are those of the whole text.
TEST_F(HistoryFiles, AVeryLongLineCostsWorkInProportionToTheFile) {
  const std::size_t kLong = 6 * 1024 * 1024;  // 48 read blocks
  std::string image(kLong, 'A');
  for (std::size_t i = 0; i < image.size(); i += 61) image[i] = static_cast<char>('a' + i % 26);
  const std::string first = R"({"type":"user","cwd":"/w/one","timestamp":"2026-01-01T00:00:00Z",)"
                            R"("message":{"content":"hello there"}})";
  const std::string reply = R"({"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"content":"ok"}})";
  const std::string pasted = R"({"type":"user","cwd":"/w/two","timestamp":"2026-01-01T00:00:02Z",)"
                             R"("message":{"content":")" +
                             image + R"( bigneedle"}})";
  // The same with escapes throughout: the long text is decoded where it
  // stands, and again wherever a later pass reads it.
  std::string escaped = image;
  for (std::size_t i = 0; i + 25 < escaped.size(); i += 4099) escaped.replace(i, 25, R"(\n\"q\u00e9\ud83d\ude00\t)");
  const std::string pasted_escaped = R"({"type":"user","cwd":"/w/\u00e9",)"
                                     R"("message":{"content":[{"type":"image"},{"type":"text","text":")" +
                                     escaped + R"( bigneedle"}]},"timestamp":"2026-01-01T00:00:02Z"})";
  // A long custom title that holds the needle, read before the hit. The
  // long line after it takes its place in the scans' buffer, and is read
  // from the end for its time before the title line is come to.
  const std::size_t kAfter = 1100 * 1024;
  const std::string long_title =
      R"({"type":"custom-title","customTitle":"  \t)" + escaped + R"( bigneedle","timestamp":"2026-01-01T00:00:03Z"})" +
      "\n" + R"({"type":"assistant","timestamp":"2026-01-01T00:00:04Z","message":{"content":")" +
      std::string(kAfter, 'f') + "\"}}\n" + R"({"type":"user","message":{"content":"the bigneedle again"}})";
  const std::string after_title = R"({"type":"user","timestamp":"2026-01-01T00:00:04Z",)"
                                  R"("message":{"content":"the bigneedle again"}})";
  // Last, a long title line found by two scanners from the end: decoded
  // once, however many times it is handed over.
  const std::string last_title = R"({"type":"custom-title","customTitle":"the bigneedle title",)"
                                 R"("timestamp":"2026-01-01T00:00:05Z","note":"a\\qb )" +
                                 escaped + R"("})";
  struct Case {
    const char* name;
    std::string text;
    std::string needle;
    std::string last_ts;
    bool read_from_end = false;   // the long line is read from the end too (the hit is not in it)
    std::size_t also_parsed = 0;  // another long line that holds a member of the hit
  } cases[] = {
      {"long-first-escaped", pasted_escaped + "\n" + reply + "\n" + first + "\n", "bigneedle", "2026-01-01T00:00:00Z"},
      {"long-last-escaped", first + "\n" + reply + "\n" + pasted_escaped + "\n", "bigneedle", "2026-01-01T00:00:02Z"},
      {"long-custom-title", first + "\n" + long_title + "\n", "bigneedle", "2026-01-01T00:00:04Z", false, kAfter},
      {"long-title-after-the-hit", first + "\n" + after_title + "\n" + last_title + "\n", "bigneedle",
       "2026-01-01T00:00:05Z", true},
      {"long-last", first + "\n" + reply + "\n" + pasted + "\n", "bigneedle", "2026-01-01T00:00:02Z"},
      {"long-last-no-line-feed", first + "\n" + reply + "\n" + pasted, "bigneedle", "2026-01-01T00:00:02Z"},
      {"long-first", pasted + "\n" + reply + "\n" + first + "\n", "bigneedle", "2026-01-01T00:00:00Z"},
      {"hit-in-a-short-line", reply + "\n" + pasted + "\n" + first + "\n", "hello there", "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = folder() / "-l" / (std::string(c.name) + ".jsonl");
    write_text(p, c.text);
    const auto before = history::scan_work();
    const auto hits = history::search(folder(), c.needle, 25, {});
    const auto after = history::scan_work();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(history::to_json(hits[0]),
              history::to_json(history::hit(p, hits[0].modified_ms, *history::read(p), hits[0].snippet)));
    EXPECT_EQ(*hits[0].last_ts, c.last_ts);
    EXPECT_FALSE(hits[0].snippet.empty());
    // The snippet is the one of the first text that holds the needle, read whole.
    std::optional<std::string> snippet;
    const auto whole = *history::read(p);
    for (std::size_t start = 0; start < whole.size() && !snippet;) {
      const auto end = std::min(whole.find('\n', start), whole.size());
      const auto line = nlohmann::json::parse(whole.substr(start, end - start));
      for (auto t : history::texts(line))
        if (!snippet) snippet = history::snippet(t, c.needle);
      start = end + 1;
    }
    EXPECT_EQ(hits[0].snippet, snippet.value_or(""));
    const std::uint64_t size = c.text.size();
    // One pass for the needle, one from the end with four scanners for
    // the titles and the time, and passes from the start that end early.
    EXPECT_LE(after.searched - before.searched, 7 * size);
    // The long line that held the needle is not read again from the end.
    if (c.needle == "bigneedle" && !c.read_from_end) {
      EXPECT_LE(after.searched - before.searched, 3 * size + 4096);
    }
    EXPECT_LE(after.moved - before.moved, 4 * size);
    EXPECT_LE(after.parsed - before.parsed, kLong + c.also_parsed + 4096);
    // The long line's room is not kept for the next search.
    EXPECT_LE(after.kept, 1024u * 1024u);
    std::filesystem::remove(p);
  }
}

TEST_F(HistoryFiles, TitleLinesOfEveryKindFoundInOnePassFromTheEnd) {
  const std::string filler = R"({"type":"assistant","message":{"content":")" + std::string(150000, 'f') + "\"}}\n";
  const std::string needle = R"({"type":"user","cwd":"/w","message":{"content":"first words with a quokka"}})"
                             "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* title;
  } cases[] = {
      {"ai-before-summary",
       R"({"type":"ai-title","aiTitle":"Made up"})"
       "\n" +
           filler +
           R"({"type":"summary","summary":"Later"})"
           "\n",
       "Made up"},
      {"custom-early",
       R"({"type":"custom-title","customTitle":"Mine"})"
       "\n" +
           filler + filler +
           R"({"type":"ai-title","aiTitle":"Made up"})"
           "\n",
       "Mine"},
      {"last-valid-summary",
       R"({"type":"summary","summary":"Good"})"
       "\n" +
           filler +
           R"({"type":"summary","summary":5})"
           "\n",
       "Good"},
      {"two-markers-one-line",
       R"({"type":"ai-title","aiTitle":"A","x":{"type":"summary"},"summary":"S"})"
       "\n",
       "A"},
      {"none", filler, "first words with a quokka"},
  };
  for (const auto& c : cases) {
    const auto p = folder() / "-t" / (std::string(c.name) + ".jsonl");
    write_text(p, needle + c.text);
    const auto hits = history::search(folder(), "quokka", 25, {});
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].title, c.title) << c.name;
    EXPECT_EQ(history::to_json(hits[0]),
              history::to_json(history::hit(p, hits[0].modified_ms, *history::read(p), hits[0].snippet)))
        << c.name;
    std::filesystem::remove(p);
  }
}

// A transcript whose line is too large to hold in memory is skipped as an
// unreadable one by the search, the recent list and the hit read whole;
// the other transcripts' hits stay, and the log names it once per size.
// Here "too large" is a few MB: every allocation of a MB or more fails, as
// under an address-space limit.
TEST_F(HistoryFiles, ATranscriptTooLargeToHoldIsSkippedAsUnreadable) {
  put("small", {user_line("the hugeneedle is here")}, 1000);
  const auto big =
      put("big", {user_line("hugestart " + std::string(4 * 1024 * 1024, 'x') + " hugeneedle")}, 2000, "-big");
  const auto all_ids = [&](std::string_view query) {
    return ids(query.empty() ? history::recent(folder(), 15) : history::search(folder(), query, 25, {}));
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(all_ids("hugeneedle"), (Ids{"big", "small"}));
  EXPECT_EQ(all_ids(""), (Ids{"big", "small"}));
  const auto said = [&](std::uintmax_t size) {
    return "search: " + big.string() + " (" + std::to_string(size) +
           " bytes) is too large to hold in memory: searches and the recent list skip it\n";
  };
  const auto size = std::filesystem::file_size(big);
  {
    ::testing::internal::CaptureStderr();
    AllocLimit limit(1024 * 1024);
    EXPECT_EQ(all_ids("hugeneedle"), Ids{"small"});
    EXPECT_EQ(all_ids("hugestart"), Ids{});
    EXPECT_EQ(all_ids(""), Ids{"small"});
    EXPECT_EQ(history::read_hit(big, 0), std::nullopt);
    const auto small = history::read_hit(folder() / "-p/small.jsonl", 5);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->title, "the hugeneedle is here");
    EXPECT_EQ(small->modified_ms, 5);
    // Grown, it is named again, once.
    std::ofstream(big, std::ios::app) << user_line("more").dump() << "\n";
    EXPECT_EQ(all_ids("hugestart"), Ids{});
    EXPECT_EQ(all_ids(""), Ids{"small"});
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, said(size) + said(std::filesystem::file_size(big)));
  }
  // Once there is room again, it is found again.
  EXPECT_EQ(all_ids("hugestart"), Ids{"big"});
}

// The pass from the end looks for each marker by its own rarest bytes, and
// for their common anchor only in a stretch of many MB; a kind of title is
// no longer looked for once one that wins over it is in. Its members are
// those of the whole text's hit wherever the lines stand: on both sides of
// the read blocks' edges, inside and beside lines of many MB, with and
// without each kind of title.
TEST_F(HistoryFiles, ThePassFromTheEndAgreesWithTheWholeText) {
  const auto line = [](const json& j) { return j.dump() + "\n"; };
  const std::string first = line({{"type", "user"},
                                  {"cwd", "/w/first"},
                                  {"timestamp", "2026-01-01T00:00:00Z"},
                                  {"message", {{"content", "open the quokka file"}}}});
  std::string ordinary;  // about 300 kB of lines with a member of each kind of string
  for (int i = 0; ordinary.size() < 300000; ++i)
    ordinary += line({{"type", i % 2 ? "assistant" : "user"},
                      {"cwd", "/w/later"},
                      {"timestamp", "2026-01-02T00:00:" + std::to_string(10 + i % 50) + "Z"},
                      {"uuid", std::to_string(i)},
                      {"message", {{"content", "filler text with \"type\":\"summary\" quoted " + std::to_string(i)}}}});
  std::string no_folder;  // the same without a folder or a user line
  for (int i = 0; no_folder.size() < 300000; ++i)
    no_folder += line({{"type", "assistant"}, {"uuid", std::to_string(i)}, {"message", {{"content", "filler"}}}});
  const auto title = [&](const char* type, const char* key, const json& value) {
    return line({{"type", type}, {key, value}});
  };
  std::string image(2 * 1024 * 1024 + 333, 'Q');
  for (std::size_t i = 0; i < image.size(); i += 97) image[i] = static_cast<char>('a' + i % 26);
  // A line of many MB that holds members of several kinds.
  const std::string long_titled =
      line({{"type", "ai-title"}, {"aiTitle", "Long AI"}, {"timestamp", "2026-03-03T00:00:00Z"}, {"blob", image}});
  const std::string long_plain = line({{"type", "user"}, {"message", {{"content", image}}}});
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no-title", first + ordinary},
      {"no-title-no-line-feed", first + ordinary.substr(0, ordinary.size() - 1)},
      {"custom-early", first + title("custom-title", "customTitle", "Mine") + ordinary},
      {"custom-late-then-ai",
       first + ordinary + title("custom-title", "customTitle", "Mine") + ordinary + title("ai-title", "aiTitle", "AI")},
      {"custom-not-text-then-text",
       first + title("custom-title", "customTitle", "Text") + ordinary + title("custom-title", "customTitle", 5)},
      {"ai-before-summary",
       first + title("ai-title", "aiTitle", "AI") + ordinary + title("summary", "summary", "Later")},
      {"summary-before-ai",
       first + title("summary", "summary", "Early") + ordinary + title("ai-title", "aiTitle", "AI")},
      {"summary-only", first + ordinary + title("summary", "summary", "Sum") + ordinary},
      {"no-time", title("user", "cwd", "/w") + line({{"type", "user"}, {"message", {{"content", "a quokka"}}}}) +
                      title("summary", "summary", 7)},
      {"long-line-with-title-and-time", first + ordinary + long_titled + ordinary},
      {"long-line-last-no-line-feed", first + ordinary + long_titled.substr(0, long_titled.size() - 1)},
      {"long-line-then-custom",
       first + long_plain + ordinary + long_titled + title("custom-title", "customTitle", "C")},
      {"custom-before-long-lines",
       first + title("custom-title", "customTitle", "C") + long_plain + ordinary + long_plain},
      {"long-line-first", long_titled + first + ordinary},
      // The first user line and folder far from the start, or apart.
      {"user-and-folder-far", no_folder + first + ordinary},
      {"user-before-folder",
       line({{"type", "user"}, {"message", {{"content", "a quokka"}}}}) + title("system", "cwd", "/w/sys") + ordinary},
      {"folder-far-after-user", line({{"type", "user"}, {"message", {{"content", "a quokka"}}}}) + no_folder + first},
  };
  for (const auto& c : cases) {
    // The same lines shifted across the blocks' edges.
    for (const std::size_t shift : {std::size_t(0), std::size_t(5), std::size_t(70000)}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(shift));
      const auto p = folder() / "-e" / (std::string(c.name) + ".jsonl");
      write_text(p, line({{"type", "system"}, {"pad", std::string(shift, 'p')}}) + c.text);
      const auto hits = history::search(folder(), "quokka", 25, {});
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(history::to_json(hits[0]),
                history::to_json(history::hit(p, hits[0].modified_ms, *history::read(p), hits[0].snippet)));
      std::filesystem::remove(p);
    }
  }
}

// A line longer than the scan holds unless the needle is in it (64 MB) is
// looked through as it is read: the needle is found in it across the place
// where the scan first lets its start go, and far past it (the line is then
// taken from the file's pages), and a line after it is found when it does
// not hold the needle. (A needle at its start is the folder's and the first
// user text's marker in all of them.)
TEST_F(HistoryFiles, ALineTooLongToHoldIsLookedThroughAsItIsRead) {
  const std::size_t kHeld = 64 * 1024 * 1024;
  const std::string head = R"({"type":"user","cwd":"/w/far","message":{"content":")";
  const auto long_line = [&](std::size_t needle_at, std::string_view needle) {
    std::string text(kHeld + 3 * 131072 + 17, 'A');
    for (std::size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('a' + i % 26);
    text.replace(needle_at - head.size(), needle.size(), needle);
    return head + text + "\"}}\n";
  };
  const std::string after = R"({"type":"user","timestamp":"2026-01-01T00:00:09Z","message":{"content":"a quokka"}})";
  struct Case {
    const char* name;
    std::size_t needle_at;  // in the long line
    const char* query;
  } cases[] = {
      {"across-the-first-let-go", kHeld - 4, "farneedle"},
      {"far-past-it", kHeld + 3 * 131072 - 20, "farneedle"},
      {"not-in-it", kHeld / 2, "quokka"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = folder() / "-f" / "far.jsonl";
    write_text(p, long_line(c.needle_at, " farneedle ") + after);
    const auto hits = history::search(folder(), c.query, 25, {});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(history::to_json(hits[0]),
              history::to_json(history::hit(p, hits[0].modified_ms, *history::read(p), hits[0].snippet)));
    EXPECT_NE(hits[0].snippet.find(c.query), std::string::npos);
    std::filesystem::remove(p);
  }
}

TEST_F(HistoryFiles, NewestFirstWithALimitAndRecent) {
  for (int i = 0; i < 40; ++i) put("s" + std::to_string(i), {user_line("common words " + std::to_string(i))}, 1000 + i);
  put("untitled", {assistant_line("common words")}, 5000);
  auto hits = history::search(folder(), "common words", 25, {});
  ASSERT_EQ(hits.size(), 25u);
  EXPECT_EQ(hits[0].session_id, "untitled");
  EXPECT_EQ(hits[1].session_id, "s39");
  EXPECT_EQ(hits[24].session_id, "s16");
  auto recent = history::recent(folder(), 15);
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent[0].session_id, "s39");  // the untitled one is skipped
  EXPECT_EQ(recent[0].snippet, "");
  EXPECT_EQ(recent[0].modified_ms, 1039000);
  EXPECT_EQ(history::recent(folder(), std::nullopt).size(), 40u);
  EXPECT_TRUE(history::sessions(dir.path() / "none").empty());
}

}  // namespace
