// The road from a running agent to the operator and back, driven end to end
// with the agent command line itself: the pinned CLI from
// tests/node_modules, in tmux windows, against a loopback stand-in of its
// model API, with the hook and the MCP server installed as onboarding
// installs them. The same cases run with the fake agent where they apply.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "core/fd.hpp"
#include "sessions/oneshot.hpp"
#include "sessions/registry.hpp"
#include "support/approval_helpers.hpp"
#include "support/authenticator.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"
#include "unit/run_task.hpp"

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

enum class Agent { real, fake };

const std::string kKey = "sk-ant-api03-corvantis-test-key-0000000000000000AAAA";

// The processes below `pid`, read from /proc.
std::vector<int> descendants(int pid) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_text(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    if (fields >> state >> parent) children[parent].push_back(std::stoi(name));
  }
  std::vector<int> out;
  for (std::vector<int> todo{pid}; !todo.empty();) {
    const auto p = todo.back();
    todo.pop_back();
    for (auto c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::vector<json> json_lines(const fs::path& p) {
  std::vector<json> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);)
    if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
  return out;
}

// The model API stand-in and the refusing proxy (tests/fakes/model_api).
class ModelApi {
 public:
  explicit ModelApi(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // Its own log, so that it never holds the test's output open.
    const files::Fd log(::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string script = std::string(CORVANTIS_FAKES) + "/model_api/server.py";
    server_ = testing_support::Child({"python3", script, dir_.string()}, {}, {-1, log.get(), log.get()});
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "port") && fs::exists(dir_ / "proxy-port"); },
                           std::chrono::seconds(20)));
  }
  std::string base() const { return "http://127.0.0.1:" + read_text(dir_ / "port"); }
  std::string proxy() const { return "http://127.0.0.1:" + read_text(dir_ / "proxy-port"); }
  // Queues the reply to the next main turn.
  void reply(const json& r) const { std::ofstream(dir_ / "replies.jsonl", std::ios::app) << r.dump() << "\n"; }
  // The main turns the CLI sent (requests that carry tools), each with the
  // time it arrived ("at", ms) beside its body.
  std::vector<json> turns() const {
    std::vector<json> out;
    for (auto& r : json_lines(dir_ / "requests.jsonl"))
      if (r["path"].get<std::string>().starts_with("/v1/messages") && r.contains("body") &&
          r["body"].contains("tools") && !r["body"]["tools"].empty()) {
        r["body"]["at"] = r["at"];
        out.push_back(r["body"]);
      }
    return out;
  }
  std::vector<json> proxied() const { return json_lines(dir_ / "proxy.jsonl"); }

 private:
  fs::path dir_;
  testing_support::Child server_;
};

// A member as text; empty when it is missing or not text.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All the text of one message's content (a string, or blocks of text and
// tool results).
std::string text_of(const json& content) {
  if (content.is_string()) return content;
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (b.value("type", "") == "text") out += b.value("text", "") + "\n";
    if (b.value("type", "") == "tool_result") out += "[tool_result] " + text_of(b.value("content", json())) + "\n";
  }
  return out;
}

