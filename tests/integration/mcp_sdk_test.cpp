// The official MCP client (the TypeScript SDK, run by node) drives
// `corvantis mcp` over stdio and must see exactly what an agent would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agents/mcp_tools.hpp"
#include "agents/setup_sql.hpp"
#include "support/paths.hpp"
#include "support/postgrest.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {
using json = nlohmann::json;
using testing_support::StubServer;
using testing_support::TempDir;

// The check for the installed SDK and the path of the client script both start from this
// directory, which the build passes in as a macro.
const std::filesystem::path kTests = CORVANTIS_TESTS_DIR;

// Runs the client script; its report, or a test failure.
json drive(const std::map<std::string, std::string>& env, const json& calls) {
  // Looks for the SDK before starting node, so a missing install gives one clear message instead
  // of a module error from the script. ADD_FAILURE doesn't leave the function, and the null json
  // returned here is not an object, so the caller's ASSERT_TRUE(report.is_object()) is what ends
  // the test.
  if (!std::filesystem::exists(kTests / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    ADD_FAILURE() << "the MCP client is not installed: run scripts/test-services";
    return json();
  }
  // The client gets the binary to launch and the list of calls as JSON in its arguments; its
  // standard input is empty.
  auto r = testing_support::run({"node", (kTests / "mcp" / "client.mjs").string(), CORVANTIS_BIN, calls.dump()}, env,
                                "", 120000);
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, bad output parses to a discarded value. That lets the check below
  // print what the script wrote, and a discarded value is no object either, so callers stop at the
  // same assertion.
  auto report = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
  return report;
}

// Builds the expected result of one tool call: a content array holding a single text item. The
// innermost braces are the key and value pairs, the next pair makes the object and the outer one
// the array. isError is left out on success, and since results are compared whole, a reply
// carrying "isError": false would not match.
json text_result(std::string text, bool error = false) {
  json j = {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}};
  if (error) j["isError"] = true;
  return j;
}

