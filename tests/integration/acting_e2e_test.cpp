// Launching, messaging, answering, focusing, closing, resuming and shutting
// down real (fake) agent sessions in windows of a private tmux server,
// through the HTTP API of the real executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "core/util.hpp"
#include "sessions/inject.hpp"
#include "sessions/launch.hpp"
#include "sessions/shutdown_all.hpp"
#include "support/eventually.hpp"
#include "support/fake_agents.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using testing_support::eventually;
using testing_support::running;

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

using Session = testing_support::FakeSession;

class Acting : public testing_support::FakeAgents {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_symlink(fs::path(CORVANTIS_FAKES) / "fake", bin / "code");
    start({{"CORVANTIS_FAKE_DIR", (tmp.path() / "fakes").string()},
           {"CORVANTIS_SHUTDOWN_TICK_MS", "100"},
           {"CORVANTIS_SHUTDOWN_IDLE_MS", "600"},
           {"CORVANTIS_SHUTDOWN_BUSY_MS", "2500"},
           {"CORVANTIS_TEST_SENTINEL", kSentinel},
           {"CORVANTIS_ANSWER_WAIT_MS", answer_wait_ms}});
  }
  static constexpr const char* kSentinel = "sentinel-6f1c0b7e-secret";
  // After a press, a repeat to the same question is refused this long: here
  // for the whole test, unless a test says otherwise.
  std::string answer_wait_ms = "600000";

  outside::Response post(const std::string& path, const json& body) {
    return testing_support::send_json("POST", server->base() + path, body);
  }
  outside::Response post(const std::string& path) { return testing_support::request("POST", server->base() + path); }

  // The session that started after `before` sessions had.
  Session await_new(std::size_t before) {
    EXPECT_TRUE(eventually([&] { return sessions().size() > before; })) << "no session started";
    auto all = sessions();
    if (all.size() <= before) return {};
    auto started = [&](const Session& x) { return fs::last_write_time(log / (std::to_string(x.pid) + ".json")); };
    std::sort(all.begin(), all.end(), [&](const Session& a, const Session& b) { return started(a) < started(b); });
    return all.back();
  }
  // The launch folder holds nothing once the script has handed over.
  bool launch_folder_empty() {
    auto d = home / ".corvantis/launch";
    return !fs::exists(d) || fs::is_empty(d);
  }
  std::string keys_log(const Session& s) { return read_text(log / (std::to_string(s.pid) + ".keys")); }
  // The session's pane in the private tmux server.
  std::string pane_of(const Session& s) {
    auto panes = testing_support::run({"tmux", "-S", socket, "list-panes", "-a", "-F", "#{pane_pid} #{pane_id}"}).out;
    const auto at = panes.find(std::to_string(s.pid) + " %");
    EXPECT_NE(at, std::string::npos) << panes;
    if (at == std::string::npos) return "";
    return panes.substr(panes.find('%', at), panes.find('\n', at) - panes.find('%', at));
  }
  // Makes the session ask the question of a screen captured from the agent
  // CLI and draw that screen (tests/fixtures/screens), and waits until the
  // server lists it. The ask's id.
  std::string ask_on_screen(const Session& s, const std::string& screen) {
    EXPECT_EQ(post("/api/local/" + s.id + "/send", {{"text", "ask:" + screen}}).status, 200u);
    std::string id;
    EXPECT_TRUE(eventually([&] {
      for (const auto& a : json::parse(testing_support::get(server->base() + "/api/local/asks").body))
        if (a["id"] == s.id && a["ask"]["id"].is_string() && a["ask"]["id"] != last_ask_) {
          id = a["ask"]["id"];
          return true;
        }
      return false;
    })) << "the question of "
        << screen << " was not listed";
    last_ask_ = id;
    return id;
  }
  bool answered(const Session& s) {
    for (const auto& a : json::parse(testing_support::get(server->base() + "/api/local/asks").body))
      if (a["id"] == s.id) return false;
    return true;
  }
  // What the session's pane shows.
  std::string screen_of(const Session& s) {
    return testing_support::run({"tmux", "-S", socket, "capture-pane", "-p", "-J", "-t", pane_of(s)}).out;
  }
  // The pane the operator's client shows.
  std::string active_pane() {
    return testing_support::run({"tmux", "-S", socket, "display-message", "-p", "#{pane_id}"}).out;
  }
  // The answers the session wrote to its transcript: the labels picked.
  std::vector<std::string> answers(const Session& s) {
    std::vector<std::string> out;
    std::istringstream in(
        read_text(home / ".claude/projects" / util::slug(fs::canonical(project).string()) / (s.id + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.contains("toolUseResult"))
        for (const auto& [q, label] : j["toolUseResult"]["answers"].items()) out.push_back(label);
    }
    return out;
  }

 private:
  std::string last_ask_;

 protected:
  int windows() {
    auto out = testing_support::run({"tmux", "-S", socket, "list-windows", "-a", "-F", "#{window_id}"}).out;
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }
};