// The last user turn of a request, as text.
std::string last_user_text(const json& body) {
  const auto& msgs = body["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if ((*it)["role"] == "user") return text_of((*it)["content"]);
  return {};
}

struct Session {
  int pid = 0;
  std::string id;
  json entry;
};

class AgentCli : public ::testing::TestWithParam<Agent> {
 protected:
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "project";
  fs::path bin = tmp.path() / "bin";
  fs::path fakelog = tmp.path() / "fakelog";
  fs::path tmux_tmpdir = tmp.path() / "optmux";
  std::string private_socket = (tmp.path() / "private.sock").string();
  std::unique_ptr<ModelApi> api;
  std::unique_ptr<ServerProcess> server;
  std::map<std::string, std::string> env;

  int rounds = 0;

  bool real() const { return GetParam() == Agent::real; }

  static fs::path cli() { return fs::path(CORVANTIS_TESTS_DIR) / "node_modules/.bin/claude"; }

  void SetUp() override {
    if (real() && !fs::exists(cli())) GTEST_SKIP() << "the agent CLI is not installed (bash scripts/test-services)";
    for (const auto& d : {home, project, bin, fakelog, tmux_tmpdir}) fs::create_directories(d);
    project = fs::canonical(project);
    api = std::make_unique<ModelApi>(tmp.path() / "api");
    if (real()) {
      fs::create_symlink(cli(), bin / "claude");
    } else {
      fs::create_symlink(fs::path(CORVANTIS_FAKES) / "fake_claude", bin / "claude");
    }
    env = {{"HOME", home.string()},
           {"PATH", bin.string() + ":" + std::getenv("PATH")},
           {"CORVANTIS_TMUX_SOCKET", private_socket},
           {"TMUX_TMPDIR", tmux_tmpdir.string()},
           {"CORVANTIS_FAKE_CLAUDE_DIR", fakelog.string()},
           {"CORVANTIS_APPROVAL_WAIT", "60"},
           {"ANTHROPIC_BASE_URL", api->base()},
           {"ANTHROPIC_API_KEY", kKey},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"DISABLE_UPDATES", "1"},
           {"DISABLE_INSTALLATION_CHECKS", "1"},
           {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
           {"HTTP_PROXY", api->proxy()},
           {"HTTPS_PROXY", api->proxy()},
           {"http_proxy", api->proxy()},
           {"https_proxy", api->proxy()},
           {"NO_PROXY", "127.0.0.1,localhost"},
           {"no_proxy", "127.0.0.1,localhost"}};
    prepare_home();
    ServerProcess::Options o;
    o.home = home;
    o.env = env;
    server = std::make_unique<ServerProcess>(o);
    // Agents started by hand reach the server through their MCP process.
    env["CORVANTIS_PORT"] = std::to_string(server->port());
    connect_agent();
  }

  void TearDown() override {
    server.reset();
    testing_support::run({"tmux", "-S", private_socket, "kill-server"});
    testing_support::run({"tmux", "kill-server"}, env);
    if (api) {
      EXPECT_EQ(api->proxied(), std::vector<json>()) << "something left the machine";
    }
  }

  // The home folder of a person who has used the CLI: onboarded, the key
  // approved, the project trusted.
  void prepare_home() {
    json trusted = {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}};
    json config = {
        {"hasCompletedOnboarding", true},
        {"theme", "dark"},
        {"customApiKeyResponses", {{"approved", {kKey.substr(kKey.size() - 20)}}, {"rejected", json::array()}}},
        {"projects", {{project.string(), trusted}, {home.string() + "/.corvantis", trusted}}}};
    write_text(home / ".claude.json", config.dump(2));
    // Tool calls are asked about, not judged by the agent on its own (nor
    // does it offer to start doing so, which would stop the session on a
    // dialog).
    json settings = {{"permissions", {{"defaultMode", "manual"}, {"disableAutoMode", "disable"}}}};
    write_text(home / ".claude/settings.json", settings.dump(2));
  }

  // Onboarding connects the real command line: the MCP registration through
  // `claude mcp add` and the permission hook in its settings.
  void connect_agent() {
    if (!real()) {
      // The fake agent cannot be registered through its command line: it
      // gets the hook written as onboarding writes it.
      auto settings = json::parse(read_text(home / ".claude/settings.json"));
      settings.update(testing_support::settings_with_hook(server->port()));
      write_text(home / ".claude/settings.json", settings.dump(2));
      return;
    }
    auto r = post("/api/setup/claude");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto settings = json::parse(read_text(home / ".claude/settings.json"));
    EXPECT_EQ(settings["permissions"]["defaultMode"], "manual");
    auto list = testing_support::run(
        {"bash", "-c", "cd \"$1\" && \"$2\" mcp list", "-", project.string(), (bin / "claude").string()}, env);
    EXPECT_NE(list.out.find("corvantis"), std::string::npos) << list.out << list.err;
    EXPECT_NE(list.out.find("Connected"), std::string::npos) << list.out << list.err;
  }

  outside::Response post(const std::string& path, const json& body) {
    return testing_support::send_json("POST", server->base() + path, body);
  }
  outside::Response post(const std::string& path) { return testing_support::request("POST", server->base() + path); }
  json get_json(const std::string& path) {
    auto r = testing_support::get(server->base() + path);
    EXPECT_EQ(r.status, 200u) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::vector<Session> registered() {
    std::vector<Session> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / ".claude/sessions", ec)) {
      if (e.path().extension() != ".json") continue;
      auto j = json::parse(read_text(e.path()), nullptr, false);
      if (j.is_discarded() || !j.contains("pid")) continue;
      out.push_back({j["pid"].get<int>(), str(j, "sessionId"), j});
    }
    return out;
  }
  // The running session of that name, once it has registered.
  Session await_named(const std::string& name) {
    Session found;
    EXPECT_TRUE(eventually([&] {
      for (auto& s : registered())
        if (str(s.entry, "name") == name && running(s.pid)) return found = s, true;
      return false;
    })) << "no session named "
        << name;
    return found;
  }
  // The session's registry entry; empty while the agent rewrites it.
  json entry_of(const Session& s) {
    auto j = json::parse(read_text(home / ".claude/sessions" / (std::to_string(s.pid) + ".json")), nullptr, false);
    return j.is_object() ? j : json::object();
  }

  // Starts the agent in the operator's own tmux server (the default socket
  // under TMUX_TMPDIR), the way a person starts it by hand.
  void start_in_operator_tmux(const std::string& name) {
    auto r = testing_support::run({"tmux", "new-session", "-d", "-s", "op", "-x", "200", "-y", "50", "-c",
                                   project.string(), (bin / "claude").string(), "--name", name},
                                  env);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string operator_socket() const {
    return (tmux_tmpdir / ("tmux-" + std::to_string(::getuid())) / "default").string();
  }

  // Launches through the API; the session it started.
  Session launch(json body) {
    body["cwd"] = project.string();
    auto r = post("/api/local/new", body);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto reply = json::parse(r.body, nullptr, false);
    const auto name = body.contains("name") ? str(body, "name") : str(reply, "name");
    return await_named(name);
  }

  // The model has been asked `turns` times in all and the session is idle
  // again (the fake agent asks no model: idle is enough).
  // and the session has written that many replies of the model to its
  // transcript.
  void await_idle(const Session& s, std::size_t turns = 1) {
    EXPECT_TRUE(eventually([&] {
      const auto entry = entry_of(s);
      if (str(entry, "status") != "idle") return false;
      if (!real()) return true;
      const auto all = api->turns();
      return all.size() >= turns &&
             entry.value("statusUpdatedAt", std::int64_t(0)) > all.back()["at"].get<std::int64_t>() &&
             replies_in_transcript(s) >= turns;
    })) << entry_of(s).dump();
  }

  std::size_t replies_in_transcript(const Session& s) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(home / ".claude/projects", ec)) {
      std::istringstream in(read_text(dir.path() / (s.id + ".jsonl")));
      for (std::string line; std::getline(in, line);)
        if (line.find("\"type\":\"assistant\"") != std::string::npos) ++n;
    }
    return n;
  }

  void send(const Session& s, const std::string& text) {
    auto r = post("/api/local/" + s.id + "/send", {{"text", text}});
    ASSERT_EQ(r.status, 200u) << r.body;
  }

  // Makes the session ask for these tool calls, one after the other.
  void ask_tools(const Session& s, const json& calls) {
    if (real()) {
      api->reply({{"tools", calls}});
      send(s, "Please run the commands, round " + std::to_string(++rounds) + ".");
    } else {
      send(s, "tool:" + calls.dump());
    }
  }

  json approvals() { return get_json("/api/local/approvals"); }
  json await_prompts(std::size_t n) {
    json list;
    EXPECT_TRUE(eventually([&] { return (list = approvals()).size() == n; })) << list.dump();
    return list;
  }

  // How the fake agent says each prompt was answered.
  std::vector<json> fake_decisions(const Session& s) {
    return json_lines(fakelog / (std::to_string(s.pid) + ".decisions"));
  }

  // The pane of a session on a tmux server, found by its terminal.
  std::string pane_in(const std::string& socket, const Session& s) {
    const auto tty = testing_support::run({"ps", "-p", std::to_string(s.pid), "-o", "tty="}).out;
    auto panes = testing_support::run({"tmux", "-S", socket, "list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"}).out;
    std::istringstream in(panes);
    for (std::string dev, pane; in >> dev >> pane;)
      if (dev == "/dev/" + tty.substr(0, tty.find_last_not_of(" \n") + 1)) return pane;
    ADD_FAILURE() << "no pane for " << s.pid;
    return "";
  }
  void press_enter_in(const std::string& socket, const Session& s) {
    testing_support::run({"tmux", "-S", socket, "send-keys", "-t", pane_in(socket, s), "Enter"});
  }
  std::string screen_in(const std::string& socket, const Session& s) {
    return testing_support::run({"tmux", "-S", socket, "capture-pane", "-p", "-J", "-t", pane_in(socket, s)}).out;
  }

  // Makes the session ask which colour, of three options with the second
  // one "Green": the model asks the real CLI; the fake draws a captured
  // screen of that question. Waits until the server lists it.
  void ask_colour(const Session& s) {
    if (real()) {
      api->reply({{"tool", "AskUserQuestion"},
                  {"input",
                   {{"questions",
                     {{{"question", "Which colour?"},
                       {"header", "Colour"},
                       {"multiSelect", false},
                       {"options",
                        {{{"label", "Red"}, {"description", "warm"}},
                         {{"label", "Green"}, {"description", "calm"}},
                         {{"label", "Blue"}, {"description", "cool"}}}}}}}}}});
      send(s, "Ask me about the colour, round " + std::to_string(++rounds) + ".");
    } else {
      send(s, "ask:colour-80x24");
    }
    json asks;
    ASSERT_TRUE(eventually([&] {
      asks = get_json("/api/local/asks");
      return asks.is_array() && asks.size() == 1 && asks[0]["ask"].is_object();
    })) << asks.dump();
    EXPECT_EQ(asks[0]["id"], s.id);
  }
  // The option the session was told was picked: the model hears it from
  // the real CLI; the fake writes it to its transcript.
  bool picked(const Session& s, const std::string& label, std::size_t before) {
    if (real()) {
      const auto turns = api->turns();
      return turns.size() > before && last_user_text(turns.back()).find("\"=\"" + label + "\"") != std::string::npos;
    }
    for (const auto& dir : fs::directory_iterator(home / ".claude/projects"))
      for (const auto& line : json_lines(dir.path() / (s.id + ".jsonl")))
        if (line.contains("toolUseResult") &&
            line["toolUseResult"]["answers"].dump().find("\"" + label + "\"") != std::string::npos)
          return true;
    return false;
  }

  std::string active_pane_pid(const std::string& socket) {
    return testing_support::run({"tmux", "-S", socket, "display-message", "-p", "#{pane_pid}"}).out;
  }
};

