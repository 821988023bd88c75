// Messages from the phone through the real executable: the orchestrator
// session (the fake agent in the private tmux server) is started once, gets
// what was queued for it, questions of agents are announced and answered by a
// swipe-reply in the session's terminal, finished agents are announced.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/util.hpp"
#include "services/whatsapp.hpp"
#include "sessions/inject.hpp"
#include "sessions/launch.hpp"
#include "support/eventually.hpp"
#include "support/fake_agents.hpp"
#include "support/fake_bridge.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::write_text;

class Routing : public testing_support::FakeAgents {
 protected:
  testing_support::FakeBridge bridge{tmp.path() / "bridge"};
  fs::path fakes = tmp.path() / "fakes";
  std::map<std::string, std::string> more_env;

  void SetUp() override {
    for (const auto& d : {fakes, bin}) fs::create_directories(d);
    json s = {{"active", "w"}, {"workspaces", {{{"id", "w"}, {"name", "Work"}, {"hue", 10}}}}, {"whatsapp", true}};
    write_text(home / ".corvantis/state.json", s.dump());
    // pgrep finds nothing, slowly: a second start attempt made meanwhile
    // would pass the throttle unless the attempts run one at a time. The
    // first attempt must still be under way when a test's first message
    // arrives, also on a loaded machine.
    fs::create_symlink(fs::path(CORVANTIS_FAKES) / "fake", bin / "pgrep");
    write_text(fakes / "pgrep.sh", "sleep 5\n");
    write_text(fakes / "pgrep.rc", "1");
    auto env = bridge.env();
    env.merge(std::map<std::string, std::string>{{"CORVANTIS_WA_KEEP_ORCHESTRATOR", "1"},
                                                 {"CORVANTIS_FAKE_DIR", fakes.string()},
                                                 {"CORVANTIS_WA_CHECK_MS", "100"},
                                                 {"CORVANTIS_WA_RESTART_MS", "100"},
                                                 {"CORVANTIS_WA_TICK_MS", "200"}});
    env.merge(more_env);
    start(env);
  }

  void emit(const json& event) { bridge.emit(event); }
  std::vector<json> commands() { return bridge.commands(); }
  // The send command whose text is exactly `text`, once it was sent.
  json sent(const std::string& text) {
    json found;
    eventually([&] {
      for (const auto& c : commands())
        if (c["text"] == text) found = c;
      return !found.is_null();
    });
    return found;
  }
  json status() { return json::parse(testing_support::get(server->base() + "/api/wa").body); }
  std::vector<testing_support::FakeSession> named(const std::string& name) {
    std::vector<testing_support::FakeSession> out;
    for (auto& s : sessions())
      if (s.name == name) out.push_back(s);
    return out;
  }
  std::string socket_text(const testing_support::FakeSession& s) { return socket_log(s); }
  outside::Response post(const std::string& path, const json& body) {
    return testing_support::send_json("POST", server->base() + path, body);
  }
  std::string pane_of(const testing_support::FakeSession& s) {
    std::istringstream in(
        testing_support::run({"tmux", "-S", socket, "list-panes", "-a", "-F", "#{pane_pid} #{pane_id}"}).out);
    for (std::string pid, id; in >> pid >> id;)
      if (pid == std::to_string(s.pid)) return id;
    return "";
  }
  std::string screen_of(const testing_support::FakeSession& s) {
    return testing_support::run({"tmux", "-S", socket, "capture-pane", "-p", "-J", "-t", pane_of(s)}).out;
  }
  // Opens the bridge and waits for the ticker's orchestrator.
  testing_support::FakeSession open_with_orchestrator() {
    EXPECT_TRUE(eventually([&] { return status()["state"] == "starting"; }));
    emit({{"ev", "status"}, {"state", "open"}, {"me", "4915112345678@s.whatsapp.net"}});
    EXPECT_TRUE(eventually([&] { return status()["state"] == "open"; }));
    EXPECT_TRUE(eventually([&] { return named("orchestrator").size() == 1; })) << status() << server->err();
    return named("orchestrator").at(0);
  }
  // A worker session with a question announced to the phone; gives the
  // session and the announcement's WhatsApp id.
  std::pair<testing_support::FakeSession, std::string> asking_worker() {
    auto r =
        post("/api/local/new",
             {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "work"}, {"spawned", true}, {"name", "worker"}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(eventually([&] { return named("worker").size() == 1; }));
    auto w = named("worker").at(0);
    // It draws the question's dialog as the agent CLI draws it.
    EXPECT_EQ(post("/api/local/" + w.id + "/send", {{"text", "ask:database-80x24"}}).status, 200u);
    auto needs = sent(
        "[worker] Needs you:\nWhich database should the service use?\n1. Postgres\n2. SQLite\n\nSwipe-reply with a "
        "number, or with text to tell the agent something.");
    EXPECT_FALSE(needs.is_null()) << json(commands());
    if (needs.is_null()) return {w, ""};
    return {w, "W" + std::to_string(needs["req"].get<int>())};
  }
  // Whether `texts` are all in `log`, in this order.
  static bool in_order(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& t : texts) {
      const auto found = log.find(t, at);
      if (found == std::string::npos) return false;
      at = found + t.size();
    }
    return true;
  }
};

