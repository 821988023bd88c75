/*
 * Drives forecast::Ledger through temporary folders of .jsonl transcripts and checks the totals,
 * the keys and the forecast built from them. Most tests follow one path: write lines with a fixed
 * mtime, scan, compare, change the files, then scan again with the same ledger, because what it
 * remembers between scans is the thing under test. Time is passed in as kNow and never read from
 * the clock, so file ages and hour buckets come out the same on every run. The last two tests
 * cover the cgroup core quota and the timestamp parser.
 */
#include "services/forecast.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <limits>

#include "core/util.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using forecast::kHour;
using nlohmann::json;
using testing_support::TempDir;

// 2026-03-10T12:30:00Z
constexpr std::int64_t kNow = 1773145800000;

// Formats UTC with three digits of milliseconds. Adding 1000 and dropping the first digit keeps
// the leading zeros: 7 ms gives 1007, then "007". This holds for times from 1970 on; a negative
// remainder would lose digits.
std::string stamp(std::int64_t ms) {
  const auto t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// One assistant line as the agent CLI writes it.
std::string line(const std::string& id, std::int64_t at, json usage, json extra = json::object()) {
  json l = {{"type", "assistant"},
            {"timestamp", stamp(at)},
            {"requestId", "req_" + id},
            {"message", {{"id", id}, {"role", "assistant"}, {"usage", usage}}}};
  // Extra members go in last and replace a default of the same name, so a test can spoil just the
  // type, the timestamp or the request id of an otherwise good line.
  for (auto& [k, v] : extra.items()) l[k] = v;
  return l.dump() + "\n";
}

// The counts are json rather than numbers, so a test can also pass null or a negative value where
// the ledger expects a count.
json tokens(json in, json out = 0, json create = 0, json read = 0) {
  return {{"input_tokens", in},
          {"output_tokens", out},
          {"cache_creation_input_tokens", create},
          {"cache_read_input_tokens", read}};
}

// Whole seconds only; the milliseconds of the argument are dropped. Both the access and the
// modification time are set.
void set_mtime(const fs::path& p, std::int64_t ms) {
  timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ::utimes(p.c_str(), tv);
}

// Named like the type under test, so inside these tests the plain name means the fixture and
// further ledgers must be written as forecast::Ledger. Files get kNow as their mtime unless told
// otherwise: a scan judges a file's age by it, and the real time of writing has no fixed relation
// to kNow.
class Ledger : public ::testing::Test {
 protected:
  fs::path file(const std::string& rel, const std::string& text, std::int64_t mtime = kNow) {
    const auto p = tmp.path() / rel;
    testing_support::write_text(p, text);
    set_mtime(p, mtime);
    return p;
  }
  void append(const fs::path& p, const std::string& text, std::int64_t mtime = kNow) {
    // The stream is a temporary that closes at the end of this statement. The mtime must be set
    // after that, or the flush on closing would move it to the real time. It stays at kNow across
    // appends, so growth does not show in the mtime.
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
    set_mtime(p, mtime);
  }
  void scan(std::int64_t now = kNow) { ledger.scan(tmp.path(), now, 2); }

  TempDir tmp;
  forecast::Ledger ledger;
};

// The first 160 is 10 + 20 + 30 plus a tenth of the 1000 cache reads. A message is known by its
// id, or by its request id when it has none (r5); the line with neither adds nothing, so its 7
// tokens are missing from the sum. A user line does not count even when it carries usage, and a
// bad line does not stop the lines after it.
TEST_F(Ledger, CountsWeightedTokensOfAssistantLinesOnce) {
  file("p/a.jsonl",
       line("m1", kNow, tokens(10, 20, 30, 1000)) +           // 160
           line("m1", kNow, tokens(10, 20, 30, 1000)) +       // the same message again
           line("m2", kNow, tokens(-5, 1, json(), 0)) +       // negatives and nulls count 0
           R"({"type":"user","timestamp":")" + stamp(kNow) +  //
           R"(","message":{"id":"u1","usage":{"input_tokens":99}}})" + "\n" + R"({"type":"assistant","timestamp":")" +
           stamp(kNow) + R"(","message":{"id":"m3"}})" + "\n" + line("m4", kNow, tokens(1), {{"requestId", nullptr}}) +
           R"({"type":"assistant","timestamp":")" + stamp(kNow) +
           R"(","requestId":"r5","message":{"usage":{"input_tokens":5}}})" + "\n" +
           R"({"type":"assistant","timestamp":")" + stamp(kNow) + R"(","message":{"usage":{"input_tokens":7}}})" +
           "\n" + line("m6", kNow, {{"input_tokens", "5"}}) +  // a mistyped field spoils the line
           line("m7", kNow, tokens(1), {{"type", 3}}) + line("m8", kNow, tokens(1), {{"timestamp", "yesterday"}}) +
           "{\"usage\": not json\n" + "\xff\"usage\"\n");
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 160 + 1 + 1 + 5);
  EXPECT_EQ(ledger.keys(), 4u);  // m1, m2, m4, r5
  EXPECT_DOUBLE_EQ(ledger.forecast(kNow, kNow + 3 * 24 * kHour, 10).bars.back(), 167);
}