TEST_P(AgentCli, SessionsInBothTmuxServersAreLiveAndReached) {
  auto launched = launch({{"model", "opus"}, {"prompt", "Say hello."}, {"name", "builder"}, {"spawned", true}});
  start_in_operator_tmux("by-hand");
  auto by_hand = await_named("by-hand");
  ASSERT_GT(launched.pid, 0);
  ASSERT_GT(by_hand.pid, 0);
  if (real()) await_idle(launched);

  // Both are live, with their names, in the listing and through the routes.
  EXPECT_TRUE(eventually([&] {
    auto agents = get_json("/api/bus/agents");
    std::set<std::string> names;
    for (const auto& a : agents) names.insert(str(a, "name"));
    return names.contains("builder") && names.contains("by-hand");
  }));
  if (real()) {
    // The model and the activity come from the transcript the CLI wrote.
    ::setenv("HOME", home.c_str(), 1);
    json mine;
    EXPECT_TRUE(eventually([&] {
      for (const auto& s : registry::to_json(registry::sessions()))
        if (s["id"] == launched.id) mine = s;
      return mine.is_object() && mine["model"].is_string();
    })) << mine.dump();
    ASSERT_TRUE(mine.is_object());
    EXPECT_EQ(mine["status"], "idle");
    EXPECT_EQ(mine["last_task"], "Say hello.");
    ASSERT_FALSE(api->turns().empty());
    EXPECT_NE(last_user_text(api->turns().front()).find("Say hello."), std::string::npos);
  }

  // A text sent through the API reaches the session as the user's turn.
  const auto before = api->turns().size();
  send(by_hand, "Check the build, please.");
  if (real()) {
    ASSERT_TRUE(eventually([&] { return api->turns().size() > before; }));
    EXPECT_NE(last_user_text(api->turns().back()).find("Check the build, please."), std::string::npos)
        << last_user_text(api->turns().back());
  } else {
    EXPECT_TRUE(eventually([&] {
      return read_text(fakelog / (std::to_string(by_hand.pid) + ".socket")).find("Check the build") !=
             std::string::npos;
    }));
  }

  // Both transcripts exist now; their sessions read as live.
  for (const auto* s : {&launched, &by_hand}) {
    json events;
    EXPECT_TRUE(eventually([&] {
      auto r = testing_support::get(server->base() + "/api/local/" + s->id + "/events");
      return r.status == 200 && (events = json::parse(r.body))["live"] == true;
    })) << s->id
        << " " << events.dump();
  }

  // Focus reaches the pane in whichever server holds it.
  ASSERT_EQ(post("/api/local/" + by_hand.id + "/focus").status, 200u);
  EXPECT_EQ(active_pane_pid(operator_socket()), std::to_string(by_hand.pid) + "\n");
  ASSERT_EQ(post("/api/local/" + launched.id + "/focus").status, 200u);

  // Closing ends the process and its registry entry, in both servers.
  for (const auto* s : {&by_hand, &launched}) {
    auto r = post("/api/local/" + s->id + "/close");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"how", "tab"}, {"ok", true}}));
    EXPECT_TRUE(eventually([&] { return !running(s->pid); }));
    EXPECT_TRUE(
        eventually([&] { return !fs::exists(home / ".claude/sessions" / (std::to_string(s->pid) + ".json")); }));
    EXPECT_EQ(post("/api/local/" + s->id + "/focus").status, 404u);
  }
}

