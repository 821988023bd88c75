// The WhatsApp texts and rules that need no bridge: the question text, the
// agent label, swipe-reply numbers, durations, the node program's folder and
// the pattern that finds a running orchestrator.
#include "services/whatsapp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "run_task.hpp"
#include "sessions/shutdown_all.hpp"
#include "support/eventually.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(WhatsApp, AskText) {
  const json yes_no = {{"question", "Deploy now?"}, {"options", {{{"label", "Yes"}}, {{"label", "No"}}}}};
  struct Case {
    json ask;
    std::string text;
    std::uint64_t n;
  };
  const std::string pick = "\n\nSwipe-reply with a number, or with text to tell the agent something.";
  const std::string terminal = "\n\nAnswer in its terminal; a swipe-reply reaches the agent as a message.";
  json multi = yes_no;
  multi["multiSelect"] = true;
  const Case cases[] = {
      {{{"id", "a"}, {"questions", {yes_no}}}, "Needs you:\nDeploy now?\n1. Yes\n2. No" + pick, 2},
      {{{"id", "a"}, {"questions", {multi}}}, "Needs you:\nDeploy now?\n1. Yes\n2. No" + terminal, 0},
      {{{"id", "a"}, {"questions", {yes_no, {{"question", "Why?"}, {"options", {{{"label", 5}}}}}}}},
       "Needs you:\nDeploy now?\n1. Yes\n2. No\nWhy?\n1. " + terminal,
       0},
      {{{"id", "a"}, {"questions", {{{"question", 1}, {"options", "x"}}}}}, "Needs you:\n" + terminal, 0},
      {{{"id", "a"}}, "Needs you:" + terminal, 0},
  };
  for (const auto& c : cases) {
    auto [text, n] = whatsapp::ask_text(c.ask);
    EXPECT_EQ(text, c.text) << c.ask;
    EXPECT_EQ(n, c.n) << c.ask;
  }
}