// The ledger has to remember how far it read and stop at the last line feed: the 30 bytes of the
// second line must be neither counted nor passed over. The final 111 is 100 + 10 + 1, so m2 stays
// counted although the rewritten file no longer holds it.
TEST_F(Ledger, UnfinishedLinesWaitAndCutFilesAreReadAgainWithoutDoubleCounting) {
  const auto full = line("m1", kNow, tokens(100));
  const auto second = line("m2", kNow, tokens(10));
  const auto p = file("a.jsonl", full + second.substr(0, 30));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 100);
  // The rest of the line being written: it counts once complete, and once.
  append(p, second.substr(30));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 110);
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 110);

  // Rewritten shorter: read from the top, known messages not counted again.
  auto bare = [](const std::string& id, int n) {
    // Leaving out the request id makes these lines short enough for the file to shrink. It also
    // shows that m1 is recognised by its message id alone, since its first line did carry a
    // request id.
    return R"({"type":"assistant","timestamp":")" + stamp(kNow) + R"(","message":{"id":")" + id +
           R"(","usage":{"input_tokens":)" + std::to_string(n) + "}}}\n";
  };
  std::ofstream(p, std::ios::trunc | std::ios::binary) << bare("m3", 1) << bare("m1", 100);
  set_mtime(p, kNow);
  // Guards the setup: without a smaller file, the step below would not be testing a cut one.
  ASSERT_LT(fs::file_size(p), full.size() + second.size());
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 111);
}

// The same id stands five hours back in one file and at kNow in the other, so the bars reveal
// which copy was taken. The listing goes into subfolders but leaves out other extensions and
// symbolic links, hence three files.
TEST_F(Ledger, AMessageInTwoFilesCountsUnderTheFirstFileScanned) {
  file("x/one.jsonl", line("dup", kNow - 5 * kHour, tokens(7)));
  file("x/two.jsonl", line("dup", kNow, tokens(7)));
  file("x/sub/agent.jsonl", line("sub", kNow, tokens(1)));
  file("x/notes.txt", line("txt", kNow, tokens(1000)));
  fs::create_symlink(tmp.path() / "x/two.jsonl", tmp.path() / "x/link.jsonl");
  std::vector<fs::path> files;
  forecast::jsonl_files(tmp.path(), files);
  ASSERT_EQ(files.size(), 3u);
  // Directory order is up to the file system, so the expected winner is read from the listing
  // instead of being assumed.
  const bool one_first =
      std::ranges::find(files, tmp.path() / "x/one.jsonl") < std::ranges::find(files, tmp.path() / "x/two.jsonl");
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 8);
  const auto f = ledger.forecast(kNow, kNow + kHour, 1);
  // Bars are four hours wide and five hours back falls in the one before the last. The last bar
  // thus holds only the 1 of "sub" if one.jsonl came first, and 7 + 1 otherwise.
  EXPECT_DOUBLE_EQ(f.bars.back(), one_first ? 1 : 8);
}