// Every process's command line is readable by every user: the server's
// environment (keys among it) must reach the session without ever being on
// one, neither the tmux client's nor the tmux server's it starts.
TEST_F(Acting, TheEnvironmentReachesTheSessionWithoutACommandLine) {
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::string seen;
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto cmdline = read_text(it->path() / "cmdline");
        if (cmdline.find(kSentinel) != std::string::npos) seen = cmdline;
      }
      ++scans;
    }
  });
  for (int i = 0; i < 2; ++i) {  // the first starts the tmux server, the second opens a window on it
    auto r = post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "hi"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    if (r.status != 200u) break;
    auto s = await_new(static_cast<std::size_t>(i));
    EXPECT_NE(read_text(fs::path("/proc") / std::to_string(s.pid) / "environ").find(kSentinel), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return scans > 20; }));
  stop = true;
  watcher.join();
  EXPECT_EQ(seen, "");
  // The files that carried it are gone.
  EXPECT_TRUE(eventually([&] {
    auto d = home / ".corvantis/tmux-env";
    return !fs::exists(d) || fs::is_empty(d);
  }));
}

// Agents whose registry entries carry no name, launched in one folder at
// the same moment: each spawn record still goes to the session it launched.
class LaunchedTogether : public testing_support::FakeAgents {
 protected:
  void SetUp() override { start({{"CORVANTIS_FAKE_CLAUDE_UNNAMED", "1"}}); }
};

TEST_F(LaunchedTogether, EachRecordGoesToItsOwnSession) {
  std::vector<std::thread> launches;
  std::vector<unsigned> statuses(3);
  for (int i = 0; i < 3; ++i)
    launches.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = testing_support::send_json("POST", server->base() + "/api/local/new",
                                                                         {{"cwd", project.string()},
                                                                          {"model", "opus"},
                                                                          {"prompt", "hi"},
                                                                          {"spawned", true},
                                                                          {"name", "w" + std::to_string(i)}})
                                                  .status;
    });
  for (auto& t : launches) t.join();
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200}));
  ASSERT_TRUE(eventually([&] { return sessions().size() == 3; }));
  // A session's log can appear before its registry entry: list until every
  // record is claimed.
  json spawned;
  EXPECT_TRUE(eventually([&] {
    testing_support::get(server->base() + "/api/snapshot");
    spawned = json::parse(read_text(home / ".corvantis/spawned.json"));
    for (const auto& s : sessions())
      if (!spawned.contains(s.name) || !spawned[s.name].value("sid", json()).is_string()) return false;
    return true;
  }));
  for (const auto& s : sessions()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(spawned[s.name]["sid"], s.id);
    EXPECT_EQ(spawned[s.name]["pid"], s.pid);
  }
}

// The session list's view of one session; empty until it lists it.
json listed(const ServerProcess& server, const std::string& id) {
  auto snapshot = json::parse(testing_support::get(server.base() + "/api/snapshot").body, nullptr, false);
  if (!snapshot.is_object() || !snapshot["local"].is_array()) return json::object();
  for (const auto& s : snapshot["local"])
    if (s.is_object() && s.value("id", json()) == id) return s;
  return json::object();
}

