/*
 * Checks the tools offered to an agent over MCP: the catalogue it is shown, the HTTP request each
 * forwarding tool makes to the corvantis server, and the way the reply is turned into a tool
 * result. A stub server records requests and plays back scripted replies, while calls go straight
 * into mcp::call in the same process. Faults come back as ordinary results marked isError, so
 * tests inspect the result and do not expect exceptions. The merging of presets into a spawn
 * request is tested both on its own, with an injected lookup, and through a full call.
 */
#include "agents/mcp_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {
using json = nlohmann::json;
using testing_support::StubServer;

// Null arguments leave the member out altogether, which is a different input from an empty object,
// and both must work.
json call(const std::string& base, std::string_view name, const json& args) {
  json params = {{"name", name}};
  if (!args.is_null()) params["arguments"] = args;
  return mcp::call(base, params);
}

// Needs a result whose first content item has text. The reference is const, so [] does not create
// missing members and must not be used on a result without them.
std::string text_of(const json& result) {
  return result["content"][0]["text"].get<std::string>();
}

// The caller identity every bus and WhatsApp post carries.
json identity() {
  // The tool code runs in this same process, so getppid gives the very number it will send.
  return {{"from", "sess-1"}, {"ppid", static_cast<std::int64_t>(::getppid())}};
}

// HOME points at an empty temporary directory, so files in the home of whoever runs the tests do
// not affect the results. The session id is removed again afterwards because the environment is
// shared by the whole test process.
class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("CLAUDE_CODE_SESSION_ID", "sess-1", 1);
  }
  void TearDown() override { ::unsetenv("CLAUDE_CODE_SESSION_ID"); }
  testing_support::TempDir home_;
};

