// The WhatsApp bridge through the real executable, with a fake bridge
// (tests/fakes/fake_bridge) started in place of node: the status route in
// every state, the agents' route with its refusals, sends that fail or hang,
// and the log file.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/util.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

// Runs each test against a server process with a temporary home, steered from two sides: the
// settings file on disk and the events a test has the bridge emit. Requests go in over HTTP, and
// results are read back from the status route, from the starts and commands the bridge recorded,
// and from the log file. start() must come first, since status() and me() need the server's
// address; tests that expect a message to go out then call open(). Server and bridge change state
// in their own time, so such changes are awaited with eventually() before values are compared.
class Bridge : public ::testing::Test {
 protected:
  // Declaration order matters: the paths and the bridge are built from tmp, and members are
  // destroyed in reverse, so the server goes first and the directory last.
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path dir = tmp.path() / "bridge";
  testing_support::FakeBridge bridge{dir};
  std::unique_ptr<ServerProcess> server;

  // Also called while the server runs, to switch features without a restart.
  void settings(bool whatsapp, bool agent_chat = true) {
    json s = {{"active", "w"},
              {"workspaces", {{{"id", "w"}, {"name", "Work"}, {"hue", 10}}}},
              {"agent_chat", agent_chat},
              {"whatsapp", whatsapp}};
    // Written under another name and then renamed over state.json, so a running server finds
    // either the old or the new settings, not half a file.
    write_text(home / ".corvantis/state.tmp", s.dump());
    fs::rename(home / ".corvantis/state.tmp", home / ".corvantis/state.json");
  }
  // Settings are written before the process starts, so it comes up with them already in place.
  void start(bool whatsapp, std::map<std::string, std::string> env = {}) {
    settings(whatsapp);
    ServerProcess::Options o;
    o.home = home;
    o.env = bridge.env();
    // merge() keeps keys that are already there, so the bridge's own variables win over these
    // short test intervals. The loop below assigns instead, so a test's env wins over both: a
    // CORVANTIS_WA_SEND_MS of "700" replaces the "2000" here.
    o.env.merge(std::map<std::string, std::string>{{"CORVANTIS_WA_CHECK_MS", "100"},
                                                   {"CORVANTIS_WA_RESTART_MS", "100"},
                                                   {"CORVANTIS_WA_RETRY_MS", "200"},
                                                   {"CORVANTIS_WA_TICK_MS", "200"},
                                                   {"CORVANTIS_WA_SEND_MS", "2000"}});
    for (auto& [k, v] : env) o.env[k] = v;
    server = std::make_unique<ServerProcess>(o);
  }
  void emit(const json& event) { bridge.emit(event); }
  void emit_raw(const std::string& line) { bridge.emit_raw(line); }
  void mode(const std::string& how) { bridge.mode(how); }
  std::vector<json> commands() { return bridge.commands(); }
  std::vector<json> starts() { return bridge.starts(); }
  json status() { return json::parse(testing_support::get(server->base() + "/api/wa").body); }
  // Fetches the status anew on each call, which is what lets eventually() poll it.
  bool state_is(const std::string& s) { return status()["state"] == s; }
  // Waits for "starting" before emitting, so the event goes to a bridge the server has just
  // launched; this also makes it usable again after a restart. A failed ASSERT leaves only this
  // helper, not the calling test.
  void open() {
    ASSERT_TRUE(eventually([&] { return state_is("starting"); })) << status();
    emit({{"ev", "status"}, {"state", "open"}, {"me", "4915112345678@s.whatsapp.net"}});
    ASSERT_TRUE(eventually([&] { return state_is("open"); })) << status();
  }
  outside::Response me(const json& body) {
    return testing_support::send_json("POST", server->base() + "/api/wa/me", body);
  }
};