// Age is applied twice: to the file by its mtime and to each line by its timestamp. The
// nine-day-old file is skipped although its line is only two hours old, and in the fresh file n1
// is dropped while n2 counts.
TEST_F(Ledger, OldFilesAndOldLinesFallAway) {
  const auto old = file("old.jsonl", line("o1", kNow - 2 * kHour, tokens(5)), kNow - 9 * 24 * kHour);
  file("new.jsonl", line("n1", kNow - 9 * 24 * kHour, tokens(1000)) + line("n2", kNow - 2 * kHour, tokens(3)));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 3);
  EXPECT_EQ(ledger.files(), 1u);
  // Touched again, the old file is read from its beginning.
  set_mtime(old, kNow);
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 8);
  EXPECT_EQ(ledger.files(), 2u);
  // Eight days on, everything has aged out.
  scan(kNow + 8 * 24 * kHour + kHour);
  EXPECT_DOUBLE_EQ(ledger.total(), 0);
  EXPECT_EQ(ledger.keys(), 0u);
  EXPECT_EQ(ledger.files(), 0u);
}

// Known messages are not counted twice, so these totals show a missed line rather than a repeated
// read. 116 is the six first tokens, the removed file's among them, plus 10 and 100; the file
// count stays at 6 because one left and one came.
TEST_F(Ledger, FilesComingAndGoingKeepTheOthersOffsets) {
  for (int i = 0; i < 6; ++i)
    file("p/f" + std::to_string(i) + ".jsonl", line("m" + std::to_string(i), kNow, tokens(1)));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 6);
  std::vector<fs::path> files;
  forecast::jsonl_files(tmp.path(), files);
  // The first file goes, a new one comes, and every place in the listing
  // shifts; the others are not read again, an appended line counts once.
  fs::remove(files.front());
  file("p/new.jsonl", line("n", kNow, tokens(10)));
  append(files.back(), line("late", kNow, tokens(100)));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 116);
  EXPECT_EQ(ledger.files(), 6u);
  append(files[2], line("later", kNow, tokens(1000)));
  scan();
  EXPECT_DOUBLE_EQ(ledger.total(), 1116);
}

TEST_F(Ledger, BigFilesReadInPiecesCountTheSame) {
  std::string text;
  // Ids start over after 150 lines with other tokens and another hour: m0 has 0 tokens at i = 0
  // and 150 at i = 150. The pieces therefore agree with the whole only if the same copy wins, in
  // whatever order the pieces are finished.
  for (int i = 0; i < 200; ++i) {
    // Lines of all lengths, some longer than a piece, a few that do not count.
    text += line("m" + std::to_string(i % 150), kNow - (i % 40) * kHour, tokens(i),
                 {{"pad", std::string(i * 7 % 500, 'x')}});
    if (i % 17 == 0) text += "{\"type\":\"user\",\"usage\":1}\n";
  }
  const auto p = file("big.jsonl", text + line("tail", kNow, tokens(5)).substr(0, 40));
  // With a piece of one byte, an edge can fall at any place in a line; the larger sizes put edges
  // inside some lines and leave others whole.
  for (std::uint64_t piece : {1ull, 97ull, 1000ull, 4096ull}) {
    forecast::Ledger whole, pieces;
    whole.scan(tmp.path(), kNow, 1);
    pieces.scan(tmp.path(), kNow, 4, piece);
    EXPECT_EQ(pieces.keys(), 150u) << piece;
    EXPECT_DOUBLE_EQ(pieces.total(), whole.total()) << piece;
    EXPECT_EQ(forecast::to_json(pieces.forecast(kNow, kNow + kHour, 5)),
              forecast::to_json(whole.forecast(kNow, kNow + kHour, 5)))
        << piece;
    // The unfinished line is left for later, then counted once.
    append(p, line("tail", kNow, tokens(5)).substr(40));
    // The whole ledger is not scanned again, so its total still lacks the tail and serves as the
    // base for the + 5.
    pieces.scan(tmp.path(), kNow, 4, piece);
    EXPECT_DOUBLE_EQ(pieces.total(), whole.total() + 5) << piece;
    // Puts the cut tail back, since the next piece size starts with new ledgers and expects the
    // same file.
    std::ofstream(p, std::ios::trunc | std::ios::binary) << text << line("tail", kNow, tokens(5)).substr(0, 40);
    set_mtime(p, kNow);
  }
}