TEST_F(McpTools, CatalogueOrderAndShapes) {
  auto list = mcp::tools();
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t["name"]);
  // The order is compared too, so a new tool must be entered here at its exact place in the
  // catalogue.
  const std::vector<std::string> want = {"list_tasks",      "add_task",       "update_task",     "delete_task",
                                         "spawn_session",   "announce_done",  "send_message",    "list_agents",
                                         "message_me",      "generate_image", "read_messages",   "ontology_schema",
                                         "ontology_list",   "ontology_get",   "ontology_create", "ontology_update",
                                         "ontology_delete", "ontology_link",  "ontology_unlink"};
  EXPECT_EQ(names, want);

  // Returns a copy, or null for an unknown name. The checks for an absent member would also pass
  // on null, so they lean on the list of names compared above.
  auto by_name = [&](std::string_view n) {
    for (const auto& t : list)
      if (t["name"] == n) return t;
    return json();
  };
  const json col = {{"type", "string"}, {"enum", {"backlog", "todo", "doing", "done", "canceled"}}};
  for (auto n : {"list_tasks", "add_task", "update_task"})
    EXPECT_EQ(by_name(n)["inputSchema"]["properties"]["col"], col) << n;
  EXPECT_EQ(by_name("list_agents")["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
  for (auto n : {"list_tasks", "read_messages", "ontology_schema"})
    EXPECT_FALSE(by_name(n)["inputSchema"].contains("required")) << n;
  EXPECT_EQ(by_name("spawn_session")["inputSchema"]["required"], json::parse(R"(["cwd","prompt"])"));
  EXPECT_EQ(by_name("generate_image")["inputSchema"]["required"], json::parse(R"(["prompt","out"])"));
  EXPECT_EQ(by_name("send_message")["inputSchema"]["required"], json::parse(R"(["to","text"])"));
  EXPECT_EQ(by_name("ontology_link")["inputSchema"]["required"],
            json::parse(R"(["from_entity","from_id","kind","to_entity","to_id"])"));
  // The range is only advertised to the agent: the forwarding test sends a priority of 9 and it
  // goes through unchanged.
  EXPECT_EQ(by_name("update_task")["inputSchema"]["properties"]["pri"],
            json::parse(R"({"type":"integer","minimum":0,"maximum":4})"));

  auto spawn = by_name("spawn_session")["inputSchema"]["properties"];
  EXPECT_FALSE(spawn["effort"].contains("description"));
  EXPECT_EQ(spawn["effort"]["enum"], json::parse(R"(["low","medium","high","xhigh","max"])"));
  EXPECT_EQ(spawn["model"], json::parse(R"({"type":"string","enum":["fable","opus","sonnet","haiku"],
                                            "description":"Defaults to opus, or the preset's model"})"));
  // The preset list is read at the moment of the call.
  json names_now = json::array();
  // Built from presets::all() and not from fixed names, so adding a preset does not break the
  // test.
  for (const auto& p : presets::all()) names_now.push_back(p.name);
  EXPECT_EQ(spawn["preset"]["enum"], names_now);
  EXPECT_EQ(spawn["preset"]["description"],
            "A premade agent; its persona, model and effort are used unless you pass them. A persona you pass is added "
            "after the preset's as task context. " +
                mcp::preset_help());

  auto image = by_name("generate_image")["inputSchema"]["properties"];
  EXPECT_FALSE(image["aspect"].contains("description"));
  EXPECT_EQ(image["refs"]["items"], json::parse(R"({"type":"string"})"));
  EXPECT_TRUE(by_name("generate_image")["description"].get<std::string>().ends_with(
      "Uses the Nano Banana key from corvantis's Settings \u2192 Integrations."));
  EXPECT_EQ(by_name("message_me")["inputSchema"]["properties"]["mode"],
            json::parse(R"({"type":"string","enum":["tell","ask"],"description":"Defaults to tell"})"));
  EXPECT_EQ(by_name("ontology_update")["description"], "Change some fields of a record. Pass null to clear a field.");
  EXPECT_EQ(by_name("ontology_get")["inputSchema"]["properties"]["entity"]["description"],
            "Entity type name (e.g. \"Person\", \"Key Result\") or its table name");
}

TEST_F(McpTools, ForwardedRequests) {
  StubServer stub([](const StubServer::Request&) { return StubServer::Response{200, "{}"}; });
  struct Case {
    std::string tool;
    json args;
    // The target includes the query string, so the tests see the exact text sent for since.
    std::string method, target;
    json body;  // null: no body
  };
  // Takes its first argument by value and lays the second over it, so the result is a new object
  // and a key present in both takes the second one's value.
  auto with = [](json j, json extra) {
    j.update(extra);
    return j;
  };
  // The null member has no meaning to the tool and must still arrive, since task arguments are
  // forwarded as they are.
  const json task = {{"text", "write it"}, {"col", "todo"}, {"extra", nullptr}};
  // For spawn_session the target and spawned values are forced, whatever the caller passed, while
  // announce_done drops a recipient it is given. In since only a non-negative integer counts: 5.0
  // and 5e1 are parsed as floating point and become 0, as do -1 and the text "12", while the
  // largest unsigned 64-bit number is kept in full. A send_message without a recipient sends an
  // explicit null.
  const Case cases[] = {
      {"list_tasks", json::object(), "GET", "/api/todos", nullptr},
      {"add_task", task, "POST", "/api/todos/add", task},
      {"update_task", {{"id", "t1"}, {"pri", 9}}, "POST", "/api/todos/update", {{"id", "t1"}, {"pri", 9}}},
      {"delete_task", {{"id", "t1"}}, "POST", "/api/todos/delete", {{"id", "t1"}}},
      {"announce_done",
       {{"summary", "did it"}, {"to", "x"}},
       "POST",
       "/api/bus",
       with(identity(), {{"kind", "done"}, {"text", "did it"}})},
      {"send_message",
       {{"text", "hi"}},
       "POST",
       "/api/bus",
       with(identity(), {{"kind", "message"}, {"text", "hi"}, {"to", nullptr}})},
      {"send_message",
       {{"to", "VizodIde"}, {"text", {1, 2}}},
       "POST",
       "/api/bus",
       with(identity(), {{"kind", "message"}, {"text", {1, 2}}, {"to", "VizodIde"}})},
      {"list_agents", nullptr, "GET", "/api/bus/agents", nullptr},
      {"message_me", {{"text", "t"}}, "POST", "/api/wa/me", with(identity(), {{"text", "t"}})},
      {"message_me", json::object(), "POST", "/api/wa/me", with(identity(), {{"text", nullptr}})},
      {"message_me",
       {{"text", "t"}, {"mode", "ask"}},
       "POST",
       "/api/wa/me",
       with(identity(), {{"text", "t"}, {"mode", "ask"}})},
      {"generate_image",
       {{"prompt", "a cat"}, {"aspect", "7:1"}},
       "POST",
       "/api/image",
       {{"prompt", "a cat"}, {"aspect", "7:1"}}},
      {"spawn_session",
       {{"cwd", "/w"}, {"prompt", "go"}, {"target", "cloud"}, {"spawned", false}},
       "POST",
       "/api/local/new",
       {{"cwd", "/w"}, {"prompt", "go"}, {"model", "opus"}, {"target", "local"}, {"spawned", true}}},
      {"spawn_session", nullptr, "POST", "/api/local/new", {{"model", "opus"}, {"target", "local"}, {"spawned", true}}},
      {"read_messages", {{"since", 12}}, "GET", "/api/bus?since=12", nullptr},
      {"read_messages", json::parse(R"({"since":18446744073709551615})"), "GET", "/api/bus?since=18446744073709551615",
       nullptr},
      {"read_messages", {{"since", -1}}, "GET", "/api/bus?since=0", nullptr},
      {"read_messages", {{"since", 2.5}}, "GET", "/api/bus?since=0", nullptr},
      {"read_messages", json::parse(R"({"since":5e1})"), "GET", "/api/bus?since=0", nullptr},
      {"read_messages", json::parse(R"({"since":5.0})"), "GET", "/api/bus?since=0", nullptr},
      {"read_messages", {{"since", "12"}}, "GET", "/api/bus?since=0", nullptr},
      {"read_messages", nullptr, "GET", "/api/bus?since=0", nullptr},
  };
  // The stub's log grows over the whole loop, so each call must add exactly one entry, and the
  // newest sits at the old count.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto result = call(stub.base(), c.tool, c.args);
    EXPECT_FALSE(result.contains("isError")) << c.tool << " " << result;
    auto reqs = stub.requests();
    // Must stop the test on failure, because the next line indexes into the list.
    ASSERT_EQ(reqs.size(), seen + 1) << c.tool;
    const auto& r = reqs[seen++];
    EXPECT_EQ(r.method, c.method) << c.tool;
    EXPECT_EQ(r.target, c.target) << c.tool;
    if (c.body.is_null()) {
      EXPECT_EQ(r.body, "") << c.tool;
      // A request without a body must not claim a content type either.
      EXPECT_FALSE(r.headers.contains("content-type")) << c.tool;
    } else {
      // Compared as parsed JSON, so the order of keys in the body does not matter.
      EXPECT_EQ(json::parse(r.body), c.body) << c.tool << " " << c.args;
      EXPECT_EQ(r.headers.at("content-type"), "application/json") << c.tool;
    }
  }
}