TEST_P(AgentCli, HeldPromptsAllowedDeniedAndAnsweredInTheTerminal) {
  const testing_support::Authenticator key;
  testing_support::register_key(*server, key);
  auto s = launch({{"model", "sonnet"}, {"prompt", "Wait for instructions."}, {"name", "worker"}, {"spawned", true}});
  if (real()) await_idle(s);
  const auto made = project / "made.txt";

  // Allowed with the passkey: the tool runs.
  ask_tools(s,
            json::array({{{"tool", "Bash"},
                          {"input", {{"command", "echo made > " + made.string()}, {"description", "Make a file"}}}}}));
  auto list = await_prompts(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "worker");
  EXPECT_EQ(list[0]["session"], s.id);
  EXPECT_EQ(list[0]["tool"], "Bash");
  auto r =
      testing_support::decide(*server, list[0]["id"], testing_support::allow_with(*server, key, list[0]["challenge"]));
  ASSERT_EQ(r.status, 200u) << r.body;
  if (real()) {
    EXPECT_TRUE(eventually([&] { return fs::exists(made); }));
    await_idle(s, 3);  // the first message, the request, the tool's result
  } else {
    EXPECT_TRUE(eventually([&] { return fake_decisions(s).size() == 1; }));
    EXPECT_EQ(fake_decisions(s)[0]["outcome"], "hook-allow");
  }

  // Denied: the model is told.
  const auto before = api->turns().size();
  ask_tools(s, json::array({{{"tool", "Bash"},
                             {"input", {{"command", "rm -rf /tmp/nothing-here"}, {"description", "Remove"}}}}}));
  list = await_prompts(1);
  ASSERT_EQ(list.size(), 1u);
  r = testing_support::decide(*server, list[0]["id"], {{"allow", false}});
  ASSERT_EQ(r.status, 200u) << r.body;
  if (real()) {
    ASSERT_TRUE(eventually([&] {
      for (auto i = before; i < api->turns().size(); ++i)
        if (last_user_text(api->turns()[i]).find("Denied from Corvantis") != std::string::npos) return true;
      return false;
    }));
    await_idle(s, 5);
  } else {
    EXPECT_TRUE(eventually([&] { return fake_decisions(s).size() == 2; }));
    EXPECT_EQ(fake_decisions(s)[1]["outcome"], "hook-deny");
  }

  // Two calls in one reply, the first answered Yes in the terminal: only
  // the first leaves the list, and a late decision on it finds it gone.
  const auto one = project / "one.txt", two = project / "two.txt";
  ask_tools(s, json::array(
                   {{{"tool", "Bash"}, {"input", {{"command", "echo 1 > " + one.string()}, {"description", "One"}}}},
                    {{"tool", "Bash"}, {"input", {{"command", "echo 2 > " + two.string()}, {"description", "Two"}}}}}));
  list = await_prompts(1);
  ASSERT_EQ(list.size(), 1u);
  const auto first = list[0]["id"].get<std::string>();
  EXPECT_EQ(list[0]["input"]["description"], "One");
  // Yes in the terminal. The agent ignores keys for a moment after it draws
  // the dialog, so a key that changed nothing is pressed again, as a person
  // would.
  const auto asked_at = entry_of(s).value("statusUpdatedAt", std::int64_t(0));
  for (int tries = 0; tries < 10; ++tries) {
    press_enter_in(private_socket, s);
    if (eventually([&] { return entry_of(s).value("statusUpdatedAt", std::int64_t(0)) != asked_at; },
                   std::chrono::seconds(2)))
      break;
  }
  json second;
  ASSERT_TRUE(eventually([&] {
    auto now = approvals();
    return now.size() == 1 && now[0]["id"] != first && (second = now[0], true);
  })) << approvals().dump();
  EXPECT_EQ(second["input"]["description"], "Two");
  r = testing_support::decide(*server, first, {{"allow", false}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "that prompt is gone (answered in the terminal or timed out)");
  r = testing_support::decide(*server, second["id"], testing_support::allow_with(*server, key, second["challenge"]));
  ASSERT_EQ(r.status, 200u) << r.body;
  if (real()) {
    EXPECT_TRUE(eventually([&] { return fs::exists(one) && fs::exists(two); }));
  } else {
    EXPECT_TRUE(eventually([&] { return fake_decisions(s).size() == 4; }));
    EXPECT_EQ(fake_decisions(s)[2]["outcome"], "terminal-yes");
    EXPECT_EQ(fake_decisions(s)[3]["outcome"], "hook-allow");
  }
  EXPECT_EQ(approvals(), json::array());
}

// An agent killed while its prompt is held leaves its registry entry
// behind: the prompt leaves the list, a decision on it finds it gone, and
// the hook it left running is answered at once rather than at the end of
// its wait.
TEST_P(AgentCli, PromptsOfAKilledSessionAreGone) {
  // Killed in its tmux pane, the real agent's process was seen to stay
  // unreaped past the test's wait, so its pid still names a process.
  if (real()) GTEST_SKIP() << "the killed agent CLI stays unreaped in this harness";
  auto ask = [&](const Session& s) {
    if (real()) await_idle(s);
    // A command that writes: one the agent deems harmless it may run unasked.
    const auto never = (project / ("never-" + std::to_string(s.pid))).string();
    ask_tools(
        s, json::array({{{"tool", "Bash"}, {"input", {{"command", "touch " + never}, {"description", "Nothing"}}}}}));
  };
  // The agent's hook commands that wait on the server.
  auto kill_agent = [&](const Session& s) {
    std::vector<int> hooks;
    for (auto pid : descendants(s.pid)) {
      const auto argv = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
      if (argv.find("/api/hook/permission") != std::string::npos) hooks.push_back(pid);
    }
    EXPECT_FALSE(hooks.empty());
    ::kill(s.pid, SIGKILL);
    // Reaped, not only dead: until then its pid still names it.
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(s.pid)); }));
    EXPECT_TRUE(fs::exists(home / ".claude/sessions" / (std::to_string(s.pid) + ".json")));
    return hooks;
  };
  auto first = launch({{"model", "sonnet"}, {"prompt", "Wait."}, {"name", "first"}, {"spawned", true}});
  ask(first);
  await_prompts(1);
  auto second = launch({{"model", "sonnet"}, {"prompt", "Wait."}, {"name", "second"}, {"spawned", true}});
  ask(second);
  auto list = await_prompts(2);
  std::map<std::string, std::string> id_of;
  for (const auto& p : list) id_of[p["name"].get<std::string>()] = p["id"].get<std::string>();

  // The next listing drops the dead session's prompt and keeps the other.
  auto hooks = kill_agent(first);
  ASSERT_TRUE(eventually([&] { return (list = approvals()).size() == 1; })) << list.dump();
  EXPECT_EQ(list[0]["name"], "second");

  // A decision with no listing in between finds the prompt gone.
  auto more = kill_agent(second);
  hooks.insert(hooks.end(), more.begin(), more.end());
  for (const auto* name : {"first", "second"}) {
    auto r = testing_support::decide(*server, id_of[name], {{"allow", false}});
    EXPECT_EQ(r.status, 404u) << name;
    EXPECT_EQ(r.body, "that prompt is gone (answered in the terminal or timed out)") << name;
  }
  EXPECT_EQ(approvals(), json::array());
  // Their hooks end well before their wait of 60 seconds would.
  for (auto pid : hooks) EXPECT_TRUE(eventually([&] { return !running(pid); })) << pid;
}