// Files six apart hold the same 50 ids, the later one with 6 more tokens per message: f0 and f6
// both carry m0 to m49. The totals would differ if the thread that finished first decided which
// copy counts.
TEST_F(Ledger, ThreadCountDoesNotChangeTheTotals) {
  std::string text;
  for (int f = 0; f < 12; ++f) {
    text.clear();
    for (int i = 0; i < 50; ++i)
      text += line("m" + std::to_string((f * 50 + i) % 300), kNow - i * kHour, tokens(i + f));
    file("p" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".jsonl", text);
  }
  forecast::Ledger one, many;
  one.scan(tmp.path(), kNow, 1);
  many.scan(tmp.path(), kNow, 8);
  EXPECT_EQ(one.keys(), 300u);
  EXPECT_EQ(one.keys(), many.keys());
  EXPECT_DOUBLE_EQ(one.total(), many.total());
  EXPECT_EQ(forecast::to_json(one.forecast(kNow, kNow + kHour, 50)),
            forecast::to_json(many.forecast(kNow, kNow + kHour, 50)));
}

// One set of lines feeds three spans: the rate looks at the last 24 hour buckets, the window at
// the seven days that end at the reset, and the bars at 168 hours. Each line sits just inside or
// just outside one of them; the 1000 tokens lie outside all three.
TEST_F(Ledger, ForecastFromTheBuckets) {
  const auto hour = forecast::floor_hour(kNow);
  // 48 tokens in the current hour, 24 a day ago (outside the rate span).
  file("a.jsonl", line("a", kNow, tokens(48)) + line("b", hour - 24 * kHour, tokens(24)) +
                      line("c", hour - 167 * kHour, tokens(6)) + line("d", hour - 168 * kHour, tokens(1000)));
  scan();
  const auto reset = kNow + 3 * 24 * kHour;  // window started 4 days ago
  auto f = ledger.forecast(kNow, reset, 30);
  // 48 tokens spread over 24 hours. Counting the bucket exactly 24 hours back would give 3.
  EXPECT_DOUBLE_EQ(f.rate_per_hour, 2);
  // 48 + 24; the 6 tokens from 167 hours ago came before the window opened.
  EXPECT_DOUBLE_EQ(f.window_tokens, 72);
  ASSERT_TRUE(f.pct_per_hour);
  EXPECT_DOUBLE_EQ(*f.pct_per_hour, 2 * 30.0 / 72);
  ASSERT_TRUE(f.eta_ms);
  EXPECT_NEAR(static_cast<double>(*f.eta_ms), kNow + 84.0 * kHour, 2);  // 70 % at 60/72 % an hour
  EXPECT_FALSE(f.hits_before_reset);
  // With the reset 85 hours away the window opened 83 hours ago and still holds the same 72
  // tokens, so the limit is again 84 hours off, now one hour before the reset.
  EXPECT_TRUE(ledger.forecast(kNow, kNow + 85 * kHour, 30).hits_before_reset);
  EXPECT_EQ(f.bars.size(), 42u);
  EXPECT_DOUBLE_EQ(f.bars[41], 48);
  EXPECT_DOUBLE_EQ(f.bars[0], 6);
  // An hour h back lands in bar (167 - h) / 4: the current hour in 41, 24 hours back in 35, and
  // 167 hours back in 0.
  EXPECT_DOUBLE_EQ(f.bars[(167 - 24) / 4], 24);

  // A reset more than a week ahead: the window has not started.
  f = ledger.forecast(kNow, kNow + 8 * 24 * kHour, 30);
  EXPECT_EQ(f.window_tokens, 0);
  EXPECT_EQ(f.pct_per_hour, std::nullopt);
  EXPECT_EQ(f.eta_ms, std::nullopt);
  EXPECT_FALSE(f.hits_before_reset);

  // At the limit already.
  f = ledger.forecast(kNow, reset, 100);
  EXPECT_EQ(f.eta_ms, kNow);
  EXPECT_TRUE(f.hits_before_reset);
  // A reset already past cannot be beaten, even with the share above 100.
  EXPECT_EQ(ledger.forecast(kNow, kNow - 1, 120).hits_before_reset, false);
  EXPECT_EQ(ledger.forecast(kNow, reset, std::numeric_limits<double>::quiet_NaN()).pct_per_hour, std::nullopt);
}