// A session launched from a preset, closed and resumed runs under a new
// process with the same id: it still shows its record.
TEST_F(LaunchedTogether, AResumedSessionKeepsItsRecord) {
  auto r = testing_support::send_json(
      "POST", server->base() + "/api/local/new",
      {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "hi"}, {"persona", "p"}, {"preset", "qa"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string name = json::parse(r.body)["name"];
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const auto first = sessions().front();
  ASSERT_TRUE(eventually([&] { return listed(*server, first.id).value("spawned", json()).is_object(); }));
  const auto folder = util::slug(fs::canonical(project).string());
  write_text(
      home / ".claude/projects" / folder / (first.id + ".jsonl"),
      json{{"type", "user"}, {"cwd", project.string()}, {"message", {{"role", "user"}, {"content", "hi"}}}}.dump() +
          "\n");
  r = testing_support::request("POST", server->base() + "/api/local/" + first.id + "/close");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(eventually([&] { return !running(first.pid); }));
  r = testing_support::request("POST", server->base() + "/api/local/" + first.id + "/resume");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2; }));
  json back;
  EXPECT_TRUE(eventually([&] {
    back = listed(*server, first.id);
    return back.value("pid", 0) != first.pid && back.value("spawned", json()).is_object();
  })) << back.dump();
  EXPECT_EQ(back["spawned"]["preset"], "qa");
  EXPECT_EQ(json::parse(read_text(home / ".corvantis/spawned.json"))[name]["sid"], first.id);
}