TEST_F(McpTools, RepliesBecomeToolResults) {
  std::string status_body;
  unsigned status = 200;
  // The handler captures both variables by reference, so assigning them before a call sets the
  // next reply.
  StubServer stub([&](const StubServer::Request&) { return StubServer::Response{status, status_body}; });
  auto list_agents = [&] { return call(stub.base(), "list_agents", nullptr); };

  // The reply is parsed and printed again with two spaces of indent and its keys sorted, so alpha
  // comes before zeta, while é stays a plain character and is not escaped.
  status_body = R"({"zeta":[],"alpha":{"b":1,"a":"é"}})";
  EXPECT_EQ(list_agents(), json::parse(R"({"content":[{"type":"text","text":
      "{\n  \"alpha\": {\n    \"a\": \"é\",\n    \"b\": 1\n  },\n  \"zeta\": []\n}"}]})"));

  // The body of a failed reply is not parsed: it follows the status line as it is, even when it
  // looks like broken JSON.
  status = 500;
  status_body = "boom: {not json}";
  EXPECT_EQ(list_agents(), json::parse(R"({"content":[{"type":"text","text":
      "500 Internal Server Error: boom: {not json}"}],"isError":true})"));
  status = 400;
  status_body = "to is required";
  EXPECT_EQ(text_of(list_agents()), "400 Bad Request: to is required");

  // A success without a JSON body is an error, not an empty success.
  status = 204;
  status_body = "";
  auto empty = list_agents();
  EXPECT_EQ(empty["isError"], true);
  EXPECT_NE(text_of(empty).find("parse error"), std::string::npos) << empty;
  status = 200;
  // The status alone does not make a success; the body must parse as well.
  status_body = "not json";
  EXPECT_EQ(list_agents()["isError"], true);
}