TEST_P(AgentCli, AnswerPicksTheOptionInThePane) {
  auto s = launch({{"model", "opus"}, {"prompt", "Ask me."}, {"name", "asker"}, {"spawned", true}});
  if (real()) await_idle(s);
  const auto before = real() ? api->turns().size() : 0;
  ask_colour(s);
  // Ten answers at once: one presses the keys, the others are refused, and
  // press nothing that would land in the input box.
  std::vector<outside::Response> replies(10);
  std::vector<std::thread> answers;
  std::atomic<std::chrono::steady_clock::time_point> answered{};
  for (auto& reply : replies)
    answers.emplace_back([&, at = &reply] {
      *at = post("/api/local/" + s.id + "/answer", {{"index", 1}});
      if (at->status == 200u) answered = std::chrono::steady_clock::now();
    });
  for (auto& t : answers) t.join();
  std::multiset<unsigned> statuses;
  for (const auto& reply : replies) statuses.insert(reply.status);
  const std::multiset<unsigned> once = {200, 409, 409, 409, 409, 409, 409, 409, 409, 409};
  EXPECT_EQ(statuses, once);
  // How long the agent takes to write the answer where the server reads it.
  ASSERT_TRUE(eventually([&] { return get_json("/api/local/asks").empty(); }));
  const auto written =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered.load()).count();
  RecordProperty("answer_written_ms", std::to_string(written));
  std::printf("the agent wrote its answer %lld ms after the press\n", static_cast<long long>(written));
  ASSERT_TRUE(eventually([&] { return picked(s, "Green", before); }));
  if (real()) {
    await_idle(s, before + 2);
    EXPECT_EQ(api->turns().size(), before + 2);
  }
}

