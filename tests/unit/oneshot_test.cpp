/*
 * Runs the one-shot haiku call against a fake claude command and checks its arguments, folder,
 * input, time limit and error texts. ask() starts the coroutine on the shared runtime and blocks
 * the test's thread until the result is there, so SetUp has to start that runtime first.
 */
#include "sessions/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "support/fakes.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using testing_support::FakeBin;
using testing_support::TempDir;

class Oneshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    for (const auto& [k, v] : fakes.env()) ::setenv(k.c_str(), v.c_str(), 1);
    std::filesystem::create_directories(home.path() / ".corvantis");
    // The fixture is built anew for each test but the runtime belongs to the process, so a static
    // flag keeps it from being started twice.
    static std::once_flag started;
    std::call_once(started, [] { runtime::start(); });
  }
  std::expected<std::string, std::string> ask(std::string prompt) {
    return boost::asio::co_spawn(runtime::io(), oneshot::haiku_text(std::move(prompt)), boost::asio::use_future).get();
  }
  TempDir home;
  FakeBin fakes{{"claude"}};
};

TEST_F(Oneshot, PrintModeArgumentsFolderAndPrompt) {
  fakes.set_script("claude", "pwd > \"$dir/cwd\"");
  fakes.set_output("claude", "Maya\n");
  EXPECT_EQ(ask("name this"), "Maya\n");
  auto calls = fakes.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"-p", "--model", "haiku", "--no-session-persistence", "--tools", ""}));
  EXPECT_EQ(calls[0].stdin_text, "name this");
  auto cwd = testing_support::read_text(std::getenv("CORVANTIS_FAKE_DIR") + std::string("/cwd"));
  EXPECT_EQ(cwd, (home.path() / ".corvantis").string() + "\n");
}

// Exit code 1 is not an error to the caller: the result is the empty output, without "boom".
TEST_F(Oneshot, AFailingCommandGivesWhatItPrinted) {
  fakes.set_output("claude", "", 1, "boom");
  EXPECT_EQ(ask(""), "");
  EXPECT_EQ(fakes.calls("claude").at(0).stdin_text, "");
}

TEST_F(Oneshot, TimeLimitKillsTheChild) {
  ::setenv("CORVANTIS_HAIKU_MS", "2000", 1);
  // exec keeps the shell's process id, so the recorded id is that of the sleep itself.
  fakes.set_script("claude", "echo $$ > \"$dir/pid\"; exec sleep 30");
  EXPECT_EQ(ask("slow").error(), "haiku timed out");
  const auto pid_text = testing_support::read_text(std::getenv("CORVANTIS_FAKE_DIR") + std::string("/pid"));
  ASSERT_FALSE(pid_text.empty());
  // Signal 0 only asks whether the process exists. A killed child that was not yet reaped would
  // still be found.
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
}

TEST_F(Oneshot, StartFailuresAreTheSystemsText) {
  std::filesystem::remove_all(home.path() / ".corvantis");
  EXPECT_EQ(ask("x").error(), "No such file or directory");
  // The folder is put back so that the second failure can come only from the missing command.
  std::filesystem::create_directories(home.path() / ".corvantis");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(ask("x").error(), "No such file or directory");
}

}  // namespace
