/*
 * Feeds raw bytes to `corvantis mcp` on standard input and checks the exact lines it writes back,
 * with no client library between. Input is read line by line, and a line that can't be used is
 * dropped while the loop goes on, so most tests put a good request after a bad one and look for
 * its reply. The end of input ends the process with status 0. The last test adds a server that
 * speaks raw HTTP, to see how tool calls report a sound and a broken reply.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/raw_server.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using testing_support::run;
using testing_support::TempDir;

// Each run gets an empty home that lasts until the process has ended. Port 1 stands for no server,
// as the inputs passed through here need none.
testing_support::RunResult mcp(const std::string& input) {
  TempDir home;
  return run({CORVANTIS_BIN, "mcp"}, {{"HOME", home.path().string()}, {"CORVANTIS_PORT", "1"}}, input);
}

TEST(Mcp, FramingAndMethods) {
  // Fourteen lines give nine replies. Silent are the empty line, the text that is not JSON, the
  // notification (it has no id), the batch array and the line with a bad byte. The others are
  // answered in order, even without a "jsonrpc" field, with a carriage return at the end, or with
  // no line feed on the last one.
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "\n"
      "not json\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\r\n"
      "{\"id\":null,\"method\":\"initialize\",\"params\":{\"protocolVersion\":5}}\n"
      "{\"id\":{\"k\":1},\"method\":\"nope\"}\n"
      "{\"id\":3}\n"
      "{\"id\":4,\"method\":\"tools/list\"}\n"
      "{\"id\":5,\"method\":\"tools/call\"}\n"
      "{\"id\":6,\"method\":\"ping\",\"x\":\"\xC3\xA9\"}\n"
      "{\"id\":7,\"method\":\"bad \xff utf8\"}\n"
      "{\"id\":8,\"method\":\"nope \xC3\xA9\"}";  // last line without a line feed
  auto r = mcp(input);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  std::size_t i = 0;
  // Cuts the output at line feeds; a last reply without one fails the test instead of being taken
  // as a line.
  while (i < r.out.size()) {
    auto j = r.out.find('\n', i);
    ASSERT_NE(j, std::string::npos) << "every reply ends in a line feed";
    lines.push_back(r.out.substr(i, j - i));
    i = j + 1;
  }
  ASSERT_EQ(lines.size(), 9u) << r.out;
  // Compared as text, so the sorted keys and the lack of spaces count too.
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  auto init = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(init["id"], "s");
  // A version given as a string is echoed back.
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["capabilities"], nlohmann::json::parse(R"({"tools":{}})"));
  EXPECT_EQ(init["result"]["serverInfo"], nlohmann::json::parse(R"({"name":"corvantis","version":"0.1.2"})"));
  EXPECT_TRUE(init["result"]["instructions"].is_string());
  EXPECT_TRUE(
      lines[1].starts_with(R"({"id":"s","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":)"));
  auto init2 = nlohmann::json::parse(lines[2]);
  // An id that is present but null still gets a reply, unlike a missing id. The version 5 is a
  // number, not a string, so the default is answered instead.
  EXPECT_TRUE(init2["id"].is_null());
  EXPECT_EQ(init2["result"]["protocolVersion"], "2024-11-05");
  // The id may be any JSON value, here an object, and is returned as it came.
  EXPECT_EQ(lines[3], R"({"error":{"code":-32601,"message":"unknown method nope"},"id":{"k":1},"jsonrpc":"2.0"})");
  // A missing method is treated as an empty name, hence the blank at the end of the message.
  EXPECT_EQ(lines[4], R"({"error":{"code":-32601,"message":"unknown method "},"id":3,"jsonrpc":"2.0"})");
  EXPECT_TRUE(nlohmann::json::parse(lines[5])["result"]["tools"].is_array());
  // Without params the tool name is empty too, but this is a tool result with isError, not a
  // JSON-RPC error.
  EXPECT_EQ(lines[6],
            R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})");
  EXPECT_EQ(lines[7], R"({"id":6,"jsonrpc":"2.0","result":{}})");
  // The line that is not UTF-8 is dropped; the server goes on.
  EXPECT_EQ(lines[8],
            "{\"error\":{\"code\":-32601,\"message\":\"unknown method nope \xC3\xA9\"},\"id\":8,\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(r.err, "");
}

TEST(Mcp, LongLinesAndEndOfInput) {
  // 5 MiB on one line is still within the bound tested below, so it gets its normal reply.
  std::string big(5 * 1024 * 1024, 'x');
  auto r = mcp("{\"id\":1,\"method\":\"ping\",\"pad\":\"" + big + "\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // No input at all is a normal end: status 0 and nothing written.
  r = mcp("");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(Mcp, ALinePastTheBoundIsDroppedAndTheLoopGoesOn) {
  // 40 MiB: past the bound of 32 MiB. Well-formed, so only its length can
  // be why it gets no reply; a carriage return too, and a last line without
  // its line feed.
  const std::string huge = "{\"id\":1,\"method\":\"ping\",\"pad\":\"" + std::string(40 * 1024 * 1024, 'x') + "\"}";
  // The long line comes first and last. After the first, reading must pick up at the next line
  // feed for id 2 to be answered; the second ends with the input and must not be taken as a
  // request.
  auto r = mcp(huge + "\n{\"id\":2,\"method\":\"ping\"}\r\n" + huge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Mcp, AnIdNestedPastTheLimitIsDroppedAndTheLoopGoesOn) {
  // The brackets balance, so this is valid JSON and its depth is the reason it gets no reply. An
  // id is copied into the reply, so nesting this deep would have to be parsed and written again.
  const std::size_t depth = 100000;
  auto r = mcp("{\"id\":" + std::string(depth, '[') + std::string(depth, ']') +
               ",\"method\":\"ping\"}\n"
               "{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Mcp, ClosedStandardOutputEndsQuietly) {
  // The reader is gone before the reply is written: exit 0, not SIGPIPE.
  auto r = run({"bash", "-c", "printf '{\"id\":1,\"method\":\"ping\"}\\n' | \"$0\" mcp 1>&-; echo $?", CORVANTIS_BIN});
  EXPECT_EQ(r.out, "0\n");
}

// A proxy in the agent's environment that does not exempt loopback must not
// make the tools report a running server as gone; and a reply that breaks
// off is told apart from a server that is not there.
TEST(Mcp, ToolsReachTheServerPastAProxyAndNameABrokenReply) {
  testing_support::RawServer server([](const std::string& target) -> std::string {
    if (target == "/api/todos")
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n[{";
    const std::string agents = R"([{"name":"helper"}])";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(agents.size()) + "\r\n\r\n" + agents;
  });
  // No one listens on this port, so a request sent through the proxy would fail. The empty
  // no_proxy values take away any exemption for loopback.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  TempDir home;
  auto r = run({CORVANTIS_BIN, "mcp"},
               {{"HOME", home.path().string()},
                {"CORVANTIS_PORT", std::to_string(server.port())},
                {"http_proxy", refusing},
                {"HTTP_PROXY", refusing},
                {"ALL_PROXY", refusing},
                {"no_proxy", ""},
                {"NO_PROXY", ""}},
               "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_agents\"}}\n"
               "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_tasks\"}}\n");
  EXPECT_EQ(r.status, 0);
  // Replies come in the order of the requests: agents up to the first line feed, tasks after it.
  const auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  const auto agents = nlohmann::json::parse(r.out.substr(0, nl))["result"];
  EXPECT_FALSE(agents.contains("isError")) << agents;
  EXPECT_NE(agents["content"][0]["text"].get<std::string>().find("helper"), std::string::npos) << agents;
  const auto tasks = nlohmann::json::parse(r.out.substr(nl + 1))["result"];
  EXPECT_EQ(tasks["isError"], true);
  const auto text = tasks["content"][0]["text"].get<std::string>();
  // The text names the URL that failed, not the "isn't running" message a refused connection gets.
  EXPECT_TRUE(text.starts_with("error sending request for url (" + server.base() + "/api/todos): ")) << text;
}

}  // namespace