TEST_F(McpTools, TaskColumnFilter) {
  // Holds entries that must not upset the filter: one without a column, one that is not an object,
  // and one whose column is a number.
  const auto board = json::parse(
      R"([{"id":"1","col":"doing"},{"id":"2","col":"done"},{"id":"3","col":"doing"},{"id":"4"},"x",{"id":"5","col":3}])");
  std::string reply = board.dump();
  StubServer stub([&](const StubServer::Request&) { return StubServer::Response{200, reply}; });
  // The result carries the list as text inside a content item, so it is parsed again before
  // comparing.
  auto tasks = [&](const json& args) { return json::parse(text_of(call(stub.base(), "list_tasks", args))); };
  EXPECT_EQ(tasks({{"col", "doing"}}), json::parse(R"([{"id":"1","col":"doing"},{"id":"3","col":"doing"}])"));
  // An empty text is still a filter, and no task has that column, so nothing is left.
  EXPECT_EQ(tasks({{"col", ""}}), json::array());
  // A column that is not text means no filter, so the whole board comes back and not just entry 5,
  // whose column is also 3.
  EXPECT_EQ(tasks({{"col", 3}}), board);
  EXPECT_EQ(tasks(json::object()), board);
  EXPECT_EQ(tasks(nullptr), board);
  // Filtering something that is not a list gives an empty list, but without a filter the reply
  // passes through unchanged.
  reply = R"({"not":"a list"})";
  EXPECT_EQ(tasks({{"col", "doing"}}), json::array());
  EXPECT_EQ(tasks(json::object()), json::parse(reply));
}

TEST_F(McpTools, ImageResult) {
  json reply;
  // The reply is serialised at the time of each request, so the loop can swap it between calls.
  StubServer stub([&](const StubServer::Request&) { return StubServer::Response{200, reply.dump()}; });
  struct Case {
    json reply;
    json want;
  };
  // A note goes on a second line of the text, and an empty one adds no line break. A reply with no
  // members still gives both items, with null image data and an empty path.
  const Case cases[] = {
      {{{"data", "QUJD"}, {"mime", "image/png"}, {"path", "/r/logo.png"}, {"note", "resized"}},
       json::parse(R"({"content":[{"type":"image","data":"QUJD","mimeType":"image/png"},
                                  {"type":"text","text":"Saved image to /r/logo.png\nresized"}]})")},
      {{{"data", "QUJD"}, {"mime", "image/webp"}, {"path", "/r/x.webp"}, {"note", ""}},
       json::parse(R"({"content":[{"type":"image","data":"QUJD","mimeType":"image/webp"},
                                  {"type":"text","text":"Saved image to /r/x.webp"}]})")},
      {json::object(), json::parse(R"({"content":[{"type":"image","data":null,"mimeType":null},
                                                  {"type":"text","text":"Saved image to "}]})")},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    EXPECT_EQ(call(stub.base(), "generate_image", {{"prompt", "p"}, {"out", "/r/x"}}), c.want) << c.reply;
  }
  auto down = mcp::call("http://127.0.0.1:" + std::to_string(testing_support::free_port()),
                        {{"name", "generate_image"}, {"arguments", {{"prompt", "p"}}}});
  EXPECT_EQ(down["isError"], true);
  // On failure there is just the error item, with no image item beside it.
  EXPECT_EQ(down["content"].size(), 1u);
}