TEST_F(Ledger, EmptyLedgerAndATinyRateThatWouldOverflow) {
  auto f = ledger.forecast(kNow, kNow + kHour, 10);
  // Compares the text itself, so the order of the members, null for values that are not known and
  // all 42 bars are part of what is expected.
  EXPECT_EQ(
      forecast::to_json(f).dump(), R"({"rate_per_hour":0.0,"window_tokens":0.0,"pct_per_hour":null,"eta_ms":null,)"
                                   R"("hits_before_reset":false,"bars":[)" +
                                       [] {
                                         std::string s;
                                         for (int i = 0; i < 42; ++i) s += i ? ",0.0" : "0.0";
                                         return s;
                                       }() +
                                       "]}");

  // A huge window and a tiny share: time-to-limit beyond any 64-bit date.
  file("a.jsonl", line("a", kNow - 30 * kHour, tokens(1e300)) + line("b", kNow, tokens(1e-3)));
  scan();
  f = ledger.forecast(kNow, kNow + kHour, 1e-10);
  // The rate sees only the 1e-3 while the window also holds the 1e300, so the share per hour is
  // about 4e-315, still above zero. Dividing 100 by it overflows even a double, and the time must
  // stop at the largest 64-bit value instead of wrapping.
  ASSERT_TRUE(f.pct_per_hour);
  EXPECT_GT(*f.pct_per_hour, 0);
  EXPECT_EQ(f.eta_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(f.hits_before_reset);
}

// Every kind of change between scans, found the same with change reports
// and by looking at every file, and ending where a fresh ledger's first
// scan ends (but for what it cannot see any more).
TEST_F(Ledger, ChangesBetweenScansAreFoundWithAndWithoutReports) {
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reports" : "walks");
    TempDir dir, outside;
    forecast::Ledger l;
    l.watch_changes(reports);
    auto write = [&](const fs::path& p, const std::string& text) {
      testing_support::write_text(p, text);
      set_mtime(p, kNow);
    };
    // The same ledger is scanned at every step, so the totals given below are running ones; the
    // file count is of files present now, while messages of removed files stay in the total.
    auto scan_and_check = [&](double total, std::size_t files) {
      l.scan(dir.path(), kNow, 2);
      EXPECT_DOUBLE_EQ(l.total(), total);
      EXPECT_EQ(l.files(), files);
    };
    write(dir.path() / "p/a.jsonl", line("a1", kNow, tokens(1)));
    write(dir.path() / "p/b.jsonl", line("b1", kNow, tokens(2)));
    scan_and_check(3, 2);
    scan_and_check(3, 2);  // nothing changed

    append(dir.path() / "p/a.jsonl", line("a2", kNow, tokens(10)));
    scan_and_check(13, 2);
    write(dir.path() / "p/c.jsonl", line("c1", kNow, tokens(100)));
    scan_and_check(113, 3);
    // Two levels of new folders appear at once after the first scans. The append that follows
    // checks that a folder found late is still followed afterwards.
    write(dir.path() / "q/sub/d.jsonl", line("d1", kNow, tokens(1000)));
    scan_and_check(1113, 4);
    append(dir.path() / "q/sub/d.jsonl", line("d2", kNow, tokens(4)));
    scan_and_check(1117, 4);

    fs::remove(dir.path() / "p/a.jsonl");
    scan_and_check(1117, 3);
    // Replaced whole by a longer file: read again from the top, the known
    // message not counted twice.
    write(dir.path() / "p/b.tmp",
          line("b1", kNow, tokens(2)) + line("b2", kNow, tokens(20000)) + std::string(300, ' ') + "\n");
    // The new content was written under a name that is not scanned, so it takes the old file's
    // place in one step.
    fs::rename(dir.path() / "p/b.tmp", dir.path() / "p/b.jsonl");
    scan_and_check(21117, 3);
    // A folder moved in from elsewhere, one renamed inside.
    write(outside.path() / "r/e.jsonl", line("e1", kNow, tokens(50000)));
    fs::rename(outside.path() / "r", dir.path() / "r");
    scan_and_check(71117, 4);
    fs::rename(dir.path() / "q", dir.path() / "q2");
    // The folder has a new path but d1 and d2 are known, so only the 300000 of d3 is added.
    append(dir.path() / "q2/sub/d.jsonl", line("d3", kNow, tokens(300000)));
    scan_and_check(371117, 4);
    // An old file touched again counts from its beginning.
    const auto old = dir.path() / "p/old.jsonl";
    testing_support::write_text(old, line("o1", kNow, tokens(5)));
    set_mtime(old, kNow - 9 * 24 * kHour);
    scan_and_check(371117, 4);
    // Only the mtime changes here, not a byte of content, and that alone must bring the file in.
    set_mtime(old, kNow);
    scan_and_check(371122, 5);

    // A first scan now sees the same, but for the removed file's two messages.
    forecast::Ledger fresh;
    fresh.scan(dir.path(), kNow, 2);
    // The missing 11 are a1 and a2, 1 + 10, whose file was removed.
    EXPECT_DOUBLE_EQ(fresh.total() + 11, l.total());
    EXPECT_EQ(fresh.keys() + 2, l.keys());
    EXPECT_EQ(fresh.files(), l.files());
  }
}