TEST_F(Routing, OrchestratorQuestionsAndReplies) {
  // The bridge opens and a message arrives while the ticker's first start
  // attempt is still under way.
  ASSERT_TRUE(eventually([&] { return status()["state"] == "starting"; }));
  emit({{"ev", "status"}, {"state", "open"}, {"me", "4915112345678@s.whatsapp.net"}});
  ASSERT_TRUE(eventually([&] { return status()["state"] == "open"; }));
  emit({{"ev", "in"}, {"id", "I1"}, {"text", "  hello  "}});

  auto queued = sent("[corvantis] The orchestrator is starting; your message is queued.");
  ASSERT_FALSE(queued.is_null());
  EXPECT_EQ(queued["quoted"], nullptr);
  ASSERT_TRUE(eventually([&] { return named("orchestrator").size() == 1; }));
  // What was queued reaches it once it is listed.
  auto o = named("orchestrator")[0];
  ASSERT_TRUE(eventually([&] { return socket_text(o).find("[WhatsApp] hello") != std::string::npos; }))
      << socket_text(o) << status() << server->err();
  EXPECT_EQ(named("orchestrator").size(), 1u);
  EXPECT_EQ(read_text(fakes / "calls/pgrep.0/argv"),
            "-u" + std::string("\0", 1) + std::to_string(::geteuid()) + std::string("\0-f\0", 4) +
                std::string(whatsapp::ORCHESTRATOR_PATTERN) + std::string("\0", 1));
  EXPECT_FALSE(fs::exists(fakes / "calls/pgrep.1"));
  EXPECT_EQ(o.cwd, fs::canonical(home / ".corvantis/orchestrator").string());
  ASSERT_GE(o.argv.size(), 8u);
  EXPECT_EQ(o.argv[0], "--model");
  EXPECT_EQ(o.argv[1], "sonnet");
  EXPECT_EQ(o.argv[4], "--append-system-prompt");
  EXPECT_TRUE(o.argv[5].starts_with("You are the Corvantis orchestrator. Halvo controls")) << o.argv[5];
  // The persona (1,214 bytes) with the launch's memory note after it.
  EXPECT_EQ(o.argv[5].size(), 1214u + 2 + launch::MEMORY_NOTE.size());
  EXPECT_TRUE(o.argv[5].substr(0, 1216).ends_with("Halvo can restart you from Corvantis.\n\n")) << o.argv[5];
  EXPECT_EQ(o.argv[7],
            "You've just started. Read the corvantis board (list_tasks) and recent messages (read_messages) to pick "
            "up any open threads, then wait for WhatsApp messages.");
  EXPECT_TRUE(json::parse(read_text(home / ".corvantis/spawned.json")).contains("orchestrator"));
  auto j = status();
  EXPECT_EQ(j["queued"], 0);
  EXPECT_EQ(j["orchestrator"]["id"], o.id);
  auto in = j["log"][0];
  EXPECT_EQ(in["dir"], "in");
  EXPECT_EQ(in["kind"], "command");
  EXPECT_EQ(in["text"], "hello");
  EXPECT_EQ(in["agent"], "orchestrator");
  EXPECT_EQ(in["wa_id"], "I1");

  // A worker asks a question after the first open tick: it is announced.
  auto r =
      post("/api/local/new",
           {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "work"}, {"spawned", true}, {"name", "worker"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(eventually([&] { return named("worker").size() == 1; }));
  auto w = named("worker")[0];
  // It draws the question's dialog as the agent CLI draws it.
  ASSERT_EQ(post("/api/local/" + w.id + "/send", {{"text", "ask:database-80x24"}}).status, 200u);
  auto needs = sent(
      "[worker] Needs you:\nWhich database should the service use?\n1. Postgres\n2. SQLite\n\nSwipe-reply with a "
      "number, or with text to tell the agent something.");
  ASSERT_FALSE(needs.is_null()) << json(commands());
  const auto needs_id = "W" + std::to_string(needs["req"].get<int>());

  // A number above the options reaches the agent as text; "+2" picks the
  // second option in its terminal.
  emit({{"ev", "in"}, {"id", "I2"}, {"text", "3"}, {"quoted", needs_id}});
  const std::string as_text =
      "[WhatsApp] Halvo replied to your message:\n3\n\nAnswer with the message_me tool if they need to hear back.";
  ASSERT_TRUE(eventually([&] { return socket_text(w).find(inject::wire(w.token, as_text)) != std::string::npos; }))
      << socket_text(w);
  // Where the pick is not certain the phone hears why, and nothing is
  // pressed: text in the session's input box, its pane scrolled back.
  const auto keys = log / (std::to_string(w.pid) + ".keys");
  ASSERT_EQ(post("/api/local/" + w.id + "/send", {{"text", "draft:half-typed plan"}}).status, 200u);
  ASSERT_TRUE(eventually([&] { return screen_of(w).find("Send or clear your message") != std::string::npos; }));
  emit({{"ev", "in"}, {"id", "I3"}, {"text", "2"}, {"quoted", needs_id}});
  auto refused = sent("[corvantis] Couldn't pick for worker: the session's input box holds text");
  ASSERT_FALSE(refused.is_null()) << json(commands());
  EXPECT_EQ(refused["quoted"], "I3");
  ASSERT_EQ(post("/api/local/" + w.id + "/send", {{"text", "draft:"}}).status, 200u);
  ASSERT_TRUE(eventually([&] { return screen_of(w).find("\u276f 1. Postgres") != std::string::npos; }));
  testing_support::run({"tmux", "-S", socket, "copy-mode", "-t", pane_of(w)});
  emit({{"ev", "in"}, {"id", "I4"}, {"text", "2"}, {"quoted", needs_id}});
  ASSERT_FALSE(sent("[corvantis] Couldn't pick for worker: the session's pane is scrolled back").is_null())
      << json(commands());
  testing_support::run({"tmux", "-S", socket, "copy-mode", "-q", "-t", pane_of(w)});
  EXPECT_EQ(read_text(keys), "");
  emit({{"ev", "in"}, {"id", "I5"}, {"text", " +2 "}, {"quoted", needs_id}});
  auto picked = sent("[corvantis] Picked 2 for worker.");
  ASSERT_FALSE(picked.is_null());
  EXPECT_EQ(picked["quoted"], "I5");
  EXPECT_TRUE(eventually([&] { return read_text(keys) == "\x1b[B\n"; })) << read_text(keys);

  // A finished agent is announced under its name; the orchestrator's own
  // "done" (posted first, under its username) is not.
  r = post("/api/bus", {{"from", o.id}, {"kind", "done"}, {"text", "routed"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  r = post("/api/bus", {{"from", w.id}, {"kind", "done"}, {"text", "shipped"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(sent("[worker] Finished: shipped").is_null());
  for (const auto& c : commands()) EXPECT_EQ(c["text"].get<std::string>().find("routed"), std::string::npos) << c;

  // An orchestrator that is listed but whose socket fails: the message
  // waits in the queue, the phone hears so, and it arrives once the socket
  // is back.
  // (Its socket is moved away and back; the fake rewrites its registry
  // entry on every turn, so the entry itself is left alone.)
  ASSERT_TRUE(eventually([&] { return socket_text(o).find("shipped") != std::string::npos; }));
  auto entry = json::parse(read_text(home / ".claude/sessions" / (std::to_string(o.pid) + ".json")));
  const fs::path socket = entry["messagingSocketPath"].get<std::string>();
  const fs::path away = socket.string() + ".away";
  fs::rename(socket, away);
  const std::string notice = "[corvantis] The orchestrator is starting; your message is queued.";
  auto notices = [&] {
    std::size_t n = 0;
    for (const auto& c : commands()) n += c["text"] == notice;
    return n;
  };
  emit({{"ev", "in"}, {"id", "I4"}, {"text", "anyone?"}});
  ASSERT_TRUE(eventually([&] { return notices() == 2; })) << json(commands());
  for (const auto& c : commands())
    EXPECT_FALSE(c["text"].get<std::string>().starts_with("[corvantis] Couldn't reach")) << c;
  ASSERT_TRUE(eventually([&] { return status()["queued"] == 1; })) << status();
  EXPECT_EQ(socket_text(o).find("anyone?"), std::string::npos);
  fs::rename(away, socket);
  ASSERT_TRUE(eventually([&] { return socket_text(o).find("[WhatsApp] anyone?") != std::string::npos; }))
      << socket_text(o) << status();
  EXPECT_TRUE(eventually([&] { return status()["queued"] == 0; }));
  EXPECT_EQ(named("orchestrator").size(), 1u);
}

// A burst of messages, as the bridge writes them when the phone comes back
// with messages waiting and no orchestrator runs: they are logged, queued
// and delivered in the bridge's order. Every other one quotes an id that no
// entry has, which costs it a look through the log before it is routed, so
// a later message would overtake it were each routed on its own.
TEST_F(Routing, ABurstKeepsItsOrder) {
  ASSERT_TRUE(eventually([&] { return status()["state"] == "starting"; }));
  emit({{"ev", "status"}, {"state", "open"}, {"me", "4915112345678@s.whatsapp.net"}});
  ASSERT_TRUE(eventually([&] { return status()["state"] == "open"; }));
  constexpr int kBurst = 8;
  std::string lines;
  for (int i = 0; i < kBurst; ++i) {
    json event = {{"ev", "in"}, {"id", "B" + std::to_string(i)}, {"text", "msg " + std::to_string(i)}};
    if (i % 2 == 0) event["quoted"] = "nowhere";
    lines += (i ? "\n" : "") + event.dump();
  }
  bridge.emit_raw(lines);  // one write: the bridge passes them on back to back

  ASSERT_TRUE(eventually([&] { return named("orchestrator").size() == 1; }))
      << named("orchestrator").size() << " orchestrators\n"
      << status() << server->err();
  const auto o = named("orchestrator")[0];
  const auto last = "[WhatsApp] msg " + std::to_string(kBurst - 1);
  ASSERT_TRUE(eventually([&] { return socket_text(o).find(last) != std::string::npos; }))
      << socket_text(o) << status() << server->err();
  const auto delivered = socket_text(o);
  std::size_t at = 0;
  for (int i = 0; i < kBurst; ++i) {
    const auto found = delivered.find("[WhatsApp] msg " + std::to_string(i) + "\"");
    ASSERT_NE(found, std::string::npos) << i << delivered;
    EXPECT_GE(found, at) << i << delivered;
    at = found;
  }
  std::vector<json> logged;
  for (const auto& e : json::parse(read_text(home / ".corvantis/whatsapp.json")))
    if (e["dir"] == "in") logged.push_back(e);
  ASSERT_EQ(logged.size(), std::size_t{kBurst});
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(logged[i]["text"], "msg " + std::to_string(i));
    EXPECT_EQ(logged[i]["wa_id"], "B" + std::to_string(i));
    if (i > 0) {
      EXPECT_GT(logged[i]["seq"].get<int>(), logged[i - 1]["seq"].get<int>());
    }
  }
}

// A session's messaging socket that reads nothing until told to: its queue
// is full, so a sender cannot even connect. Then it takes every connection,
// one after another, and keeps what arrives in that order.
class StalledSocket {
 public:
  explicit StalledSocket(const fs::path& path) {
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
  }
  ~StalledSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (filler_ >= 0) ::close(filler_);
    if (reader_.joinable()) reader_.join();
  }
  void resume() {
    ::close(std::exchange(filler_, -1));
    reader_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
          std::lock_guard g(mu_);
          got_.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
      }
    });
  }
  std::string received() {
    std::lock_guard g(mu_);
    return got_;
  }

 private:
  sockaddr_un address_{AF_UNIX, {}};
  int fd_ = -1;
  int filler_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
};

// A worker that stops reading its socket holds up only its own messages:
// the orchestrator gets the messages after them at once, in order. The
// worker's own replies, and a pick among them, wait their turn and arrive
// in order once it reads again. (A delivery waits for the socket as long
// as its limit allows, here longer than the test.)
class StalledWorker : public Routing {
 protected:
  StalledWorker() { more_env = {{"CORVANTIS_INJECT_MS", "120000"}}; }
};

TEST_F(StalledWorker, HoldsUpOnlyItsOwnMessages) {
  const auto o = open_with_orchestrator();
  const auto [w, needs_id] = asking_worker();
  ASSERT_FALSE(needs_id.empty());
  // Its socket is moved away and one that reads nothing put in its place.
  auto entry = json::parse(read_text(home / ".claude/sessions" / (std::to_string(w.pid) + ".json")));
  const fs::path path = entry["messagingSocketPath"].get<std::string>();
  fs::rename(path, path.string() + ".away");
  StalledSocket stalled(path);

  // Replies, a pick, a reply, then messages for the orchestrator, all in
  // one write.
  std::string lines;
  auto add = [&](const json& event) { lines += (lines.empty() ? "" : "\n") + event.dump(); };
  std::vector<std::string> to_worker;
  for (int i = 0; i < 3; ++i) {
    const auto text = "reply " + std::to_string(i);
    add({{"ev", "in"}, {"id", "R" + std::to_string(i)}, {"text", text}, {"quoted", needs_id}});
    to_worker.push_back("replied to your message:\\n" + text + "\\n");
  }
  add({{"ev", "in"}, {"id", "P"}, {"text", "2"}, {"quoted", needs_id}});
  add({{"ev", "in"}, {"id", "A"}, {"text", "after the pick"}, {"quoted", needs_id}});
  to_worker.push_back("replied to your message:\\nafter the pick\\n");
  std::vector<std::string> to_orchestrator;
  for (int i = 0; i < 5; ++i) {
    add({{"ev", "in"}, {"id", "O" + std::to_string(i)}, {"text", "for you " + std::to_string(i)}});
    to_orchestrator.push_back("[WhatsApp] for you " + std::to_string(i) + "\"");
  }
  bridge.emit_raw(lines);

  ASSERT_TRUE(eventually([&] { return in_order(socket_text(o), to_orchestrator); })) << socket_text(o);
  // The worker's queue is still at its first reply: the pick waits.
  auto answered = [&](std::string_view prefix) {
    for (const auto& c : commands())
      if (c["text"].get<std::string>().starts_with(prefix)) return true;
    return false;
  };
  EXPECT_FALSE(answered("[corvantis] Picked")) << json(commands());
  EXPECT_FALSE(answered("[corvantis] Couldn't")) << json(commands());
  const auto keys = log / (std::to_string(w.pid) + ".keys");
  EXPECT_EQ(read_text(keys), "");
  EXPECT_EQ(stalled.received(), "");

  stalled.resume();
  ASSERT_TRUE(eventually([&] { return in_order(stalled.received(), to_worker); })) << stalled.received();
  EXPECT_FALSE(sent("[corvantis] Picked 2 for worker.").is_null()) << json(commands());
  EXPECT_TRUE(eventually([&] { return read_text(keys) == "\x1b[B\n"; })) << read_text(keys);
  EXPECT_FALSE(answered("[corvantis] Couldn't")) << json(commands());
}

}  // namespace
