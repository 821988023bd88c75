#include "core/child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/server_process.hpp"

using namespace corvantis;

namespace {

TEST(Child, ArgumentsEnvironmentFolderAndInput) {
  testing_support::TempDir tmp;
  child::Spec s;
  s.argv = {"bash",
            "-c",
            "printf '%s|' \"$@\"; printf '%s|' \"$CV_A\" \"${CV_GONE-unset}\" \"$PWD\"; cat; echo oops >&2; exit 3",
            "bash",
            "a b",
            "$(rm -rf /)",
            ";|&"};
  s.env = {{"CV_A", "x y"}, {"CV_GONE", std::nullopt}};
  s.cwd = tmp.path();
  s.input = "from stdin";
  ::setenv("CV_GONE", "present", 1);
  auto r = child::run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "a b|$(rm -rf /)|;|&|x y|unset|" + tmp.path().string() + "|from stdin");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(Child, NullInputAndMissingProgram) {
  child::Spec s;
  s.argv = {"cat"};
  auto r = child::run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->status, 0);
  s.argv = {"/no/such/program"};
  EXPECT_FALSE(child::run(s));
}

TEST(Child, TimeLimitKillsTheWholeGroup) {
  testing_support::TempDir tmp;
  auto marker = tmp.path() / "grandchild.pid";
  child::Spec s;
  s.argv = {"bash", "-c", "sleep 30 & echo $! > " + marker.string() + "; wait"};
  s.timeout = std::chrono::milliseconds(300);
  auto r = child::run(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  std::ifstream f(marker);
  int gpid = 0;
  f >> gpid;
  ASSERT_GT(gpid, 0);
  // The grandchild was killed with its group (it may linger as a zombie of
  // init for a moment, so ask whether it still runs rather than exists).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(gpid, 0) != 0;
    if (!gone) {
      std::ifstream st("/proc/" + std::to_string(gpid) + "/stat");
      std::string pid, comm, state;
      st >> pid >> comm >> state;
      gone = state == "Z" || state.empty();
    }
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Child, LargeInputAndOutputDoNotDeadlock) {
  child::Spec s;
  s.argv = {"cat"};
  s.input = std::string(8 * 1024 * 1024, 'z');
  auto r = child::run(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), s.input->size());
}

// A command that leaves a process behind holding its output open (a server
// put in the background) is done when it ends: its status and what it wrote
// come back at once, long before the time limit.
TEST(Child, EndsWithTheChildNotWithWhatItLeftBehind) {
  testing_support::TempDir tmp;
  const auto marker = tmp.path() / "group";
  child::Spec s;
  s.argv = {"bash", "-c", "echo $$ > " + marker.string() + "; (sleep 30) & echo hi; echo note >&2; exit 0"};
  s.timeout = std::chrono::seconds(10);
  auto r = child::run(s);
  int group = 0;
  std::ifstream(marker) >> group;
  if (group > 0) ::kill(-group, SIGKILL);  // what the command left behind
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->err, "note\n");
}

}  // namespace