TEST_F(Bridge, StatusThroughTheBridgesLife) {
  start(false);
  auto j = status();
  const json off = {{"enabled", false},     {"state", "off"},
                    {"qr", nullptr},        {"me", nullptr},
                    {"error", nullptr},     {"started", 0},
                    {"opened", 0},          {"lost", 0},
                    {"restarts", 0},        {"orchestrator", nullptr},
                    {"queued", 0},          {"agents", json::array()},
                    {"log", json::array()}, {"day", {{"in", 0}, {"out", 0}, {"needs", 0}, {"done", 0}, {"errors", 0}}}};
  // Compares the whole object, so a field added to or dropped from the route fails here too.
  EXPECT_EQ(j, off);

  // Switched on: the bridge runs with the script's path as its one argument.
  settings(true);
  ASSERT_TRUE(eventually([&] { return state_is("starting"); })) << status();
  j = status();
  EXPECT_EQ(j["enabled"], true);
  EXPECT_GT(j["started"].get<std::int64_t>(), 0);
  // The state comes from the server and the start record from the bridge process, so seeing
  // "starting" doesn't mean the record is there yet.
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  EXPECT_EQ(starts()[0]["argv"], json::array({(util::source_dir() / "whatsapp" / "bridge.mjs").string()}));

  // Waiting to be linked; the code survives "connecting" and goes on "open".
  emit({{"ev", "status"}, {"state", "qr"}, {"qr", "data:image/png;base64,QUFB"}});
  ASSERT_TRUE(eventually([&] { return state_is("qr"); }));
  EXPECT_EQ(status()["qr"], "data:image/png;base64,QUFB");
  emit({{"ev", "status"}, {"state", "connecting"}});
  ASSERT_TRUE(eventually([&] { return state_is("connecting"); }));
  EXPECT_EQ(status()["qr"], "data:image/png;base64,QUFB");
  emit({{"ev", "status"}, {"state", "open"}, {"me", "4915112345678@s.whatsapp.net"}});
  ASSERT_TRUE(eventually([&] { return state_is("open"); }));
  j = status();
  EXPECT_EQ(j["qr"], nullptr);
  EXPECT_EQ(j["me"], "4915112345678@s.whatsapp.net");
  EXPECT_GT(j["opened"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["lost"], 0);

  // Lost: the time is kept, and so is the bridge's error. Lines that are no
  // events change nothing; a report without a state word sets an empty one.
  emit({{"ev", "status"}, {"state", "close"}, {"error", "Connection Failure"}});
  ASSERT_TRUE(eventually([&] { return state_is("close"); }));
  j = status();
  EXPECT_GT(j["lost"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["error"], "Connection Failure");
  emit_raw("not json");
  emit({{"ev", "other"}, {"state", "x"}});
  emit({{"ev", "status"}});
  // The last of the three lines doubles as a marker: once its empty state shows, the reader has
  // got past the two before it and still takes events.
  ASSERT_TRUE(eventually([&] { return state_is(""); })) << status();

  // A bridge that ends is counted and started again.
  emit_raw("exit");
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return state_is("starting"); }));
  // Two starts make one restart: the first launch isn't counted.
  EXPECT_EQ(status()["restarts"], 1);

  // Switched off: the bridge is ended, and the state is "off".
  settings(false);
  ASSERT_TRUE(eventually([&] { return state_is("off"); }));
  j = status();
  EXPECT_EQ(j["enabled"], false);
  // Ending the bridge by the switch counts as well: the exit made it 1, this makes it 2.
  EXPECT_EQ(j["restarts"], 2);
  EXPECT_EQ(j["qr"], nullptr);
  EXPECT_FALSE(testing_support::running(starts()[1]["pid"].get<int>()));
}

TEST_F(Bridge, ANodeThatCannotStartIsAnError) {
  // The directory "no" doesn't exist, so the launch fails with the system's "No such file or
  // directory" text checked below.
  start(true, {{"CORVANTIS_NODE", (tmp.path() / "no" / "node").string()}});
  ASSERT_TRUE(eventually([&] { return state_is("error"); })) << status();
  const auto error = status()["error"].get<std::string>();
  // Only the beginning is compared; what stands in the parentheses is left open.
  EXPECT_TRUE(error.starts_with("can't start node: No such file or directory (")) << error;
  // A send without a bridge fails at once and is recorded.
  EXPECT_EQ(status()["log"], json::array());
}

TEST_F(Bridge, BackOnlineAfterALongLoss) {
  start(true, {{"CORVANTIS_WA_BACK_ONLINE_MS", "300"}});
  open();
  emit({{"ev", "status"}, {"state", "close"}});
  // Without this wait the next check for "open" could pass on the state from before the loss.
  ASSERT_TRUE(eventually([&] { return state_is("close"); }));
  // A short loss sends nothing.
  emit({{"ev", "status"}, {"state", "open"}});
  ASSERT_TRUE(eventually([&] { return state_is("open"); }));
  emit({{"ev", "status"}, {"state", "close"}});
  ASSERT_TRUE(eventually([&] { return state_is("close"); }));
  // Longer than the 300 ms threshold, so this loss counts as a long one. The check that follows
  // covers the short loss and also shows that nothing is sent while the connection is still down.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(commands().empty());
  emit({{"ev", "status"}, {"state", "open"}});
  ASSERT_TRUE(eventually([&] { return commands().size() == 1; }));
  auto c = commands()[0];
  EXPECT_EQ(c["op"], "send");
  // About 400 ms is less than a full minute, hence "0m".
  EXPECT_EQ(c["text"], "[corvantis] Back online after 0m. Catching up on anything you sent meanwhile.");
  EXPECT_EQ(c["quoted"], nullptr);
  ASSERT_TRUE(eventually([&] { return status()["log"].size() == 1; }));
  auto e = status()["log"][0];
  EXPECT_EQ(e["kind"], "system");
  EXPECT_EQ(e["agent"], "corvantis");
  // The id in the log is the one the bridge answered with, built from the request number: req 3
  // would give "W3".
  EXPECT_EQ(e["wa_id"], "W" + std::to_string(c["req"].get<int>()));
}