// Both cgroup layouts are built under a temporary mount: cpu.max with quota and period in one
// file, and the older pair of files. "max" and a quota of -1 mean no limit at that level, and part
// of a core rounds up, so 50000 of 100000 gives 1. For cpu.max the parents count too: /d/e gets
// 2.5 cores, rounded to 3, and not its parent's 4.
TEST(QuotaCores, FromTheCgroupFiles) {
  TempDir mount;
  auto put = [&](const std::string& rel, const std::string& text) {
    testing_support::write_text(mount.path() / rel, text);
  };
  put("a/cpu.max", "150000 100000\n");
  put("a/b/cpu.max", "max 100000\n");
  put("c/cpu.max", "max 100000\n");
  put("cpu,cpuacct/g/cpu.cfs_quota_us", "50000\n");
  put("cpu,cpuacct/g/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/h/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/h/cpu.cfs_period_us", "100000\n");
  put("d/cpu.max", "400000 100000\n");
  put("d/e/cpu.max", "250000 100000\n");
  struct Case {
    const char* self;
    std::optional<unsigned> cores;
  } cases[] = {
      {"0::/a/b\n", 2u},  // the parent's 1.5 cores, rounded up
      {"0::/c\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/d/e\n", 3u},  // the tighter of the two
      {"4:memory:/x\n3:cpu,cpuacct:/g\n0::/\n", 1u},
      {"3:cpu,cpuacct:/h\n", std::nullopt},
      {"3:cpuacct,cpu:/g\n", std::nullopt},  // no such folder
      {"garbage\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(forecast::quota_cores(c.self, mount.path()), c.cores) << c.self;
  // Asks the machine the test runs on, so only the lower bound can be known.
  EXPECT_GE(forecast::usable_cores(), 1u);
}

// Offsets are taken off to reach UTC: 14:30 at +02:00 and 10:00 at -02:30 are both 12:30. Digits
// after the milliseconds are cut, not rounded (.1239 gives 123), and half a second before 1970 is
// -500. A missing zone, a bare point, hour 24, a day the year lacks or trailing text gives no
// value.
TEST(Rfc3339, TheOneParser) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-03-10T12:30:00Z", kNow},
      {"2026-03-10T12:30:00.1239Z", kNow + 123},
      {"2026-03-10t14:30:00+02:00", kNow},
      {"2026-03-10T10:00:00-02:30", kNow},
      {"1969-12-31T23:59:59.5Z", -500},
      {"9999-12-31T23:59:59Z", 253402300799000},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-03-10 12:30:00Z", std::nullopt},
      {"2026-03-10T12:30:00", std::nullopt},
      {"2026-03-10T12:30:00.Z", std::nullopt},
      {"2026-03-10T24:00:00Z", std::nullopt},
      {"2026-03-10T12:30:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::rfc3339_ms(c.text), c.ms) << c.text;
}

}  // namespace