TEST(McpSdk, ListsAndCallsToolsThroughTheServer) {
  // The target includes the query string, so "/api/bus?since=4" matches none of the three paths
  // and gets the last reply, as do the two POSTs to /api/bus and /api/local/new. The agents path
  // fails on purpose, to show how a server error reaches the client.
  StubServer stub([](const StubServer::Request& r) -> StubServer::Response {
    if (r.target == "/api/todos") return {200, R"([{"id":"a","col":"doing"},{"id":"b","col":"done"}])"};
    if (r.target == "/api/bus/agents") return {500, "agents list broke"};
    if (r.target == "/api/image") return {200, R"({"data":"iVBORw0KGgo=","mime":"image/png","path":"/r/logo.png"})"};
    return {200, R"({"ok":true,"seq":7})"};
  });
  TempDir home;
  // The order matters twice: results[i] answers calls[i], and the recorded requests keep the same
  // numbers because the one call that is not forwarded, no_such_tool, stands last.
  const json calls = {
      {{"name", "list_tasks"}, {"arguments", {{"col", "doing"}}}},
      {{"name", "send_message"}, {"arguments", {{"text", "hello"}}}},
      {{"name", "spawn_session"}, {"arguments", {{"cwd", "/w"}, {"prompt", "go"}, {"model", "sonnet"}}}},
      {{"name", "generate_image"}, {"arguments", {{"prompt", "a logo"}, {"out", "/r/logo"}}}},
      {{"name", "list_agents"}, {"arguments", json::object()}},
      {{"name", "read_messages"}, {"arguments", {{"since", 4}}}},
      {{"name", "no_such_tool"}, {"arguments", json::object()}},
  };
  // The session id set here comes back below as the "from" of the posted message.
  auto report = drive({{"HOME", home.path().string()},
                       {"CORVANTIS_PORT", std::to_string(stub.port())},
                       {"CLAUDE_CODE_SESSION_ID", "sess-42"}},
                      calls);
  ASSERT_TRUE(report.is_object());

  EXPECT_EQ(report["server"], json::parse(R"({"name":"corvantis","version":"0.1.2"})"));
  EXPECT_EQ(report["capabilities"], json::parse(R"({"tools":{}})"));
  EXPECT_EQ(report["instructions"], onto::instructions());
  // The same catalogue the server builds, presets read from the same HOME.
  ::setenv("HOME", home.path().c_str(), 1);
  // mcp::tools() runs in the test process, so it needs the same HOME as the client's server to
  // find the same presets.
  EXPECT_EQ(report["tools"], mcp::tools());
  // Both sides above come from one builder and would still agree if it lost a tool; the fixed
  // count shows that. Adding or removing a tool means changing it.
  ASSERT_EQ(report["tools"].size(), 19u);

  const auto& results = report["results"];
  ASSERT_EQ(results.size(), calls.size());
  // The stub sent two tasks with "id" first. The "done" one is filtered out, and the rest is
  // printed again with an indent of two and sorted keys. The request checked below carries no
  // filter, so the column is picked on the tool's side.
  EXPECT_EQ(results[0], text_result("[\n  {\n    \"col\": \"doing\",\n    \"id\": \"a\"\n  }\n]"));
  EXPECT_EQ(results[1], text_result("{\n  \"ok\": true,\n  \"seq\": 7\n}"));
  // The image reply is split in two: data and mime become an image item, and path becomes the text
  // after it.
  EXPECT_EQ(results[3], json::parse(R"({"content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},
                                                   {"type":"text","text":"Saved image to /r/logo.png"}]})"));
  EXPECT_EQ(results[4], text_result("500 Internal Server Error: agents list broke", true));
  // An unknown tool is an ordinary result marked as an error, so the client's call returns instead
  // of throwing a protocol error.
  EXPECT_EQ(results[6], text_result("unknown tool no_such_tool", true));

  // What reached the server: method, path and body of each forwarded call.
  auto reqs = stub.requests();
  // Seven calls make six requests, as the unknown tool is refused before any request is sent.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /api/todos");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /api/bus");
  // The call gave just the text; the tool adds the rest. ppid must be the node process that
  // launched the server, and a missing recipient is sent as an explicit null.
  EXPECT_EQ(json::parse(reqs[1].body), json({{"from", "sess-42"},
                                             {"ppid", report["clientPid"]},
                                             {"kind", "message"},
                                             {"text", "hello"},
                                             {"to", nullptr}}));
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "POST /api/local/new");
  // target and spawned are added by the tool; the other three fields are the call's arguments
  // passed on.
  EXPECT_EQ(json::parse(reqs[2].body),
            json({{"cwd", "/w"}, {"prompt", "go"}, {"model", "sonnet"}, {"target", "local"}, {"spawned", true}}));
  EXPECT_EQ(reqs[3].method + " " + reqs[3].target, "POST /api/image");
  EXPECT_EQ(reqs[4].method + " " + reqs[4].target, "GET /api/bus/agents");
  EXPECT_EQ(reqs[5].method + " " + reqs[5].target, "GET /api/bus?since=4");
}

TEST(McpSdk, ServerNotRunning) {
  TempDir home;
  // A port with no listener, so both tools meet a refused connection.
  const auto port = std::to_string(testing_support::free_port());
  auto report = drive({{"HOME", home.path().string()}, {"CORVANTIS_PORT", port}},
                      {{{"name", "list_agents"}, {"arguments", json::object()}},
                       {{"name", "add_task"}, {"arguments", {{"text", "x"}}}}});
  ASSERT_TRUE(report.is_object());
  for (const auto& r : report["results"]) {
    EXPECT_EQ(r["isError"], true);
    auto text = r["content"][0]["text"].get<std::string>();
    // Compared up to the opening bracket, since the detail after it is left open.
    EXPECT_TRUE(text.starts_with("corvantis isn't running at http://127.0.0.1:" + port + "; start it first (")) << text;
  }
}

