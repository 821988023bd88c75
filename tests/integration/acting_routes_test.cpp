// Every refusal of the launch, resume and per-session action routes, and
// the flows routes, through the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::Sleeper;
using testing_support::TempDir;
using testing_support::write_text;

// Gives each test its own home, project folder and server process, since gtest builds a fresh
// fixture per test. Requests go over HTTP to that server, and the tests then compare status, body
// and the files left under the home. Because no tab can open, a launch that passes its checks ends
// in 500, which is how a test tells "accepted" from "refused" (400).
class ActingRoutes : public ::testing::Test {
 protected:
  // Declaration order matters: home and project are built from tmp, and members are destroyed in
  // reverse, so the server goes before the fakes and folders it was given.
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "project";
  testing_support::FakeBin fakes{{"code"}};
  std::unique_ptr<ServerProcess> server;

  // The server is held by pointer because its options need the folders and the fakes' environment,
  // which must exist before it is constructed here.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
    ServerProcess::Options o;
    o.home = home;
    o.env = {{"PATH", fakes.env().at("PATH")},
             {"CORVANTIS_FAKE_DIR", fakes.env().at("CORVANTIS_FAKE_DIR")},
             // No tab can open here: the socket's folder cannot be made.
             {"CORVANTIS_TMUX_SOCKET", "/proc/no-such-folder/tmux.sock"}};
    server = std::make_unique<ServerProcess>(o);
  }
  // Callers pass braces such as {{"index", 0}}, which nlohmann turns into an object because the
  // inner list is a pair starting with a string.
  outside::Response post(const std::string& path, const json& body) {
    return testing_support::send_json("POST", server->base() + path, body);
  }
  outside::Response post(const std::string& path) { return testing_support::request("POST", server->base() + path); }
  // Starts from a launch body with valid fields and lays extra over it key by key. So
  // base({{"model", "Opus"}}) replaces one value and base({{"flow", "nope"}}) adds one, leaving a
  // single reason for refusal in most cases.
  json base(json extra = json::object()) {
    json b = {{"cwd", project.string()}, {"model", "opus"}, {"prompt", "go"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
};

TEST_F(ActingRoutes, NewSessionRefusals) {
  // The folder's name is one byte that is not valid UTF-8. A JSON body cannot carry it, as
  // nlohmann's dump throws on such text, so the request names the ASCII link and the refusal has
  // to come from where the link leads.
  fs::create_directories(tmp.path() / "\xff");
  fs::create_symlink(tmp.path() / "\xff", tmp.path() / "latin1");
  write_text(tmp.path() / "a-file", "x");
  // Takes the name "dup" beforehand. The case with " dup " must still collide with it, so names
  // are compared after trimming. The same text is the baseline for the check at the end that
  // nothing was registered.
  write_text(home / ".corvantis/spawned.json", R"({"dup":{"persona":"","at":1}})");
  std::string persona_20001;
  // Each round appends one two-byte character, giving 20,001 characters in 40,002 bytes. The limit
  // counts characters: substr(2) drops exactly one, and the remaining 20,000 get past this check
  // to fail on the directory instead, although they are 40,000 bytes.
  for (int i = 0; i < 20001; ++i) persona_20001 += "\xc3\xa9";
  const std::string worktree = "worktree name: letters, numbers, - _ . / only";
  const std::string names = "name: up to 40 letters, numbers, space - _ .";
  // Each body is paired with the exact refusal text. Some rows prove that a value is accepted by
  // failing at a later check: the worktree "ok" and the blank one both get as far as the git repo
  // test. The directory holding a null byte is built with an explicit length of 13 (4 + 1 + 8),
  // without which the string would end at "/tmp".
  struct Case {
    json body;
    std::string want;
  } cases[] = {
      {base({{"model", "Opus"}}), "unknown model or effort"},
      {base({{"effort", "extreme"}}), "unknown model or effort"},
      {base({{"prompt", " \n\t "}}), "write a first message"},
      {base({{"prompt", std::string(128 * 1024, 'x')}}),
       "the first message is too long to start a session with (at most 128 KiB)"},
      // A cloud prompt travels after "--cloud=" in one argument.
      {base({{"prompt", std::string(128 * 1024 - 8, 'x')}, {"target", "cloud"}}),
       "the first message is too long to start a session with (at most 128 KiB)"},
      {base({{"persona", persona_20001}, {"target", "chat"}}), "instructions are limited to 20,000 characters"},
      {base({{"persona", persona_20001.substr(2)}, {"cwd", "/no/such"}}), "directory does not exist"},
      {base({{"target", "Local"}}), "unknown target"},
      {base({{"worktree", "-x"}}), worktree},
      {base({{"worktree", ".x"}}), worktree},
      {base({{"worktree", "/x"}}), worktree},
      {base({{"worktree", "a..b"}}), worktree},
      {base({{"worktree", "a b"}}), worktree},
      {base({{"worktree", std::string(81, 'w')}}), worktree},
      {base({{"worktree", "ok"}}), "a new worktree needs the directory to be a git repo"},
      {base({{"worktree", "  "}}), "a new worktree needs the directory to be a git repo"},
      {base({{"target", "cloud"}, {"repos", {"acme"}}}), "repo must look like owner/name"},
      {base({{"target", "cloud"}, {"repos", {"a/b/c"}}}), "repo must look like owner/name"},
      {base({{"target", "cloud"}, {"repos", {"acme/none"}}}),
       "no local clone of acme/none found; open Claude Code in it once, or pick a folder"},
      {base({{"cwd", "/no/such"}}), "directory does not exist"},
      {base({{"cwd", (tmp.path() / "a-file").string()}}), "directory does not exist"},
      // The system would read "/tmp" and start the session there.
      {base({{"cwd", std::string("/tmp\0/no/such", 13)}}), "directory does not exist"},
      {base({{"cwd", (tmp.path() / "latin1").string()}}), "directory path is not UTF-8"},
      {base({{"flow", "nope"}}), "unknown flow"},
      {base({{"spawned", true}, {"name", "-bad"}}), names},
      {base({{"preset", "-qa"}}), names},
      {base({{"spawned", true}, {"name", " dup "}}), "an agent with that name already exists"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/local/new", c.body);
    // The dump is cut to 200 characters because some bodies carry a 128 KiB prompt that would
    // flood the failure output.
    EXPECT_EQ(r.status, 400u) << c.body.dump().substr(0, 200);
    EXPECT_EQ(r.body, c.want) << c.body.dump().substr(0, 200);
  }
  // A body with no prompt field at all is a 422, while a prompt that is present but blank is a 400
  // with a message, as in the table above.
  EXPECT_EQ(post("/api/local/new", json{{"cwd", "x"}, {"model", "opus"}}).status, 422u);
  // The longest cloud prompt that fits goes on to open its tab (which
  // cannot open here).
  auto longest = post("/api/local/new", base({{"prompt", std::string(128 * 1024 - 9, 'x')}, {"target", "cloud"}}));
  // The sum behind the limit: 131,063 characters plus the 8 of "--cloud=" make 131,071, one below
  // 128 KiB (131,072). The refused cloud case has one character more and lands exactly on 131,072.
  EXPECT_EQ(longest.status, 500u) << longest.body.substr(0, 200);
  // Nothing was registered or written by a refusal.
  EXPECT_EQ(json::parse(read_text(home / ".corvantis/spawned.json")), json::parse(R"({"dup":{"persona":"","at":1}})"));
  // The folder may be missing or empty. The exists test has to come first, because fs::is_empty
  // throws on a missing path.
  EXPECT_FALSE(fs::exists(home / ".corvantis/launch") && !fs::is_empty(home / ".corvantis/launch"));
}

// A tab that does not open gives the agent's name back and leaves no file.
TEST_F(ActingRoutes, FailedLaunchRemovesItsRecord) {
  // The launch carries both a name and instructions, so it has a record to take back as well as
  // files to clean up when the tab fails.
  auto r = post("/api/local/new", base({{"spawned", true}, {"name", "worker"}, {"persona", "p"}}));
  EXPECT_EQ(r.status, 500u);
  // Just the start of the message is compared, which is enough to show that the launch got as far
  // as tmux and was not refused earlier.
  EXPECT_TRUE(r.body.starts_with("tmux")) << r.body;
  EXPECT_FALSE(json::parse(read_text(home / ".corvantis/spawned.json")).contains("worker"));
  // This throwing form of is_empty also fails the test if the folder does not exist, so unlike the
  // check after the refusals it requires that the launch created the folder and then emptied it.
  EXPECT_TRUE(fs::is_empty(home / ".corvantis/launch"));
  // Launching under the same name again is the real proof that the name was released: a leftover
  // record would turn this 500 into a 400.
  r = post("/api/local/new", base({{"spawned", true}, {"name", "worker"}}));
  EXPECT_EQ(r.status, 500u) << r.body;  // not "already exists"
}

TEST_F(ActingRoutes, SessionRouteRefusals) {
  // One character over the longest accepted id; the well-formed id further down is 17 + 47 = 64
  // characters.
  const std::string long_id(65, 'a');
  // The ids break the rule in different ways: an underscore, a letter beyond f, excess length, and
  // a percent-encoded non-ASCII character. Hex digits of either case and hyphens are accepted, as
  // the well-formed id below shows.
  for (const std::string& id : {std::string("abc_def"), std::string("g1"), long_id, std::string("%C3%A9")}) {
    for (const auto* action : {"focus", "vscode", "close", "resume"}) {
      auto r = post("/api/local/" + id + "/" + action);
      EXPECT_EQ(r.status, 400u) << id << action;
      EXPECT_EQ(r.body, "bad session id") << id << action;
    }
    // The two routes that take a body get one of the right shape here, so that the id is the sole
    // reason for the refusal.
    auto r = post("/api/local/" + id + "/answer", {{"index", 0}});
    EXPECT_EQ(r.body, "bad session id") << id;
    r = post("/api/local/" + id + "/send", {{"text", "hi"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "bad session id or empty message") << id;
  }
  // Now the id is good and the text is whitespace alone; the send route answers both faults with
  // the same message.
  auto r = post("/api/local/abc/send", {{"text", " \n "}});
  EXPECT_EQ(r.body, "bad session id or empty message");
  // A field of the wrong type, or a negative index, is a 422 like a missing field, and is told
  // apart from the 400 for a value that reads well but is refused.
  EXPECT_EQ(post("/api/local/abc/send", {{"text", 5}}).status, 422u);
  EXPECT_EQ(post("/api/local/abc/answer", {{"index", -1}}).status, 422u);

  // A well-formed id of no live session.
  const std::string id = "ABCDEF-0123456789" + std::string(47, 'a');
  // Resume is not in this list because it works from a transcript and not from a live session;
  // ResumeRefusals covers its 404.
  for (const auto* action : {"focus", "vscode", "close"}) {
    r = post("/api/local/" + id + "/" + action);
    EXPECT_EQ(r.status, 404u) << action;
    EXPECT_EQ(r.body, "session is not running") << action;
  }
  EXPECT_EQ(post("/api/local/" + id + "/send", {{"text", "x"}}).body, "session is not running");
  EXPECT_EQ(post("/api/local/" + id + "/answer", {{"index", 0}}).body, "session is not running");
}

// The steps share one live session, aaaa-1, and their order matters: the first answer needs a
// session with no transcript yet, and the close at the end stops the session that the earlier
// steps use.
TEST_F(ActingRoutes, LiveSessionRefusals) {
  Sleeper s, t;
  testing_support::write_entry(home, "s1", testing_support::entry_for(s, "aaaa-1", {{"cwd", project.string()}}));
  auto no_socket = testing_support::entry_for(t, "aaaa-2");
  // Without this key the entry still counts as a live session, so the send gets past the "not
  // running" check and fails on the missing socket with a 400.
  no_socket.erase("messagingSocketPath");
  testing_support::write_entry(home, "s2", no_socket);
  auto r = post("/api/local/aaaa-2/send", {{"text", "x"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "this session has no messaging socket (older Claude Code?)");
  r = post("/api/local/aaaa-1/send", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  // Here the entry does name a socket but delivery fails, hence 500 and not 400. The prefix alone
  // is compared, leaving the system's own wording open.
  EXPECT_TRUE(r.body.starts_with("socket: ")) << r.body;

  r = post("/api/local/aaaa-1/focus");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "session is not attached to a terminal");

  // Makes the fake `code` fail, so the route's handling of a failed command is tested without a
  // real editor on the machine.
  fakes.set_output("code", "", 1);
  r = post("/api/local/aaaa-1/vscode");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "couldn't run `code`");

  // Questions that cannot be answered from here.
  r = post("/api/local/aaaa-1/answer", {{"index", 0}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "no question is waiting");
  // Wraps the questions in the transcript line an assistant writes when it calls AskUserQuestion,
  // which is where the answer route looks for a waiting question.
  auto ask = [](json questions) {
    return json{{"type", "assistant"},
                {"message",
                 {{"content",
                   {{{"type", "tool_use"},
                     {"id", "t"},
                     {"name", "AskUserQuestion"},
                     {"input", {{"questions", questions}}}}}}}}};
  };
  // A question the route can handle: single choice, with one option. Index 0 is therefore its sole
  // valid answer, and index 1 is already out of range.
  const json one = {{"options", {{{"label", "x"}}}}};
  struct Case {
    // The rows cover several choices, two questions at once, options that are not a list, a
    // question that is not an object and an index past the end. The last row is fully valid and
    // gets through to the terminal step, where it fails with 500.
    json questions;
    std::uint64_t index;
    unsigned status;
    std::string want;
  } cases[] = {
      {json::array({{{"multiSelect", true}, {"options", {{{"label", "x"}}}}}}), 0, 400,
       "only single-choice questions can be answered from here"},
      {json::array({one, one}), 0, 400, "only single-choice questions can be answered from here"},
      {json::array({{{"options", "x"}}}), 0, 400, "no such option"},
      {json::array({"not an object"}), 0, 400, "no such option"},
      {json::array({one}), 1, 400, "no such option"},
      {json::array({one}), 0, 500, "session is not attached to a terminal"},
  };
  for (const auto& c : cases) {
    // Written before each request so that the question of this case is the one waiting. The
    // refusals above it in the table do not answer anything.
    testing_support::write_transcript(home, "aaaa-1", {ask(c.questions)});
    r = post("/api/local/aaaa-1/answer", {{"index", c.index}});
    EXPECT_EQ(r.status, c.status) << c.questions.dump();
    EXPECT_EQ(r.body, c.want) << c.questions.dump();
  }

  // Without a terminal the session is stopped by signal.
  r = post("/api/local/aaaa-1/close");
  // An ASSERT, because the next line parses the body and an error text would throw there instead
  // of being reported.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"how", "signal"}, {"ok", true}}));
}

TEST_F(ActingRoutes, ResumeRefusals) {
  // The same id is taken one stage further each time: no transcript, one without a title, one
  // whose folder is gone, and one that passes and fails only at opening the tab.
  auto r = post("/api/local/abcd/resume");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no transcript for that session");
  // A transcript without a title.
  testing_support::write_transcript(home, "abcd", {{{"type", "summary"}}});
  r = post("/api/local/abcd/resume");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no transcript for that session");
  // Its folder is gone.
  testing_support::write_transcript(
      home, "abcd",
      {{{"type", "user"}, {"cwd", "/no/such/folder"}, {"message", {{"role", "user"}, {"content", "Fix it"}}}}});
  r = post("/api/local/abcd/resume");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "the session's folder no longer exists");
  // A tab that does not open leaves no script behind.
  testing_support::write_transcript(
      home, "abcd",
      {{{"type", "user"}, {"cwd", project.string()}, {"message", {{"role", "user"}, {"content", "Fix it"}}}}});
  r = post("/api/local/abcd/resume");
  EXPECT_EQ(r.status, 500u);
  // Passing also means the folder exists, since is_empty would throw otherwise: the launch got far
  // enough to create it.
  EXPECT_TRUE(fs::is_empty(home / ".corvantis/launch"));
}

// The page saves a flow as it is edited, whatever its size; only starting
// it is refused once its orchestrator prompt would not fit one argument.
TEST_F(ActingRoutes, AFlowTooLongToStartIsKeptButNotLaunched) {
  // Forty notes of 4,000 characters come to 160,000, over the 131,072 that fit in one argument,
  // before any other prompt text is added.
  json nodes = json::array();
  for (int i = 0; i < 40; ++i)
    nodes.push_back({{"id", "s" + std::to_string(i)}, {"agent", "researcher"}, {"note", std::string(4000, 'n')}});
  // The small flow reuses the first node, so the two differ in the number of steps and not in the
  // kind of content.
  json flows = json::array({{{"id", "big"}, {"name", "Big"}, {"nodes", nodes}},
                            {{"id", "small"}, {"name", "Small"}, {"nodes", json::array({nodes[0]})}}});
  auto r = testing_support::send_json("PUT", server->base() + "/api/flows", flows);
  ASSERT_EQ(r.status, 200u) << r.body;
  r = post("/api/local/new", base({{"flow", "big"}}));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body,
            "this flow is too long to start (its orchestrator prompt is over 128 KiB); shorten its steps or notes");
  // The refusal comes without an agent being registered: the file is there and holds an empty
  // object.
  EXPECT_EQ(json::parse(read_text(home / ".corvantis/spawned.json")), json::object());
  // A flow that fits goes on to open its tab (which cannot open here).
  r = post("/api/local/new", base({{"flow", "small"}}));
  EXPECT_EQ(r.status, 500u) << r.body;
}

TEST_F(ActingRoutes, FlowsStoreAndServe) {
  // With nothing saved yet, the route serves an empty list and not an error.
  EXPECT_EQ(testing_support::get(server->base() + "/api/flows").body, "[]");
  // The node leaves out agent, note and y. The expected texts below show them filled in as null,
  // "" and 0.0, in the file and in the reply alike.
  json flows = json::array({{{"id", "f"},
                             {"name", "F"},
                             {"nodes", {{{"id", "a"}, {"preset", "qa"}, {"x", 1.5}}}},
                             {"edges", json::array()}}});
  auto r = testing_support::send_json("PUT", server->base() + "/api/flows", flows);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The whole file is compared byte for byte, so indentation, key order (id, name, nodes, edges)
  // and the lack of a final newline are all fixed. The served form differs: it is compact, with
  // keys in alphabetical order.
  EXPECT_EQ(read_text(home / ".corvantis/flows.json"),
            "[\n  {\n    \"id\": \"f\",\n    \"name\": \"F\",\n    \"nodes\": [\n      {\n        \"id\": \"a\",\n"
            "        \"agent\": null,\n        \"preset\": \"qa\",\n        \"note\": \"\",\n        \"x\": 1.5,\n"
            "        \"y\": 0.0\n      }\n    ],\n    \"edges\": []\n  }\n]");
  EXPECT_EQ(
      testing_support::get(server->base() + "/api/flows").body,
      R"([{"edges":[],"id":"f","name":"F","nodes":[{"agent":null,"id":"a","note":"","preset":"qa","x":1.5,"y":0.0}]}])");
  json many = json::array();
  // One flow over the limit of 200.
  for (int i = 0; i < 201; ++i) many.push_back({{"id", ""}, {"name", ""}});
  r = testing_support::send_json("PUT", server->base() + "/api/flows", many);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "at most 200 flows");
  r = testing_support::send_json("PUT", server->base() + "/api/flows", json::array({{{"id", "f"}}}));
  EXPECT_EQ(r.status, 422u);
  // The flow saved earlier is still served after both refusals. Twelve characters are enough, as a
  // list emptied by a refusal would read "[]".
  EXPECT_EQ(testing_support::get(server->base() + "/api/flows").body.substr(0, 12), R"([{"edges":[])");
}

// The page saves the whole list back as flows are edited: a damaged file is
// moved aside whole before it reads as no flows, never replaced.
TEST_F(ActingRoutes, ADamagedFlowsFileIsSetAsideBeforeItReadsAsNone) {
  const auto file = home / ".corvantis/flows.json";
  // Four kinds of damage: text cut off in the middle, an object where a list belongs, a flow
  // without a name, and nodes that are not a list. The last three are valid JSON, so parsing alone
  // would not find them.
  const std::string damaged[] = {R"([{"id":"f","name":"F","nodes":[]},{"id":"g","na)", R"({"id":"f"})",
                                 R"([{"id":"f"}])", R"([{"id":"f","name":"F","nodes":"none"}])"};
  for (const auto& text : damaged) {
    write_text(file, text);
    // The read itself is what moves the file aside, so this request has to come before the checks
    // on the folder.
    EXPECT_EQ(testing_support::get(server->base() + "/api/flows").body, "[]") << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path().filename().string().starts_with("flows.json.damaged-")) kept.push_back(read_text(e.path()));
    // Copies from earlier rounds stay in the folder, so the count looks for this round's text.
    // Exactly one match means it was kept whole, and not lost by overwriting an older copy.
    EXPECT_EQ(std::ranges::count(kept, text), 1) << text;
    EXPECT_NE(server->err().find("flows.json: damaged ("), std::string::npos) << server->err();
  }
  // A launch of a flow from a damaged file finds no such flow, and sets it aside.
  write_text(file, R"([{"id":"f","name":"F","nodes":[{"id":"a","preset":"qa"}],"edges":[]},)");
  auto r = post("/api/local/new", base({{"flow", "f"}}));
  EXPECT_EQ(r.status, 400u);
  // The flow "f" is complete within the cut-off text, yet it is not found: nothing is salvaged
  // from a damaged file.
  EXPECT_EQ(r.body, "unknown flow");
  EXPECT_FALSE(fs::exists(file));
  // The page's next save starts afresh beside the copies.
  json flows = json::array({{{"id", "n"}, {"name", "N"}, {"nodes", json::array()}, {"edges", json::array()}}});
  ASSERT_EQ(testing_support::send_json("PUT", server->base() + "/api/flows", flows).status, 200u);
  // One flow, the one just saved: nothing from the copies set aside is merged back in.
  EXPECT_EQ(json::parse(testing_support::get(server->base() + "/api/flows").body).size(), 1u);
}

}  // namespace