// `claude` is a wrapper that runs the agent as its child rather than in its
// own place: the launch knows the wrapper's process, the session is below it.
class Wrapped : public testing_support::FakeAgents {
 protected:
  void SetUp() override {
    start({{"CORVANTIS_FAKE_CLAUDE_UNNAMED", "1"}});
    fs::remove(bin / "claude");
    write_text(bin / "claude",
               "#!/bin/sh\n'" + (fs::path(CORVANTIS_FAKES) / "fake_claude").string() + "' \"$@\"\nexit $?\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
};

TEST_F(Wrapped, TheRecordGoesToTheSessionBelowTheWrapper) {
  auto r = testing_support::send_json(
      "POST", server->base() + "/api/local/new",
      {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "hi"}, {"persona", "p"}, {"preset", "qa"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string name = json::parse(r.body)["name"];
  ASSERT_TRUE(eventually([&] { return sessions().size() == 1; }));
  const auto s = sessions().front();
  json seen;
  EXPECT_TRUE(eventually([&] {
    seen = listed(*server, s.id);
    return seen.value("spawned", json()).is_object();
  })) << seen.dump();
  auto spawned = json::parse(read_text(home / ".corvantis/spawned.json"))[name];
  EXPECT_EQ(spawned["sid"], s.id);
  EXPECT_NE(spawned["pid"], s.pid);  // the wrapper's
}

TEST_F(Acting, LaunchTargetsAndTheirArguments) {
  // Local, from a preset, with a prompt the shell must not read.
  const std::string prompt = "  Build 'it' $(touch /tmp/pwned) \"now\"\n\n";
  auto r = post("/api/local/new", {{"cwd", project.string()},
                                   {"model", "opus"},
                                   {"effort", "high"},
                                   {"prompt", prompt},
                                   {"persona", "Be careful.\nAlways."},
                                   {"preset", "qa"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto reply = json::parse(r.body);
  const std::string name = reply["name"];
  EXPECT_TRUE(name.starts_with("qa-") && name.size() == 7) << name;
  EXPECT_EQ(reply["cwd"], fs::canonical(project).string());
  EXPECT_EQ(reply["dirs"], json::array({fs::canonical(project).string()}));
  EXPECT_TRUE(reply["launched"].is_number_integer());
  auto s = await_new(0);
  EXPECT_EQ(s.argv,
            (std::vector<std::string>{"--model", "opus", "--effort", "high", "--name", name, "--append-system-prompt",
                                      "Be careful.\nAlways.\n\n" + std::string(launch::MEMORY_NOTE), "--",
                                      "  Build 'it' $(touch /tmp/pwned) \"now\""}));
  EXPECT_EQ(s.cwd, fs::canonical(project).string());
  EXPECT_TRUE(eventually([&] { return launch_folder_empty(); }));
  auto spawned = json::parse(read_text(home / ".corvantis/spawned.json"));
  EXPECT_EQ(spawned[name]["preset"], "qa");
  EXPECT_EQ(spawned[name]["persona"], "Be careful.");

  // Chat: its own folder, no tools, the chat prompt; cwd, preset and name ignored.
  r = post("/api/local/new", {{"cwd", "/nonexistent"},
                              {"model", "sonnet"},
                              {"prompt", "hi"},
                              {"target", "chat"},
                              {"preset", "qa"},
                              {"spawned", true},
                              {"name", "x"},
                              {"worktree", "w"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["name"], nullptr);
  EXPECT_EQ(json::parse(r.body)["cwd"], (home / ".corvantis/chats").string());
  s = await_new(1);
  EXPECT_EQ(s.argv, (std::vector<std::string>{"--model", "sonnet", "--tools", "", "--append-system-prompt",
                                              std::string(launch::CHAT_PROMPT), "--", "hi"}));
  EXPECT_EQ(s.cwd, (home / ".corvantis/chats").string());

  // Cloud: one session per repository, each in the clone the agent knows.
  auto clone = tmp.path() / "clones/widget";
  write_text(clone / ".git/config",
             "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@github.com:acme/widget.git\n");
  write_text(home / ".claude.json", json{{"projects", {{clone.string(), json::object()}}}}.dump());
  r = post("/api/local/new", {{"cwd", ""},
                              {"model", "haiku"},
                              {"prompt", "go"},
                              {"target", "cloud"},
                              {"repos", {"Acme/Widget"}},
                              {"worktree", ""},
                              {"persona", "ignored"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  s = await_new(2);
  EXPECT_EQ(s.argv, (std::vector<std::string>{"--model", "haiku", "--cloud=go"}));
  EXPECT_EQ(s.cwd, clone.string());

  // A new worktree, named with spaces around it, in a git folder.
  fs::create_directories(project / ".git");
  r = post("/api/local/new",
           {{"cwd", project.string()}, {"model", "fable"}, {"prompt", "p"}, {"worktree", " feat/x "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  s = await_new(3);
  EXPECT_EQ(s.argv, (std::vector<std::string>{"--model", "fable", "--worktree", "feat/x", "--", "p"}));

  // A flow: the orchestrator is named for it and runs the flow's prompt.
  auto put = testing_support::send_json(
      "PUT", server->base() + "/api/flows",
      json::array({{{"id", "ship"}, {"name", "Ship it!"}, {"nodes", {{{"id", "a"}, {"agent", "researcher"}}}}}}));
  ASSERT_EQ(put.status, 200u) << put.body;
  r = post(
      "/api/local/new",
      {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "kickoff"}, {"flow", "ship"}, {"persona", "not used"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string orchestrator = json::parse(r.body)["name"];
  EXPECT_TRUE(orchestrator.starts_with("flow.ship-it-") && orchestrator.size() == 17) << orchestrator;
  s = await_new(4);
  ASSERT_EQ(s.argv.size(), 8u);
  EXPECT_EQ(s.argv[2], "--name");
  EXPECT_EQ(s.argv[3], orchestrator);
  EXPECT_TRUE(
      s.argv[5].starts_with("You are the orchestrator for the \"Ship it!\" workflow in Corvantis. Your session "
                            "name is `" +
                            orchestrator + "`."))
      << s.argv[5];
  EXPECT_NE(s.argv[5].find("spawn_session with cwd `" + fs::canonical(project).string() + "`"), std::string::npos);
  EXPECT_EQ(s.argv[7], "kickoff");
  spawned = json::parse(read_text(home / ".corvantis/spawned.json"));
  EXPECT_EQ(spawned[orchestrator]["flow"], "ship");
  EXPECT_EQ(spawned[orchestrator]["persona"], "Orchestrator \u00b7 Ship it!");
  EXPECT_TRUE(eventually([&] { return launch_folder_empty(); }));
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

TEST_F(Acting, SendFocusAnswerCloseResume) {
  ASSERT_EQ(post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "start"}}).status, 200u);
  auto s = await_new(0);
  ASSERT_TRUE(eventually([&] { return post("/api/local/" + s.id + "/focus").status == 200; }));
  auto active = testing_support::run({"tmux", "-S", socket, "display-message", "-p", "#{pane_pid}"}).out;
  EXPECT_EQ(active, std::to_string(s.pid) + "\n");

  // Send: the exact bytes with the session's own peer token, then with the
  // newer of two token files.
  auto r = post("/api/local/" + s.id + "/send", {{"text", "  hi \"there\"\n"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string typed = "[corvantis] From the user, typed in the Corvantis dashboard:\n  hi \"there\"\n";
  const auto first = inject::wire(s.token, typed);
  EXPECT_TRUE(eventually([&] { return socket_log(s) == first; })) << socket_log(s);
  write_text(home / ".claude/sessions" / (std::to_string(s.pid) + ".abc.key"), R"({"peerToken":"tok"})");
  ASSERT_EQ(post("/api/local/" + s.id + "/send", {{"text", "again"}}).status, 200u);
  const std::string again = "[corvantis] From the user, typed in the Corvantis dashboard:\nagain";
  EXPECT_TRUE(eventually([&] { return socket_log(s) == first + inject::wire(std::string("tok"), again); }))
      << socket_log(s);

  // VS Code opens the session's folder.
  ASSERT_EQ(post("/api/local/" + s.id + "/vscode").status, 200u);
  auto code_argv = read_text(tmp.path() / "fakes/calls/code.0/argv");
  EXPECT_EQ(code_argv, std::string("--\0", 3) + fs::canonical(project).string() + std::string("\0", 1));

  // Answer: no question yet, then a question with three options on screen.
  r = post("/api/local/" + s.id + "/answer", {{"index", 0}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "no question is waiting");
  ask_on_screen(s, "colour-80x24");
  r = post("/api/local/" + s.id + "/answer", {{"index", 3}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "no such option");
  r = post("/api/local/" + s.id + "/answer", {{"index", 2}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(eventually([&] { return keys_log(s) == "\x1b[B\x1b[B\n"; })) << keys_log(s);
  EXPECT_TRUE(eventually([&] { return answered(s); }));
  EXPECT_EQ(answers(s), std::vector<std::string>{"Blue"});
  r = post("/api/local/" + s.id + "/answer", {{"index", 2}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "no question is waiting");
  EXPECT_EQ(keys_log(s), "\x1b[B\x1b[B\n");

  // The session's own transcript, in the folder the agent keeps for its
  // working directory.
  const auto folder = util::slug(fs::canonical(project).string());
  // Resume refuses a live session; close stops the process and its window.
  write_text(home / ".claude/projects" / folder / (s.id + ".jsonl"),
             json{{"type", "user"},
                  {"cwd", project.string()},
                  {"message", {{"role", "user"}, {"content", "Fix the login bug"}}}}
                     .dump() +
                 "\n");
  EXPECT_EQ(post("/api/local/" + s.id + "/resume").status, 409u);
  const int before = windows();
  r = post("/api/local/" + s.id + "/close");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"how", "tab"}, {"ok", true}}));
  EXPECT_TRUE(eventually([&] { return !running(s.pid); }));
  EXPECT_TRUE(eventually([&] { return windows() == before - 1; }));
  EXPECT_EQ(post("/api/local/" + s.id + "/focus").status, 404u);

  r = post("/api/local/" + s.id + "/resume");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto resumed = await_new(1);
  EXPECT_EQ(resumed.argv, (std::vector<std::string>{"--resume", s.id}));
  EXPECT_EQ(resumed.id, s.id);
  EXPECT_EQ(resumed.cwd, fs::canonical(project).string());
  EXPECT_TRUE(eventually([&] { return launch_folder_empty(); }));
}

// Answers sent together to one question: one presses the keys, the others
// are refused, and no key follows them into the input box.
TEST_F(Acting, RacingAnswersPressTheKeysOnce) {
  ASSERT_EQ(post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "start"}}).status, 200u);
  auto s = await_new(0);
  ask_on_screen(s, "colour-80x24");
  std::vector<outside::Response> replies(10);
  std::vector<std::thread> racing;
  for (auto& reply : replies)
    racing.emplace_back([&, at = &reply] { *at = post("/api/local/" + s.id + "/answer", {{"index", 2}}); });
  for (auto& t : racing) t.join();
  std::multiset<unsigned> statuses;
  for (const auto& reply : replies) {
    statuses.insert(reply.status);
    if (reply.status == 409u) {
      EXPECT_TRUE(reply.body == "no question is waiting" || reply.body.starts_with("its keys were pressed at "))
          << reply.body;
    }
  }
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200, 409, 409, 409, 409, 409, 409, 409, 409, 409}));
  EXPECT_TRUE(eventually([&] { return answered(s); }));
  EXPECT_EQ(answers(s), std::vector<std::string>{"Blue"});
  // A key pressed after them shows whatever they pressed before it.
  const auto id = pane_of(s);
  testing_support::run({"tmux", "-S", socket, "send-keys", "-t", id, "x", "Enter"});
  EXPECT_TRUE(eventually([&] { return keys_log(s).ends_with("x\n"); })) << keys_log(s);
  EXPECT_EQ(keys_log(s), "\x1b[B\x1b[B\nx\n");
}

// Where the pick is not certain, nothing is pressed and nothing focused,
// and the reply says why: the pane's states and the agent's screens.
TEST_F(Acting, AnAnswerPressesOnlyIntoItsQuestionOnScreen) {
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "w"}}).status, 200u);
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2; }));
  auto s = sessions()[0], other = sessions()[1];
  const auto pane = pane_of(s);
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket});
    auto r = testing_support::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  auto leave_mode = [&] { tmux({"copy-mode", "-q", "-t", pane}); };
  auto set_draft = [&](const std::string& text) {
    ASSERT_EQ(post("/api/local/" + s.id + "/send", {{"text", "draft:" + text}}).status, 200u);
  };
  const std::string scrolled = "the session's pane is scrolled back",
                    absent = "the question is not on the session's screen";
  struct Case {
    const char* what;
    const char* screen;
    std::function<void()> before, after;
    const char* shows;  // what the pane shows once `before` took effect
    std::string reason;
  } cases[] = {
      {"copy mode", "colour-80x24",
       [&] {
         tmux({"copy-mode", "-t", pane});
       },
       leave_mode, "", scrolled},
      {"copy mode with a selection", "colour-80x24",
       [&] {
         tmux({"copy-mode", "-t", pane});
         tmux({"send-keys", "-t", pane, "-X", "begin-selection"});
         tmux({"send-keys", "-t", pane, "-X", "cursor-up"});
       },
       leave_mode, "", scrolled},
      {"scrolled by the wheel", "colour-80x24",
       [&] {
         tmux({"copy-mode", "-e", "-t", pane});
         tmux({"send-keys", "-t", pane, "-X", "scroll-up"});
       },
       leave_mode, "", scrolled},
      {"view mode", "colour-80x24",
       [&] {
         tmux({"run-shell", "-t", pane, "echo done"});
       },
       leave_mode, "", scrolled},
      {"a mode of another kind", "colour-80x24",
       [&] {
         tmux({"clock-mode", "-t", pane});
       },
       leave_mode, "", absent},
      {"text in the input box", "rollout-200x50", [&] { set_draft("my unsent draft"); }, [&] { set_draft(""); },
       "Send or clear your message to answer", "the session's input box holds text"},
      {"the pointer moved", "colour-80x24",
       [&] {
         tmux({"send-keys", "-t", pane, "Down"});
       },
       [] {}, "\u276f 2. Green", "another option is selected in the session"},
      {"a pane too small for the question", "database-80x8", [] {}, [] {}, "", absent},
      {"resumed: no dialog", "database-80x24-resumed", [] {}, [] {}, "", absent},
      {"resumed, a draft in the input box", "database-80x24-resumed-draft", [] {}, [] {}, "", absent},
  };
  ASSERT_EQ(post("/api/local/" + other.id + "/focus").status, 200u);
  const auto watched = active_pane();
  std::string keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ask_on_screen(s, c.screen);
    c.before();
    if (*c.shows) {
      EXPECT_TRUE(eventually([&] { return screen_of(s).find(c.shows) != std::string::npos; })) << screen_of(s);
    }
    keys = keys_log(s);
    auto r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, c.reason);
    EXPECT_EQ(active_pane(), watched);
    c.after();
    EXPECT_EQ(keys_log(s), keys);
  }
  // The operator's own Down is all that reached the session.
  EXPECT_EQ(keys, "\x1b[B");
  EXPECT_EQ(answers(s), std::vector<std::string>{});

  // The question on screen, nothing in the way: one Down and Enter, and the
  // session comes to the front.
  ask_on_screen(s, "ledger-40x30");
  auto r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(eventually([&] { return answered(s); }));
  EXPECT_EQ(answers(s), std::vector<std::string>{"Canary release"});
  EXPECT_EQ(keys_log(s), keys + "\x1b[B\n");
  EXPECT_EQ(active_pane(), pane + "\n");
}

// An agent that holds still after the keys (too busy to read its terminal,
// or stopped in a debugger) takes them late: a repeat meanwhile presses
// nothing, and the wait after the press ends in one line of the log.
class Stalled : public Acting {
 protected:
  Stalled() { answer_wait_ms = "300"; }
};

TEST_F(Stalled, ARepeatToAStalledAgentPressesNothing) {
  ASSERT_EQ(post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "start"}}).status, 200u);
  auto s = await_new(0);
  const auto ask = ask_on_screen(s, "database-80x24");
  ASSERT_EQ(post("/api/local/" + s.id + "/send", {{"text", "stall:1"}}).status, 200u);
  auto r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string line = "answer: " + s.id + ": question " + ask + " still on the session's screen ";
  EXPECT_TRUE(eventually([&] { return server->err().find(line) != std::string::npos; })) << server->err();
  for (int i = 0; i < 2; ++i) {
    r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
    EXPECT_EQ(r.status, 409u);
    // "its keys were pressed at 14:03:27; …", on the server's clock.
    const std::string head = "its keys were pressed at ",
                      tail = "; the session has not taken them yet: answer it in its terminal";
    ASSERT_EQ(r.body.size(), head.size() + 8 + tail.size()) << r.body;
    EXPECT_TRUE(r.body.starts_with(head) && r.body.ends_with(tail)) << r.body;
    const auto clock = r.body.substr(head.size(), 8);
    for (std::size_t at = 0; at < clock.size(); ++at)
      EXPECT_TRUE(at % 3 == 2 ? clock[at] == ':' : std::isdigit(static_cast<unsigned char>(clock[at]))) << clock;
  }
  EXPECT_EQ(keys_log(s), "");
  ASSERT_EQ(post("/api/local/" + s.id + "/send", {{"text", "stall:0"}}).status, 200u);
  EXPECT_TRUE(eventually([&] { return answered(s); }));
  EXPECT_EQ(answers(s), std::vector<std::string>{"SQLite"});
  EXPECT_EQ(keys_log(s), "\x1b[B\n");
  r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "no question is waiting");
  // Logged once.
  const auto err = server->err();
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