TEST(McpSdk, OntologyToolsReachTheStore) {
  testing_support::Supabase sb;
  // The setup SQL is written for a Supabase project, which has these already; a plain PostgreSQL
  // needs them first. nullif turns an empty setting into null, so the cast to uuid gives null
  // instead of an error.
  sb.db.sql(
      "create schema if not exists auth;\n"
      "create or replace function auth.uid() returns uuid language sql stable as $$ select "
      "nullif(current_setting('request.jwt.claim.sub', true), '')::uuid $$;\n"
      "create role authenticated;\n");
  ASSERT_EQ(sb.db.psql(std::string(setup_sql::text())).status, 0);
  TempDir home;
  auto env = sb.env();
  env["HOME"] = home.path().string();
  // No corvantis server listens here, so the calls below can succeed just by going to the store
  // directly.
  env["CORVANTIS_PORT"] = std::to_string(testing_support::free_port());
  // The entity is named both ways, "Person" and "people", and the search "ad" has to find "Ada"
  // whatever the case.
  auto report =
      drive(env, {{{"name", "ontology_create"},
                   {"arguments", {{"entity", "Person"}, {"fields", {{"name", "Ada"}, {"status", "active"}}}}}},
                  {{"name", "ontology_list"}, {"arguments", {{"entity", "people"}, {"search", "ad"}}}},
                  {{"name", "ontology_get"}, {"arguments", {{"entity", "Person"}, {"id", "nope"}}}},
                  {{"name", "ontology_schema"}, {"arguments", {{"entity", "roles"}}}}});
  ASSERT_TRUE(report.is_object());
  const auto& results = report["results"];
  ASSERT_EQ(results.size(), 4u);
  auto created = json::parse(results[0]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(created["name"], "Ada");
  EXPECT_FALSE(results[0].contains("isError"));
  // The text is the record written as indented JSON with sorted keys.
  EXPECT_EQ(results[0]["content"][0]["text"], created.dump(2));
  auto listed = json::parse(results[1]["content"][0]["text"].get<std::string>());
  // The database is new, so the list is exactly the record just created, with the same fields.
  EXPECT_EQ(listed, json::array({created}));
  EXPECT_EQ(results[2], text_result("id must be a record id (uuid)", true));
  EXPECT_EQ(json::parse(results[3]["content"][0]["text"].get<std::string>())["links"],
            json::parse(R"([{"kind":"performs","from":"Person"}])"));
}

TEST(McpSdk, SavedPresetShowsInTheNextToolList) {
  testing_support::ServerProcess server;
  const json preset = {{"name", "tester"},
                       {"role", "Checks the build"},
                       {"model", "haiku"},
                       {"effort", "low"},
                       {"persona", "You test."}};
  // The client shares the server's HOME, so a preset saved over HTTP lands where the tool list
  // reads its presets. Listing before and after the PUT in one client run shows that the catalogue
  // is not fixed at the start.
  auto report = drive({{"HOME", server.home().string()}, {"CORVANTIS_PORT", std::to_string(server.port())}},
                      {{{"list", true}},
                       {{"http", {{"method", "PUT"}, {"path", "/api/presets"}, {"body", preset}}}},
                       {{"list", true}}});
  ASSERT_TRUE(report.is_object());
  const auto& results = report["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[1]["status"], 200) << results[1];
  // Picks the fifth tool by position, so a change in the catalogue's order must be followed here.
  // The value is returned as a copy.
  auto preset_of = [](const json& tools) { return tools[4]["inputSchema"]["properties"]["preset"]; };
  const auto before = preset_of(results[0]), after = preset_of(results[2]);
  EXPECT_EQ(results[0], report["tools"]);
  ASSERT_FALSE(before["enum"].empty());
  EXPECT_EQ(std::count(before["enum"].begin(), before["enum"].end(), json("tester")), 0);
  EXPECT_EQ(after["enum"].back(), "tester");
  EXPECT_EQ(after["enum"].size(), before["enum"].size() + 1);
  // A new preset goes last in the enum and in the description alike, joined by "; " as name and
  // role.
  EXPECT_EQ(after["description"], before["description"].get<std::string>() + "; tester: Checks the build");
}

}  // namespace