// The operator's own use of the session comes first: with text in its
// input box, or its pane scrolled back, an answer presses nothing and says
// why; once they are done, the same answer picks, and the text they had
// typed never reaches the model.
TEST_P(AgentCli, AnAnswerLeavesTheOperatorsDraftAlone) {
  auto s = launch({{"model", "opus"}, {"prompt", "Wait."}, {"name", "drafter"}, {"spawned", true}});
  if (real()) await_idle(s);
  const auto before = real() ? api->turns().size() : 0;
  const auto pane = pane_in(private_socket, s);
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", private_socket});
    return testing_support::run(args).status;
  };
  // Typed while the agent works on, before it asks.
  if (real()) {
    ASSERT_EQ(tmux({"send-keys", "-t", pane, "-l", "my unsent draft"}), 0);
    ASSERT_TRUE(eventually([&] { return screen_in(private_socket, s).find("my unsent draft") != std::string::npos; }));
  } else {
    send(s, "draft:my unsent draft");
  }
  // The fake draws the screen captured with a draft, of another question.
  if (real()) {
    ask_colour(s);
  } else {
    send(s, "ask:rollout-200x50");
  }
  ASSERT_TRUE(eventually([&] {
    return screen_in(private_socket, s).find("Send or clear your message") != std::string::npos &&
           get_json("/api/local/asks").size() == 1;
  })) << screen_in(private_socket, s);
  auto r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "the session's input box holds text") << screen_in(private_socket, s);

  if (real()) {
    ASSERT_EQ(tmux({"send-keys", "-t", pane, "-N", "15", "BSpace"}), 0);
  } else {
    send(s, "draft:");
  }
  ASSERT_TRUE(eventually([&] { return screen_in(private_socket, s).find("\u276f 1. ") != std::string::npos; }))
      << screen_in(private_socket, s);
  ASSERT_EQ(tmux({"copy-mode", "-t", pane}), 0);
  r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "the session's pane is scrolled back");
  ASSERT_EQ(tmux({"copy-mode", "-q", "-t", pane}), 0);

  r = post("/api/local/" + s.id + "/answer", {{"index", 1}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(eventually([&] { return picked(s, real() ? "Green" : "Canary release", before); }));
  if (real()) {
    await_idle(s, before + 2);
    for (const auto& turn : api->turns()) EXPECT_EQ(turn.dump().find("my unsent draft"), std::string::npos);
  }
}

TEST_P(AgentCli, AnMcpToolCallReachesTheBoard) {
  if (!real()) GTEST_SKIP() << "the fake agent calls no tools";
  const testing_support::Authenticator key;
  testing_support::register_key(*server, key);
  api->reply({{"tool", "mcp__corvantis__add_task"}, {"input", {{"text", "Ship the release notes"}}}});
  auto s = launch({{"model", "opus"}, {"prompt", "Put it on the board."}, {"name", "planner"}, {"spawned", true}});
  // Tools of an MCP server are asked about like any other.
  auto list = await_prompts(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tool"], "mcp__corvantis__add_task");
  auto r =
      testing_support::decide(*server, list[0]["id"], testing_support::allow_with(*server, key, list[0]["challenge"]));
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(eventually([&] {
    return get_json("/api/todos").dump().find("Ship the release notes") != std::string::npos;
  })) << get_json("/api/todos").dump();
  await_idle(s, 2);
}

TEST_P(AgentCli, OneShotPromptFlagsAreAccepted) {
  if (!real()) GTEST_SKIP() << "about the real command line only";
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  fs::create_directories(home / ".corvantis");
  api->reply({{"text", "Tidy login page"}});
  auto text = testing_support::run_task(oneshot::haiku_text("Name this session in three words."));
  ASSERT_TRUE(text.has_value()) << text.error();
  // The prompt went to the small model, and its answer came back as text.
  std::vector<json> asked;
  for (auto& r : json_lines(tmp.path() / "api/requests.jsonl"))
    if (r.contains("body") && str(r["body"], "model").find("haiku") != std::string::npos) asked.push_back(r["body"]);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(last_user_text(asked[0]).find("Name this session in three words."), std::string::npos);
  const bool main_turn = asked[0].contains("tools") && !asked[0]["tools"].empty();
  EXPECT_EQ(*text, main_turn ? "Tidy login page\n" : "Test session\n");
}

TEST_P(AgentCli, LaunchFromAPresetAndResume) {
  auto s = launch({{"model", "haiku"},
                   {"effort", "high"},
                   {"prompt", "Start the review."},
                   {"preset", "qa"},
                   {"persona", "You review every change for regressions."}});
  ASSERT_GT(s.pid, 0);
  EXPECT_TRUE(str(s.entry, "name").starts_with("qa-")) << s.entry.dump();
  const auto cmdline = read_text("/proc/" + std::to_string(s.pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--effort\0high", 13)), std::string::npos);
  if (real()) {
    await_idle(s);
    ASSERT_FALSE(api->turns().empty());
    const auto first = api->turns().front();
    EXPECT_NE(last_user_text(first).find("Start the review."), std::string::npos);
    // The persona travels as part of the system prompt.
    EXPECT_NE(first["system"].dump().find("You review every change for regressions."), std::string::npos);
  }

  ASSERT_EQ(post("/api/local/" + s.id + "/close").status, 200u);
  ASSERT_TRUE(eventually([&] { return !running(s.pid); }));
  auto r = post("/api/local/" + s.id + "/resume");
  ASSERT_EQ(r.status, 200u) << r.body;
  Session resumed;
  ASSERT_TRUE(eventually([&] {
    for (auto& x : registered())
      if (x.id == s.id && x.pid != s.pid && running(x.pid)) return resumed = x, true;
    return false;
  }));
  EXPECT_EQ(get_json("/api/local/" + s.id + "/events")["live"], true);
}

// Three sessions launched in one folder at the same moment: each spawn
// record ends up with the session its own launch started.
TEST_P(AgentCli, LaunchesInOneFolderAtOnceKeepTheirOwnRecords) {
  std::vector<std::thread> launches;
  std::vector<unsigned> statuses(3);
  for (int i = 0; i < 3; ++i)
    launches.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] = post("/api/local/new", {{"cwd", project.string()},
                                                                      {"model", "opus"},
                                                                      {"prompt", "Say hello."},
                                                                      {"spawned", true},
                                                                      {"name", "crew" + std::to_string(i)}})
                                                  .status;
    });
  for (auto& t : launches) t.join();
  ASSERT_EQ(statuses, (std::vector<unsigned>{200, 200, 200}));
  std::vector<Session> crew;
  for (int i = 0; i < 3; ++i) crew.push_back(await_named("crew" + std::to_string(i)));
  // A record is claimed when a listing first sees its session.
  json spawned;
  EXPECT_TRUE(eventually([&] {
    get_json("/api/bus/agents");
    spawned = json::parse(read_text(home / ".corvantis/spawned.json"), nullptr, false);
    if (!spawned.is_object()) return false;
    for (const auto& s : crew)
      if (!spawned.contains(str(s.entry, "name")) || !spawned[str(s.entry, "name")]["sid"].is_string()) return false;
    return true;
  })) << spawned.dump();
  for (const auto& s : crew) {
    SCOPED_TRACE(str(s.entry, "name"));
    EXPECT_EQ(spawned[str(s.entry, "name")]["sid"], s.id);
    EXPECT_EQ(spawned[str(s.entry, "name")]["pid"], s.pid);
  }
}

// A session in a terminal that no tmux server holds: it is listed and
// reached like any other, but its tab cannot be found.
TEST_P(AgentCli, ASessionOutsideTmuxHasNoTabToFind) {
  // A terminal of its own: a pseudo-terminal that a small program holds
  // open, as a terminal emulator would.
  const std::string hold = R"py(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.chdir(sys.argv[1])
    os.execv(sys.argv[2], sys.argv[2:])
while True:
    try:
        if not os.read(fd, 65536):
            break
    except OSError:
        break
)py";
  auto r = testing_support::run(
      {"bash", "-c", "setsid python3 -c \"$1\" \"$2\" \"$3\" --name loose </dev/null >/dev/null 2>&1 &", "-", hold,
       project.string(), (bin / "claude").string()},
      env);
  ASSERT_EQ(r.status, 0);
  auto s = await_named("loose");
  ASSERT_GT(s.pid, 0);
  EXPECT_TRUE(eventually([&] {
    for (const auto& a : get_json("/api/bus/agents"))
      if (str(a, "name") == "loose") return true;
    return false;
  }));
  auto focus = post("/api/local/" + s.id + "/focus");
  EXPECT_EQ(focus.status, 404u);
  EXPECT_EQ(focus.body, "terminal tab not found");
  // Closing still stops the session; there is just no tab to close.
  auto closed = post("/api/local/" + s.id + "/close");
  ASSERT_EQ(closed.status, 200u) << closed.body;
  EXPECT_TRUE(eventually([&] { return !running(s.pid); }));
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentCli, ::testing::Values(Agent::real, Agent::fake),
                         [](const auto& info) { return info.param == Agent::real ? "RealCli" : "FakeAgent"; });

}  // namespace