TEST_F(McpTools, ServerDown) {
  const auto base = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  // The text stops at the opening bracket because the cause inside differs between systems. Each
  // message must start with this and end with the closing bracket.
  const std::string prefix = "corvantis isn't running at " + base + "; start it first (";
  for (auto tool : {"list_tasks", "add_task", "update_task", "delete_task", "spawn_session", "announce_done",
                    "send_message", "list_agents", "message_me", "generate_image", "read_messages"}) {
    // Empty arguments are enough for each of these tools to get as far as connecting, so members
    // the catalogue marks as required are not checked before the request.
    auto r = call(base, tool, json::object());
    EXPECT_EQ(r["isError"], true) << tool;
    EXPECT_TRUE(text_of(r).starts_with(prefix)) << tool << ": " << text_of(r);
    EXPECT_TRUE(text_of(r).ends_with(")")) << tool;
  }
}

TEST_F(McpTools, RefusedBeforeAnyRequest) {
  // The stub would answer with success, so a call that slipped through would show up in the result
  // as well as in the log.
  StubServer stub([](const StubServer::Request&) { return StubServer::Response{200, "{}"}; });
  struct Case {
    json params;
    std::string text;
  };
  // A missing or non-text name is treated as empty, which leaves the message ending in a space.
  // Names of tools and models are matched with case: List_tasks and Opus are both refused.
  // Arguments given as a list or a text are refused, whereas leaving them out is accepted
  // elsewhere.
  const Case cases[] = {
      {nullptr, "unknown tool "},
      {json::object(), "unknown tool "},
      {{{"name", 5}}, "unknown tool "},
      {{{"name", "ontology"}}, "unknown tool ontology"},
      {{{"name", "List_tasks"}}, "unknown tool List_tasks"},
      {{{"name", "ontology_nope"}, {"arguments", json::object()}}, "unknown tool ontology_nope"},
      {{{"name", "spawn_session"}, {"arguments", {{"model", "Opus"}}}}, "unknown model Opus"},
      {{{"name", "spawn_session"}, {"arguments", {1, 2}}}, "arguments must be an object"},
      {{{"name", "spawn_session"}, {"arguments", "go"}}, "arguments must be an object"},
      {{{"name", "spawn_session"}, {"arguments", {{"preset", "no-such-preset"}}}}, "unknown preset no-such-preset"},
  };
  for (const auto& c : cases) {
    auto r = mcp::call(stub.base(), c.params);
    // Compares the whole result, so an extra member or a second content item would fail too.
    EXPECT_EQ(r, json({{"content", {{{"type", "text"}, {"text", c.text}}}}, {"isError", true}})) << c.params;
  }
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(McpTools, SpawnBodyMergesPreset) {
  const presets::Preset qa{"qa", "Tests things", "sonnet", "high", "You are QA.", true, false};
  // Stands in for the real lookup, so the merge is tested against one known preset whatever
  // presets exist.
  auto named = [&](std::string_view n) -> std::optional<presets::Preset> {
    if (n == "qa") return qa;
    return std::nullopt;
  };
  struct Case {
    json args;
    json want;
  };
  // Values the caller passes win over the preset, but personas are joined: the preset's comes
  // first, then the heading, then the caller's text with its blanks kept. A persona of blanks, or
  // one that is not text, counts as not passed. A null effort stays null because its key is
  // present, while a null model ends as the default opus.
  const Case cases[] = {
      {{{"preset", "qa"}, {"cwd", "/w"}},
       {{"preset", "qa"},
        {"cwd", "/w"},
        {"persona", "You are QA."},
        {"model", "sonnet"},
        {"effort", "high"},
        {"target", "local"},
        {"spawned", true}}},
      {{{"preset", "qa"}, {"persona", "  \t\n "}},
       {{"preset", "qa"},
        {"persona", "You are QA."},
        {"model", "sonnet"},
        {"effort", "high"},
        {"target", "local"},
        {"spawned", true}}},
      {{{"preset", "qa"}, {"persona", " check login "}, {"model", "haiku"}, {"effort", nullptr}},
       {{"preset", "qa"},
        {"persona", "You are QA.\n\n## This task\n check login "},
        {"model", "haiku"},
        {"effort", nullptr},
        {"target", "local"},
        {"spawned", true}}},
      // A model key holding null is present: the preset's model is not used.
      {{{"preset", "qa"}, {"model", nullptr}, {"persona", 7}},
       {{"preset", "qa"},
        {"persona", "You are QA."},
        {"model", "opus"},
        {"effort", "high"},
        {"target", "local"},
        {"spawned", true}}},
      // A preset that is not a text is not looked up and stays as it is.
      {{{"preset", 3}, {"persona", "mine"}},
       {{"preset", 3}, {"persona", "mine"}, {"model", "opus"}, {"target", "local"}, {"spawned", true}}},
  };
  for (const auto& c : cases) {
    auto body = mcp::spawn_body(c.args, named);
    // Stops the test on an error, as the next line dereferences the result.
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, c.want) << c.args;
  }
  // The preset has a valid model, but the caller's unknown one is refused and not quietly replaced
  // by it.
  auto bad = mcp::spawn_body({{"preset", "qa"}, {"model", "gpt"}}, named);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown model gpt");
}