class AgentsMessage : public Bridge {
 protected:
  testing_support::Sleeper a, b;
  // Runs before the test body, so both sessions are on disk before start() launches the server:
  // sess-a is named alpha, sess-b beta.
  void SetUp() override {
    testing_support::write_entry(home, "a", testing_support::entry_for(a, "sess-a", {{"name", "alpha"}}));
    testing_support::write_entry(home, "b", testing_support::entry_for(b, "sess-b", {{"name", "beta"}}));
  }
};

TEST_F(AgentsMessage, RefusalsInTheirOrder) {
  start(false);
  const std::string who = "can't tell which session you are; is this a running local Claude Code session?";
  // Agent messaging off comes before everything else.
  settings(false, false);
  // This body is wrong in several ways at once, with an unknown sender and an empty text, so the
  // status tells which check comes first. There is no wait after settings(), so the route has to
  // see the new file on the very next request.
  auto r = me({{"from", "nobody"}, {"text", ""}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "agent messaging is turned off in corvantis Settings");
  settings(false);
  r = me({{"from", "nobody"}, {"text", ""}});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "WhatsApp isn't connected; open the WhatsApp app in corvantis");

  settings(true);
  open();
  struct Case {
    json body;
    unsigned status;
    std::string text;
  };
  // The first row has both a blank text and an unknown sender and gets the text error, so text is
  // checked before the sender. 4001 bytes is one over the limit.
  const Case cases[] = {
      {{{"from", "nobody"}, {"text", " \n\t "}}, 400, "text must be 1-4000 bytes"},
      {{{"from", "sess-a"}, {"text", std::string(4001, 'x')}}, 400, "text must be 1-4000 bytes"},
      {{{"from", "nobody"}, {"text", "hi"}}, 400, who},
      {{{"ppid", 1}, {"text", "hi"}}, 400, who},
  };
  for (const auto& c : cases) {
    r = me(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // A missing text field is refused as a malformed body with 422, unlike an empty text, which gets
  // 400.
  EXPECT_EQ(me({{"from", "sess-a"}}).status, 422u);
  EXPECT_TRUE(commands().empty());
}

TEST_F(AgentsMessage, SendsTheirOutcomesAndTheRateLimit) {
  // Shortened so that the "ignore" row below times out quickly.
  start(true, {{"CORVANTIS_WA_SEND_MS", "700"}});
  open();
  // A plain message, found by the caller's process id.
  auto r = me({{"ppid", b.pid()}, {"text", "  build is green  "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"sent", true}, {"seq", 1}, {"note", ""}}));
  ASSERT_EQ(commands().size(), 1u);
  // The request number is copied from the command itself, since its value isn't what is tested.
  // The text shows the trimming and the sender's name put in front.
  EXPECT_EQ(
      commands()[0],
      (json{{"op", "send"}, {"req", commands()[0]["req"]}, {"text", "[beta] build is green"}, {"quoted", nullptr}}));

  struct Case {
    std::string mode;  // how the bridge answers
    json body;
    unsigned status;
    std::string reply;  // the error text, or the note
  };
  const std::string x4000(4000, 'x');
  // All rows come from sess-a, and the message from beta above doesn't count towards its limit:
  // six rows pass the limiter, three of them failing later, and the seventh is refused. "ASK" in
  // capitals is taken as a plain message. The 4000 bytes are measured without the "[alpha] "
  // prefix.
  const Case cases[] = {
      {"sent",
       {{"from", "sess-a"}, {"text", "ship it?"}, {"mode", "ask"}},
       200,
       "Halvo's swipe-reply will arrive as a new message in this session."},
      {"sent", {{"from", "sess-a"}, {"text", "plain"}, {"mode", "ASK"}}, 200, ""},
      {"error", {{"from", "sess-a"}, {"text", "e"}}, 502, "not delivered"},
      {"noid", {{"from", "sess-a"}, {"text", "n"}}, 502, "send failed"},
      {"ignore", {{"from", "sess-a"}, {"text", "i"}}, 502, "WhatsApp send timed out"},
      {"sent", {{"from", "sess-a"}, {"text", x4000}}, 200, ""},
      // The seventh within the minute, failed sends counted.
      {"sent",
       {{"from", "sess-a"}, {"text", "seven"}},
       429,
       "at most 6 messages a minute; batch your updates into one"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    r = me(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (r.status == 200)
      EXPECT_EQ(json::parse(r.body)["note"], c.reply);
    else
      EXPECT_EQ(r.body, c.reply);
  }
  auto sent = commands();
  // One from beta and six from alpha; the refused seventh never reached the bridge.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1]["text"], "[alpha] ship it?\n\n(swipe-reply to answer)");
  EXPECT_EQ(sent[2]["text"], "[alpha] plain");

  // Every send is in the log, failures with their text, and the file holds
  // the same entries in seq order.
  auto j = status();
  auto log = j["log"];
  ASSERT_EQ(log.size(), 7u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["seq"], i + 1);
  EXPECT_EQ(log[1]["kind"], "ask");
  // The log keeps the swipe-reply hint but not the name prefix, which went only into the sent
  // text.
  EXPECT_EQ(log[1]["text"], "ship it?\n\n(swipe-reply to answer)");
  EXPECT_EQ(log[1]["sid"], "sess-a");
  EXPECT_EQ(log[1]["agent"], "alpha");
  EXPECT_EQ(log[2]["kind"], "tell");
  // Index 0 is beta's message, so row n of the table is at n + 1: the "error" row, third in the
  // table, is entry 3.
  EXPECT_EQ(log[3]["error"], "not delivered");
  EXPECT_FALSE(log[3].contains("wa_id"));
  EXPECT_EQ(log[5]["error"], "WhatsApp send timed out");
  // Failed sends count as out too: 7 out, of which "error", "noid" and "ignore" make the 3 errors.
  // The refused message is in neither number.
  EXPECT_EQ(j["day"], (json{{"in", 0}, {"out", 7}, {"needs", 0}, {"done", 0}, {"errors", 3}}));
  ASSERT_EQ(j["agents"].size(), 2u);
  EXPECT_EQ(j["agents"][0]["name"], "alpha");
  EXPECT_EQ(j["agents"][0]["out"], 6);
  EXPECT_EQ(j["agents"][0]["live"], true);
  EXPECT_EQ(j["agents"][1]["name"], "beta");
  EXPECT_TRUE(eventually([&] { return json::parse(read_text(home / ".corvantis/whatsapp.json")) == log; }));
}

TEST_F(AgentsMessage, ABridgeThatStopsReadingHoldsNobody) {
  start(true, {{"CORVANTIS_FAKE_BRIDGE_PIPE", "1"}, {"CORVANTIS_WA_SEND_MS", "1500"}});
  open();
  // Set only after open(), which needs a bridge that still reads its events.
  mode("hang");
  // Each line is several times the bridge's pipe (a control character is
  // six bytes in JSON): the writers wait on it, and give up within the
  // send's limit.
  const std::string big(4000, '\x01');
  // Two sessions send at the same time on their own threads, so one request can't hold up the
  // other unnoticed.
  auto first = std::async(std::launch::async, [&] { return me({{"from", "sess-a"}, {"text", big}}); });
  auto second = std::async(std::launch::async, [&] { return me({{"from", "sess-b"}, {"text", big}}); });
  auto r1 = first.get(), r2 = second.get();
  EXPECT_EQ(r1.status, 502u);
  EXPECT_EQ(r2.status, 502u);
  // Which text each gets depends on timing: its own limit may run out, or the bridge may be ended
  // first.
  for (const auto* r : {&r1, &r2})
    EXPECT_TRUE(r->body == "WhatsApp send timed out" || r->body == "WhatsApp bridge isn't running") << r->body;

  // The stuck bridge is ended and a new one started, which works.
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  // Set before open() so that the new bridge answers instead of hanging like the old one.
  mode("sent");
  open();
  auto r = me({{"from", "sess-a"}, {"text", "after"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  // Looks at the last command only, because the number of earlier ones recorded by the stuck
  // bridge isn't fixed.
  EXPECT_EQ(commands().back()["text"], "[alpha] after");
}

}  // namespace