TEST(WhatsApp, LabelAndPickAndDuration) {
  auto session = [](const json& j) { return record::from_json<registry::LocalSession>(j).value(); };
  EXPECT_EQ(whatsapp::label(session({{"name", "worker"}, {"id", "0123456789"}})), "worker");
  EXPECT_EQ(whatsapp::label(session({{"name", ""}, {"id", "0123456789"}})), "");
  EXPECT_EQ(whatsapp::label(session({{"name", 3}, {"id", "0123456789"}})), "01234567");
  EXPECT_EQ(whatsapp::label(session({{"id", 7}})), "?");

  const std::pair<std::string, std::optional<std::uint64_t>> picks[] = {
      {"2", 2},
      {"+2", 2},
      {"0", 0},
      {"-2", {}},
      {"+", {}},
      {"", {}},
      {"2.0", {}},
      {"2a", {}},
      {" 2", {}},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const auto& [text, want] : picks) EXPECT_EQ(whatsapp::parse_pick(text), want) << text;

  EXPECT_EQ(whatsapp::duration_text(300'001), "5m");
  EXPECT_EQ(whatsapp::duration_text(3'599'999), "59m");
  EXPECT_EQ(whatsapp::duration_text(2 * 3'600'000 + 5 * 60'000), "2h 5m");
}

// The log's tallies: the last day's counts, one thread per agent (newest
// first), each found live by its session id, the orchestrator's by name.
TEST(WhatsApp, SummaryOfTheLog) {
  const std::int64_t now = 10'000'000'000;
  const std::int64_t old = now - 86'400'000;  // a day ago: out of the day's counts
  const std::vector<json> log = {
      {{"ts", old}, {"dir", "in"}, {"kind", "needs"}, {"agent", "web-a"}, {"sid", "s-a"}},
      {{"ts", now - 5}, {"dir", "out"}, {"kind", "needs"}, {"agent", "web-a"}, {"error", "lost"}},
      {{"ts", now - 4}, {"dir", "in"}, {"agent", "orchestrator"}},
      {{"ts", now - 3}, {"dir", "out"}, {"kind", "done"}},
      {{"ts", "late"}, {"dir", "in"}, {"agent", "gone"}, {"sid", 9}},
  };
  registry::LocalSession a, orch;
  a.id = "s-a";
  a.status = "busy";
  record::set(a, "doing", json(3));
  orch.name = "orchestrator";
  orch.id = "s-o";
  orch.status = "idle";
  const auto got = whatsapp::to_json(whatsapp::summarize(log, {a, orch}, now));

  EXPECT_EQ(got["day"], (json{{"in", 1}, {"out", 2}, {"needs", 1}, {"done", 1}, {"errors", 1}}));
  const auto thread = [](const char* name, json sid, int in, int out, json last, bool live, json status, json doing) {
    return json{{"name", name}, {"sid", sid},   {"in", in},         {"out", out},
                {"last", last}, {"live", live}, {"status", status}, {"doing", doing}};
  };
  const json agents = {thread("corvantis", nullptr, 0, 1, now - 3, false, nullptr, nullptr),
                       thread("orchestrator", nullptr, 1, 0, now - 4, true, "idle", nullptr),
                       thread("web-a", "s-a", 1, 1, now - 5, true, "busy", 3),
                       thread("gone", nullptr, 1, 0, "late", false, nullptr, nullptr)};
  EXPECT_EQ(got["agents"], agents);
  EXPECT_EQ(got["orchestrator"],
            (json{{"id", "s-o"}, {"status", "idle"}, {"doing", nullptr}, {"model", nullptr}, {"started", nullptr}}));
  EXPECT_EQ(got["log"], json(log));
}

TEST(WhatsApp, NodeFromTheNewestVersionFolder) {
  testing_support::TempDir home;
  const auto saved_home = std::getenv("HOME") ? std::string(std::getenv("HOME")) : std::string();
  const auto* saved_node = std::getenv("CORVANTIS_NODE");
  const std::string node_env = saved_node ? saved_node : "";
  ::unsetenv("CORVANTIS_NODE");
  ::setenv("HOME", home.path().c_str(), 1);
  const auto versions = home.path() / ".asdf/installs/nodejs";
  EXPECT_EQ(whatsapp::node_bin(), "node");
  for (const char* v : {"18.20.4", "20.11.1", "9.0.0", "20.x"})
    testing_support::write_text(versions / v / "bin/node", "");
  fs::create_directories(versions / "21.0.0/bin");  // no node in it
  EXPECT_EQ(whatsapp::node_bin(), (versions / "20.11.1/bin/node").string());
  ::setenv("CORVANTIS_NODE", "", 1);
  EXPECT_EQ(whatsapp::node_bin(), "");
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_node)
    ::setenv("CORVANTIS_NODE", node_env.c_str(), 1);
  else
    ::unsetenv("CORVANTIS_NODE");
}

// pgrep reads its pattern as a POSIX extended expression over the command
// line with its arguments joined by blanks.
bool pattern_matches(const std::string& command_line) {
  regex_t re;
  const std::string pattern(whatsapp::ORCHESTRATOR_PATTERN);
  EXPECT_EQ(::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
  const bool hit = ::regexec(&re, command_line.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return hit;
}

TEST(WhatsApp, OrchestratorPatternMatchesHowTheAgentRuns) {
  const std::string tail = " --model sonnet --name orchestrator --append-system-prompt You are -- start";
  // As launched (an absolute path), the real command line's script run by
  // node, the fake agent run by python, and the name last.
  for (const auto& line : {"/usr/local/bin/claude" + tail, "claude" + tail,
                           "node /opt/app/node_modules/@anthropic-ai/claude-code/cli.js" + tail,
                           "python3 /work/tests/fakes/fake_claude" + tail, std::string("claude --name orchestrator")})
    EXPECT_TRUE(pattern_matches(line)) << line;
  for (const auto& line :
       {std::string("claude --name orchestrator2 -- x"), std::string("claude --name my-orchestrator"),
        std::string("claude --name worker -- orchestrator"), std::string("claude -- --name")})
    EXPECT_FALSE(pattern_matches(line)) << line;

  // The real pgrep finds a process whose interpreter comes first.
  testing_support::TempDir tmp;
  const auto script = tmp.path() / "cli.js";
  testing_support::write_text(script, "setTimeout(() => {}, 60000);\n");
  testing_support::Child node({"node", script.string(), "--model", "sonnet", "--name", "orchestrator"});
  // This test's own process, whatever else runs on the machine.
  const auto pattern = script.string() + " .*" + std::string(whatsapp::ORCHESTRATOR_PATTERN);
  EXPECT_TRUE(testing_support::eventually([&] {
    return testing_support::run({"pgrep", "-f", std::string(whatsapp::ORCHESTRATOR_PATTERN)}).status == 0 &&
           testing_support::run({"pgrep", "-f", pattern}).status == 0;
  }));
}

}  // namespace

namespace {

// Points HOME at a fresh folder for one test (the log keeps its path).
class WhatsAppHome : public ::testing::Test {
 protected:
  testing_support::TempDir home;
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  void SetUp() override { ::setenv("HOME", home.path().c_str(), 1); }
  // The log file is written on the blocking pool: a write still running at
  // the end would land in the next test's home, or race the process's exit.
  void TearDown() override {
    EXPECT_TRUE(testing_support::eventually([] { return whatsapp::log_written(); }));
    ::setenv("HOME", saved.c_str(), 1);
  }
};

TEST_F(WhatsAppHome, TheLogFileFollowsTheNewestEntries) {
  // Writers from many threads at once: the file ends as the log in memory
  // is, the newest 300 in seq order, never an older copy.
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        whatsapp::record({{"dir", "out"}, {"kind", "system"}, {"text", fmt::format("{}.{}", t, i)}});
    });
  for (auto& w : writers) w.join();
  const auto log = whatsapp::log_copy();
  ASSERT_EQ(log.size(), 300u);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i]["seq"], log[i - 1]["seq"].get<int>() + 1);
  EXPECT_TRUE(testing_support::eventually([&] {
    auto text = testing_support::read_text(home.path() / ".corvantis/whatsapp.json");
    return json::parse(text, nullptr, false) == json(log);
  }));
}

TEST_F(WhatsAppHome, OnlyAnOrchestratorOfThisHomeCounts) {
  testing_support::TempDir other;
  const auto script = home.path() / "cli.js";
  testing_support::write_text(script, "setTimeout(() => {}, 60000);\n");
  auto start = [&](const fs::path& its_home) {
    return testing_support::Child(
        {"node", script.string(), "--model", "sonnet", "--name", "orchestrator"},
        std::vector<std::string>{"HOME=" + its_home.string(), "PATH=" + std::string(std::getenv("PATH"))});
  };
  auto running = [] { return testing_support::run_task(whatsapp::orchestrator_process_running()); };

  auto foreign = start(other.path());
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::run({"pgrep", "-f", script.string() + " .*" + std::string(whatsapp::ORCHESTRATOR_PATTERN)})
               .status == 0;
  }));
  EXPECT_FALSE(running());
  auto ours = start(home.path());
  EXPECT_TRUE(testing_support::eventually(running));
}

TEST_F(WhatsAppHome, TheQueueForAStartingOrchestratorIsBounded) {
  // No orchestrator is started while the agents are being shut down; no
  // bridge runs, so the notices fail at once.
  shutdown_all::ACTIVE = true;
  for (int i = 0; i < 60; ++i)
    testing_support::run_task(whatsapp::to_orchestrator("[WhatsApp] " + std::to_string(i), {}, "I"));
  EXPECT_EQ(whatsapp::queued(), 50u);
  const auto all = whatsapp::log_copy();
  ASSERT_GE(all.size(), 60u);
  const std::vector<json> log(all.end() - 60, all.end());
  EXPECT_EQ(log[0]["text"], "The orchestrator is starting; your message is queued.");
  EXPECT_EQ(log[0]["error"], "WhatsApp bridge isn't running");
  EXPECT_EQ(log[50]["text"],
            "Couldn't reach the orchestrator: it is still starting and 50 messages already wait for it");
}

}  // namespace