TEST_F(McpTools, SpawnWithABuiltInPreset) {
  StubServer stub([](const StubServer::Request&) { return StubServer::Response{200, R"({"ok":true})"}; });
  // Kept in a variable because p refers into it and is still used after the call.
  const auto all = presets::all();
  ASSERT_FALSE(all.empty());
  // Whichever preset comes first will do, since the expected values are taken from its own
  // members.
  const auto& p = all.front();
  auto r = call(stub.base(), "spawn_session",
                {{"cwd", "/w"}, {"prompt", "go"}, {"preset", p.name}, {"persona", "Fix the login."}});
  EXPECT_FALSE(r.contains("isError")) << r;
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The caller gave no model or effort, so both come from the preset, while the persona is the
  // preset's followed by the task text.
  EXPECT_EQ(json::parse(reqs[0].body), json({{"cwd", "/w"},
                                             {"prompt", "go"},
                                             {"preset", p.name},
                                             {"persona", p.persona + "\n\n## This task\nFix the login."},
                                             {"model", p.model},
                                             {"effort", p.effort},
                                             {"target", "local"},
                                             {"spawned", true}}));
}

TEST_F(McpTools, Identity) {
  EXPECT_EQ(mcp::me(), identity());
  ::unsetenv("CLAUDE_CODE_SESSION_ID");
  // Without the variable the sender is an empty text, and the member is still there.
  EXPECT_EQ(mcp::me()["from"], "");
  // Leaving out the recipient and passing a null one differ: std::nullopt gives no "to" member, as
  // announce_done needs, while a JSON null is sent as null, as in a send_message without a
  // recipient. The text may be any JSON value, here the number 4.
  EXPECT_EQ(mcp::bus_post("done", std::nullopt, "t"),
            json({{"from", ""}, {"ppid", ::getppid()}, {"kind", "done"}, {"text", "t"}}));
  EXPECT_EQ(mcp::bus_post("message", json(), 4),
            json({{"from", ""}, {"ppid", ::getppid()}, {"kind", "message"}, {"text", 4}, {"to", nullptr}}));
}

}  // namespace