TEST_F(Acting, ShutdownNotifiesAndClosesIdleThenBusy) {
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(post("/api/local/new", {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "w"}}).status, 200u);
  ASSERT_TRUE(eventually([&] { return sessions().size() == 2; }));
  auto all = sessions();
  // The second one is busy.
  auto reg = home / ".claude/sessions" / (std::to_string(all[1].pid) + ".json");
  ASSERT_TRUE(eventually([&] {
    return post("/api/local/" + all[1].id + "/send", {{"text", "status:busy"}}).status == 200;
  }));
  ASSERT_TRUE(eventually([&] { return json::parse(read_text(reg))["status"] == "busy"; }));
  ASSERT_TRUE(eventually(
      [&] { return json::parse(testing_support::get(server->base() + "/api/local/asks").body).is_array(); }));

  auto r = post("/api/shutdown");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"agents", 2}, {"ok", true}}));
  for (const auto& s : all) {
    const auto notice = inject::wire(s.token, std::string(shutdown_all::MESSAGE));
    EXPECT_TRUE(eventually([&] { return socket_log(s).ends_with(notice); })) << socket_log(s);
  }
  EXPECT_TRUE(eventually([&] { return !running(all[0].pid); }));
  EXPECT_TRUE(running(all[1].pid));  // busy: kept until the longer wait
  EXPECT_TRUE(eventually([&] { return !running(all[1].pid); }));
  EXPECT_TRUE(eventually([&] { return windows() == 0; }));
  EXPECT_EQ(server->err().find("shutdown: couldn't close"), std::string::npos) << server->err();
}

TEST_F(Acting, Dirs) {
  auto a = tmp.path() / "a", b = tmp.path() / "b.x", gone = tmp.path() / "gone", never = tmp.path() / "never";
  for (const auto& d : {a, b, never}) fs::create_directories(d);
  EXPECT_EQ(testing_support::get(server->base() + "/api/dirs").body, "[]");
  json projects = json::object();
  for (const auto& d : {a, b, gone, never}) projects[d.string()] = json::object();
  write_text(home / ".claude.json", json{{"projects", projects}}.dump());
  auto when = fs::file_time_type::clock::now();
  for (const auto& [d, age] : std::vector<std::pair<fs::path, int>>{{a, 10}, {b, 5}, {gone, 1}}) {
    auto folder = home / ".claude/projects" / std::string(d.string()).replace(0, std::string::npos, [&] {
      std::string s = d.string();
      for (auto& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
      return s;
    }());
    fs::create_directories(folder);
    fs::last_write_time(folder, when - std::chrono::seconds(age));
  }
  EXPECT_EQ(json::parse(testing_support::get(server->base() + "/api/dirs").body), (json{b.string(), a.string()}));
}

}  // namespace
