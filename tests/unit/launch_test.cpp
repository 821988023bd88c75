/*
 * Checks how a launch request becomes the shell script that starts the command-line program,
 * comparing whole scripts as text so that a change in quoting, flag order or line order shows up.
 * Each spec goes through the helper with fixed paths, so only the spec varies. A separate test
 * writes small git configs to a temporary directory and reads the origin repository back from
 * them.
 */
#include "sessions/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/launch_routes.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using launch::LaunchSpec;

std::string script(const LaunchSpec& s) {
  return launch::launch_script(s, "/h/l/id.prompt", "/h/l/id.sh", "/bin/claude");
}

TEST(Launch, ShellQuoting) {
  EXPECT_EQ(launch::sh_quote(""), "''");
  EXPECT_EQ(launch::sh_quote("a b"), "'a b'");
  EXPECT_EQ(launch::sh_quote("it's $(x) `y` \"z\""), "'it'\\''s $(x) `y` \"z\"'");
}

TEST(Launch, Scripts) {
  // The empty worktree value gives a bare --worktree, while std::nullopt leaves the flag out. The
  // script reads the prompt and persona into variables before rm, because exec replaces the shell
  // and nothing after it could clean up.
  LaunchSpec local{"opus", "high", "p", "Be brief.", "qa-1a2b", "/w/o'k", "", false, false};
  EXPECT_EQ(script(local),
            "cd '/w/o'\\''k' || exit 1\n"
            "p=$(cat '/h/l/id.prompt')\n"
            "s=$(cat '/h/l/id.prompt.persona')\n"
            "rm -f '/h/l/id.prompt' '/h/l/id.sh' '/h/l/id.prompt.persona'\n"
            "exec '/bin/claude' --model opus --effort high --worktree --name 'qa-1a2b' --append-system-prompt \"$s\" "
            "-- \"$p\"\n");

  // A persona of blanks counts as none, so no persona file is read or removed. The worktree name
  // stays one quoted word, semicolon included.
  LaunchSpec plain{"sonnet", std::nullopt, "p", "  \n", std::nullopt, "/w", "feat/x; rm -rf ~", false, false};
  EXPECT_EQ(script(plain),
            "cd '/w' || exit 1\n"
            "p=$(cat '/h/l/id.prompt')\n"
            "rm -f '/h/l/id.prompt' '/h/l/id.sh'\n"
            "exec '/bin/claude' --model sonnet --worktree 'feat/x; rm -rf ~' -- \"$p\"\n");

  // Chat mode drops the given persona and puts its own fixed prompt inline.
  LaunchSpec chat{"haiku", "low", "p", "ignored", std::nullopt, "/c", std::nullopt, false, true};
  EXPECT_EQ(script(chat),
            "cd '/c' || exit 1\n"
            "p=$(cat '/h/l/id.prompt')\n"
            "rm -f '/h/l/id.prompt' '/h/l/id.sh'\n"
            "exec '/bin/claude' --model haiku --effort low --tools '' --append-system-prompt "
            "'You are in chat mode: this is a conversation, not a coding task. There is no project "
            "folder. Answer, explain, discuss and brainstorm. Don'\\''t create or edit files, run "
            "commands, or take actions in other systems (including through connected tools) unless the "
            "user explicitly asks for that specific action. If they want something built or changed, say "
            "so and suggest starting a regular session for it.' -- \"$p\"\n");

  // A cloud launch also ignores the persona, and passes the prompt as the value of --cloud instead
  // of after the double dash.
  LaunchSpec cloud{"fable", std::nullopt, "p", "ignored", std::nullopt, "/r", std::nullopt, true, false};
  EXPECT_EQ(script(cloud),
            "cd '/r' || exit 1\n"
            "p=$(cat '/h/l/id.prompt')\n"
            "rm -f '/h/l/id.prompt' '/h/l/id.sh'\n"
            "exec '/bin/claude' --model fable --cloud=\"$p\"\n");

  // Values that are not known words are quoted too (a hand-edited preset).
  LaunchSpec odd{"opus; id", "max$(x)", "p", std::nullopt, std::nullopt, "/w", std::nullopt, false, false};
  EXPECT_NE(script(odd).find("--model 'opus; id' --effort 'max$(x)' -- \"$p\""), std::string::npos);
}

TEST(Launch, FixedTexts) {
  EXPECT_EQ(launch::CHAT_PROMPT.size(), 397u);
  EXPECT_EQ(launch::MEMORY_NOTE.size(), 215u);
}

TEST(Launch, OriginRepo) {
  testing_support::TempDir dir;
  // Opening the stream truncates the old config, and the temporary stream closes at the end of the
  // statement, so origin_repo reads complete text.
  auto write = [&](const std::string& text) {
    std::filesystem::create_directories(dir.path() / ".git");
    std::ofstream(dir.path() / ".git/config") << text;
  };
  EXPECT_EQ(launch::origin_repo(dir.path()), std::nullopt);
  // An origin URL counts only inside its own section: the indented branch header ends it, so the
  // GitHub URL below is not taken.
  struct Case {
    std::string config;
    std::optional<std::string> want;
  } cases[] = {
      {"[remote \"origin\"]\r\n\turl = https://github.com/acme/widget\r\n", "acme/widget"},
      {"[remote \"upstream\"]\n\turl = git@github.com:x/y.git\n[remote \"origin\"]\n\tfetch = "
       "x\n\turl=git@github.com:a/b.git\n",
       "a/b"},
      {"  [remote \"origin\"]  \n  [branch \"main\"]\n\turl = git@github.com:a/b.git\n", std::nullopt},
      {"[remote \"origin\"]\n\turl = https://gitlab.com/a/b\n", std::nullopt},
      {"[remote \"upstream\"]\n\turl = git@github.com:x/y.git\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.config);
    EXPECT_EQ(launch::origin_repo(dir.path()), c.want) << c.config;
  }
}

}  // namespace
