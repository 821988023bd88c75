/*
 * Checks the code that reads process and account facts from the system: CPU and memory per process
 * tree, start times, total memory, Claude credentials and the Claude settings. Most parsers are
 * given fixed text, so their results can be worked out by hand, while a few tests start real child
 * processes and compare. proc::usage_of remembers samples between calls, so the order of calls in
 * its test matters. The credential tests work through environment variables and a fake `security`
 * command that records how it was called.
 */
#include "platform/proc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/util.hpp"
#include "support/fakes.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using testing_support::FakeBin;
using testing_support::Sleeper;
using testing_support::TempDir;

// squash turns each run of white space, Unicode blanks included, into one blank and drops it at
// the ends; trim_space touches only the ends.
TEST(Proc, SquashAndTrim) {
  EXPECT_EQ(proc::squash("  Sat Dec  5 07:04:01 2026\n"), "Sat Dec 5 07:04:01 2026");
  EXPECT_EQ(proc::squash("a\xC2\xA0\xE3\x80\x80 b\tc"), "a b c");  // no-break space, ideographic space
  EXPECT_EQ(proc::squash(" \n "), "");
  EXPECT_EQ(util::trim_space("\xE2\x80\x83 x y \n"), "x y");
  // An invalid byte becomes one replacement character, and so does a whole cut-off sequence: E2 82
  // gives one, not two. The literals are split because a hex escape takes in every hex digit that
  // follows, and "b" is one.
  EXPECT_EQ(proc::lossy_utf8("a\xFF"
                             "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(proc::lossy_utf8("\xC3\xA9\xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Proc, CpuSecondsInBothPsFormats) {
  struct Case {
    const char* text;
    double secs;
  } cases[] = {
      {"", 0},           {"00:00.15", 0.15}, {"12:34.56", 754.56}, {"01-02:03:04", 93784}, {"2-00:00:00", 172800},
      {"1:02:03", 3723}, {"x:05", 5},        {"0:01:02.50", 62.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(proc::cpu_secs(c.text), c.secs) << c.text;
}

TEST(Proc, UsageSumsTreesSkipsBadLinesAndSurvivesCycles) {
  // The columns are pid, parent, resident KiB and CPU time. A line with too few columns or a pid
  // that isn't a number is skipped, while extra words and a carriage return at the end do no harm.
  const std::string listing =
      "    1     0  1024 00:00:10\n"
      "   10     1  2048 00:01.00\n"
      "   11    10  1024 00:00.50 extra words\n"
      "   12    11\n"
      "   xx     1  4096 00:09.00\n"
      "    0     0   512 00:00.00\r\n"
      // A cycle: 20 and 21 are each other's parent.
      "   20    21   100 00:00.00\n"
      "   21    20   100 00:00.00\n";
  auto first = proc::usage_of(listing, {10, 0, 99, 20});
  EXPECT_DOUBLE_EQ(first[10].first, 3.0);  // 2048 + 1024 KiB
  EXPECT_DOUBLE_EQ(first[10].second, 0);   // no earlier sample
  // Id 0 stands for the whole listing: the sum includes the 200 KiB of the cycle, which no chain
  // of parents links to 0.
  EXPECT_DOUBLE_EQ(first[0].first, (1024 + 2048 + 1024 + 512 + 200) / 1024.0);
  EXPECT_EQ(first[99], std::make_pair(0.0, 0.0));
  // Each member of the cycle is counted once, 100 + 100, whichever of the two the walk starts
  // from.
  EXPECT_DOUBLE_EQ(first[20].first, 200 / 1024.0);

  // Later: CPU percent from the growth since the previous sample; a tree
  // that lost CPU time (a child ended) is 0, never negative.
  const std::string later =
      "    1     0  1024 00:00:10\n"
      "   10     1  2048 01:00.00\n"
      "   20    21   100 00:00.00\n";
  auto second = proc::usage_of(later, {10, 20, 99});
  // The tree of 10 had used 1.0 + 0.5 = 1.5 seconds and now shows 60. The percentage also depends
  // on the real time between the calls, so only its sign can be checked.
  EXPECT_GT(second[10].second, 0);
  EXPECT_EQ(second[20].second, 0);
  EXPECT_EQ(second[99].second, 0);
  // Each id keeps its own sample: asking for other ids in between (two pages
  // on different workspaces) does not reset it.
  auto third = proc::usage_of(later, {0});
  // Measured against the sample from the first call, as the second one didn't ask for 0. The total
  // grew from 11.5 to 70 seconds.
  EXPECT_GT(third[0].second, 0);
  EXPECT_EQ(proc::usage_of(later, {77})[77].second, 0);  // never sampled
}

TEST(Proc, StatLinesOfProc) {
  // pid (comm) state ppid … utime stime … rss: the name may hold ") (".
  std::string stat = "4242 (a) (b c) S 7 4242 4242 0 -1 4194560 100 0 0 0 250 50";
  // Fills fields 16 to 23 with their own numbers, except for a 0 in 23, so that a parser that is
  // off by a field reads a visibly wrong value. The resident page count follows as field 24.
  for (int i = 16; i <= 23; ++i) stat += " " + std::to_string(i == 23 ? 0 : i);
  stat += " 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  auto r = proc::parse_stat(stat, 100, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), 4242);
  EXPECT_EQ(std::get<1>(*r), 7);
  EXPECT_DOUBLE_EQ(std::get<2>(*r), 1200);  // 300 pages of 4 KiB
  EXPECT_DOUBLE_EQ(std::get<3>(*r), 3.0);   // (250 + 50) ticks at 100 a second
  // Refused rather than read in part: a name that is never closed, an empty line, and a line that
  // ends before the needed fields.
  EXPECT_FALSE(proc::parse_stat("4242 (cut", 100, 4));
  EXPECT_FALSE(proc::parse_stat("", 100, 4));
  EXPECT_FALSE(proc::parse_stat("1 (x) S 0 1", 100, 4));
}

TEST(Proc, UsageOfTheRealProcessTree) {
  testing_support::Sleeper child;
  const auto me = static_cast<std::int64_t>(::getpid());
  auto u = proc::proc_usage({me, child.pid(), 0});
  // A tree's figure includes its descendants, so this process must show more than its child alone.
  // Real sizes vary, which is why only comparisons are made.
  EXPECT_GT(u[me].first, u[child.pid()].first);  // the sleeper is a descendant
  EXPECT_GT(u[child.pid()].first, 0);
  EXPECT_GT(u[0].first, u[me].first);
}

TEST(Proc, TotalMemory) {
  // 2048 kB / 1024 = 2 MB, found by its label although another line comes first. A missing label
  // or a value that isn't a number gives no result, not zero.
  EXPECT_EQ(proc::total_mem_mb_of("MemFree: 5 kB\nMemTotal:     2048 kB\n"), 2.0);
  EXPECT_EQ(proc::total_mem_mb_of("MemTotal: lots\n"), std::nullopt);
  EXPECT_EQ(proc::total_mem_mb_of("Swap: 1\n"), std::nullopt);
#ifdef __linux__
  EXPECT_TRUE(proc::total_mem_mb().has_value());
#endif
}

TEST(Proc, StartTimesAndTheSingleCheck) {
  Sleeper live;
  Sleeper gone;
  gone.stop();
  ASSERT_FALSE(live.lstart().empty());
  // Only the live process may come back. The others are an ended process, a negative id, zero, and
  // 2^40, which is too large for a pid.
  auto times = proc::start_times({live.pid(), gone.pid(), -4, 0, std::int64_t(1) << 40});
  ASSERT_EQ(times.size(), 1u);
  // The text agrees with what `ps` shows, wherever it was read from.
  EXPECT_EQ(times[live.pid()].lstart, proc::squash(live.lstart()));
#ifdef __linux__
  ASSERT_FALSE(live.ticks().empty());
  EXPECT_EQ(times[live.pid()].ticks, std::stoull(live.ticks()));
  EXPECT_TRUE(proc::started_at(live.pid(), live.ticks()));
  // One tick off is already another process: a pid can be used again, so the start time has to
  // match exactly.
  EXPECT_FALSE(proc::started_at(live.pid(), std::to_string(std::stoull(live.ticks()) + 1)));
  EXPECT_FALSE(proc::started_at(gone.pid(), gone.ticks()));
#endif

  // The registry may put two blanks before a one-digit day, and ps a newline after.
  std::string spaced = live.lstart();
  spaced.insert(spaced.find(' '), "  ");
  EXPECT_TRUE(proc::started_at(live.pid(), spaced + "\n"));
  EXPECT_FALSE(proc::started_at(live.pid(), std::nullopt));
  std::string lower = live.lstart();
  lower[0] = static_cast<char>(std::tolower(lower[0]));
  // Blanks are evened out before comparing, but upper and lower case are not.
  EXPECT_FALSE(proc::started_at(live.pid(), lower));
  EXPECT_FALSE(proc::started_at(live.pid(), "Thu Jan  1 00:00:00 1970"));
  // Even the right start time doesn't help once the process is gone.
  EXPECT_FALSE(proc::started_at(gone.pid(), gone.lstart()));
}

// A record made only of digits is compared as a number with the ticks, and anything else as text
// with lstart once its blanks are squashed. So "0206568" matches, a number beyond 64 bits doesn't,
// and "-206568" is treated as text and fails.
TEST(Proc, RecordedStartForms) {
  const proc::Start seen{.lstart = "Sat Dec 5 07:04:01 2026", .ticks = 206568};
  const proc::Start text_only{.lstart = "Sat Dec 5 07:04:01 2026"};
  struct Case {
    const proc::Start& start;
    std::string recorded;
    bool match;
  } cases[] = {
      {seen, "206568", true},
      {seen, " 206568\n", true},
      {seen, "206569", false},
      {seen, "0206568", true},  // the same number
      {seen, "99999999999999999999999", false},
      {seen, "Sat Dec  5 07:04:01 2026", true},
      {seen, "sat Dec 5 07:04:01 2026", false},
      {seen, "", false},
      {seen, "-206568", false},
      {text_only, "206568", false},  // a tick count needs ticks to compare with
      {text_only, "Sat Dec 5 07:04:01 2026\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.start.matches(c.recorded), c.match) << c.recorded;

  // The name ends at the last closing parenthesis. Counting S as field 3, the numbers 1 to 18 fill
  // fields 4 to 21, which puts the start time in field 22.
  EXPECT_EQ(proc::stat_start_ticks("42 (a) b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 206568 99"), 206568u);
  EXPECT_EQ(proc::stat_start_ticks("42 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(proc::stat_start_ticks("no parenthesis"), std::nullopt);
  // The expected texts are in UTC and have one blank before a one-digit day, the same form squash
  // gives to the output of ps.
  EXPECT_EQ(proc::lstart_text(1797085512), "Sat Dec 12 14:25:12 2026");
  EXPECT_EQ(proc::lstart_text(0), "Thu Jan 1 00:00:00 1970");
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    // The fake's variables make calls to `security` reach the fake instead of the real keychain. A
    // cache time of 0 makes each lookup ask again, so the recorded calls can be counted.
    for (const auto& [k, v] : fakes.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("CORVANTIS_KEYCHAIN_CACHE_MS", "0", 1);
  }
  void write_creds(const nlohmann::json& oauth) {
    testing_support::write_text(home.path() / ".claude/.credentials.json",
                                nlohmann::json{{"claudeAiOauth", oauth}}.dump());
  }
  TempDir home;
  FakeBin fakes{{"security"}};
};

TEST_F(Credentials, FileFirstThenKeychain) {
  fakes.set_output("security", "  {\"claudeAiOauth\":{\"accessToken\":\"from-keychain\"}}\n");
  EXPECT_EQ(proc::oauth_token(), "from-keychain");
  auto calls = fakes.calls("security");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"find-generic-password", "-s", "Claude Code-credentials", "-w"}));

  write_creds({{"accessToken", "from-file"}});
  EXPECT_EQ(proc::oauth_token(), "from-file");
  // Still the one call from before: a usable file answers without asking the keychain.
  EXPECT_EQ(fakes.calls("security").size(), 1u);
}

TEST_F(Credentials, KeychainRefusal) {
  fakes.set_output("security", "", 44);
  auto c = proc::credentials();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "no Claude credentials: neither " + (home.path() / ".claude/.credentials.json").string() +
                           " nor the login keychain item \"Claude Code-credentials\" (sign in with any `claude` "
                           "command, and allow Corvantis to read it)");
}

TEST_F(Credentials, ExpiryAndShapes) {
  const auto now = util::now_ms();
  write_creds({{"accessToken", "t"}, {"expiresAt", now + 60000}});
  EXPECT_EQ(proc::oauth_token(), "t");
  write_creds({{"accessToken", "t2"}, {"expiresAt", now - 1}});
  EXPECT_EQ(proc::oauth_token().error(), "Claude OAuth token expired; run any `claude` command to refresh it");
  // Only a whole number counts as an expiry time, in milliseconds. 1.5e12 lies in the past but is
  // written as a floating-point value, so it is ignored like the text "soon" and the token is
  // used.
  write_creds({{"accessToken", "t3"}, {"expiresAt", 1.5e12}});
  EXPECT_EQ(proc::oauth_token(), "t3");
  write_creds({{"accessToken", "t4"}, {"expiresAt", "soon"}});
  EXPECT_EQ(proc::oauth_token(), "t4");
  write_creds({{"expiresAt", now + 60000}});
  EXPECT_EQ(proc::oauth_token().error(), "no accessToken in credentials");

  // Invalid JSON in the file does not lead to the keychain.
  testing_support::write_text(home.path() / ".claude/.credentials.json", "{nope");
  auto bad = proc::oauth_token();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos);
  EXPECT_TRUE(fakes.calls("security").empty());
}

TEST_F(Credentials, KeychainAnswerIsKeptBetweenPolls) {
  ::setenv("CORVANTIS_KEYCHAIN_CACHE_MS", "600000", 1);
  fakes.set_output("security", "{\"claudeAiOauth\":{\"accessToken\":\"k\"}}");
  // Ten minutes of caching replace the 0 from SetUp, so the second request is answered from the
  // kept value and only one call is recorded.
  EXPECT_EQ(proc::oauth_token(), "k");
  EXPECT_EQ(proc::oauth_token(), "k");
  EXPECT_EQ(fakes.calls("security").size(), 1u);
}

TEST(Proc, ClaudeBinAndConfig) {
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(proc::claude_bin(), "claude");
  std::filesystem::create_directories(home.path() / ".local/bin");
  // A link whose target is missing doesn't count as an installed binary, so the bare name is still
  // returned.
  std::filesystem::create_symlink(home.path() / "missing", home.path() / ".local/bin/claude");
  EXPECT_EQ(proc::claude_bin(), "claude");
  std::filesystem::remove(home.path() / ".local/bin/claude");
  // A directory is enough here: the lookup asks whether the path exists, not whether it can be
  // run.
  std::filesystem::create_directories(home.path() / ".local/bin/claude");
  EXPECT_EQ(proc::claude_bin(), (home.path() / ".local/bin/claude").string());

  EXPECT_TRUE(proc::claude_config().is_null());
  testing_support::write_text(home.path() / ".claude.json", "{\"a\":1}");
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces. A missing or invalid file gives a null value and no error.
  EXPECT_EQ(proc::claude_config(), (nlohmann::json{{"a", 1}}));
  testing_support::write_text(home.path() / ".claude.json", "{bad");
  EXPECT_TRUE(proc::claude_config().is_null());
}

}  // namespace
