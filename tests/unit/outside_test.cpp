/*
 * Sends requests through the outside functions to servers on this machine and checks what arrives
 * there and what comes back. A plain send gives a reply or an error text, judge_json then turns a
 * reply into JSON or a message, and send_detailed also says at which stage a request failed and
 * bounds the body. StubServer records well-formed exchanges, while RawServer writes its replies
 * byte by byte, so that they can be cut short or lack a length. Several tests change environment
 * variables, because the base addresses and the proxy are read from there.
 */
#include "core/outside.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/outside_detailed.hpp"
#include "support/raw_server.hpp"
#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {
using testing_support::StubServer;

TEST(GetJson, JudgesStatusAndBody) {
  StubServer stub([](const StubServer::Request& r) {
    StubServer::Response res;
    if (r.target == "/ok") res.body = R"({"a":1})";
    if (r.target == "/404") res = {404, R"({"error":{"message":"no such thing"}})"};
    if (r.target == "/500") res = {500, R"({"error":"plain"})"};
    if (r.target == "/empty") res = {200, ""};
    if (r.target == "/html502") res = {502, "<html>bad gateway</html>", "text/html"};
    if (r.target == "/odd") res = {599, R"({"error":{"message":"m"}})"};
    return res;
  });
  // Joins the two steps a caller takes: the result of send, reply or failure, goes straight into
  // judge_json.
  auto judge = [&](const std::string& path) {
    outside::Request req;
    req.url = stub.base() + path;
    req.timeout = std::chrono::seconds(10);
    return outside::judge_json(outside::send(req));
  };
  EXPECT_EQ(*judge("/ok"), nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(judge("/404").error(), "404 Not Found: no such thing");
  // The message is looked for in error.message. Here error is a string, not an object, so the
  // general "request failed" stands in for it.
  EXPECT_EQ(judge("/500").error(), "500 Internal Server Error: request failed");
  EXPECT_TRUE(judge("/empty").error().starts_with("error decoding response body"));
  // The body is parsed before the status is judged: an HTML page sent with a 502 is reported as
  // undecodable, not as a bad gateway.
  EXPECT_TRUE(judge("/html502").error().starts_with("error decoding response body"));
  // 599 has no reason phrase, so the number is followed directly by the colon.
  EXPECT_EQ(judge("/odd").error(), "599: m");
}

TEST(Outside, SendsMethodHeadersAndBodyAndHonoursTheTimeLimit) {
  StubServer stub([](const StubServer::Request& r) {
    StubServer::Response res;
    res.body = r.body;
    // Far longer than the 200 ms allowed below, so the time limit ends the request well before the
    // reply is due.
    if (r.target == "/slow") res.delay_ms = 3000;
    return res;
  });
  outside::Request req;
  req.method = "PATCH";
  req.url = stub.base() + "/x?q=1";
  req.headers = {{"X-Key", "v"}};
  req.body = "payload";
  auto r = outside::send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "payload");
  auto seen = stub.requests().back();
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/x?q=1");
  // The header was sent as "X-Key"; the stub keeps names in lower case, so that is how it must be
  // looked up.
  EXPECT_EQ(seen.headers["x-key"], "v");

  req.url = stub.base() + "/slow";
  req.timeout = std::chrono::milliseconds(200);
  auto slow = outside::send(req);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("/slow"), std::string::npos);
}

TEST(Outside, BaseUrlOverride) {
  ::setenv("CORVANTIS_URL_EXAMPLE", "http://127.0.0.1:9", 1);
  // The name is put in upper case to form the variable: "example" is looked up as
  // CORVANTIS_URL_EXAMPLE. The second name has no variable set, so its default comes back.
  EXPECT_EQ(outside::base_url("example", "https://example.invalid"), "http://127.0.0.1:9");
  EXPECT_EQ(outside::base_url("other", "https://other.invalid"), "https://other.invalid");
}

TEST(Outside, FormEncodingKeepsAValueWhole) {
  // A space becomes '+', so a real plus has to be written %2B or it would be read back as a space.
  EXPECT_EQ(outside::form_encode("a&b=c+d%e f,()"), "a%26b%3Dc%2Bd%25e+f%2C%28%29");
}

}  // namespace

namespace {

// Addresses come from the settings: only the web's two schemes are spoken,
// never a local file.
TEST(Outside, SpeaksOnlyHttpAndHttps) {
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    outside::Request req{.url = url, .timeout = std::chrono::seconds(5)};
    auto r = outside::send(req);
    ASSERT_FALSE(r) << url;
    // The wording matters: nothing is expected to answer on port 1, so a failure alone could also
    // be a connection that was tried and refused.
    EXPECT_NE(r.error().find("not supported"), std::string::npos) << r.error();
  }
}

}  // namespace

namespace {

// A proxy named by the environment serves outside addresses only: one that
// does not exempt loopback must not cut the program off from this machine,
// whichever way the address is written.
TEST(Outside, LoopbackIsReachedDirectlyAndOtherHostsThroughTheProxy) {
  StubServer proxy([](const StubServer::Request&) { return StubServer::Response{200, "via proxy", "text/plain"}; });
  StubServer local([](const StubServer::Request&) { return StubServer::Response{200, "direct", "text/plain"}; });
  // Both spellings are set, and the exemption lists are removed below, so nothing in the
  // environment keeps loopback away from the proxy. The reply's body then tells which server
  // answered.
  for (const char* k : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(k, proxy.base().c_str(), 1);
  for (const char* k : {"no_proxy", "NO_PROXY"}) ::unsetenv(k);
  const auto port = std::to_string(local.port());
  // Nothing listens on ::1 here: going direct shows as a refused connection.
  struct Case {
    std::string url;
    bool answered;
  };
  // The same machine written with and without a scheme, in mixed case, in the short form of the
  // IPv4 address and as IPv6.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/a", true},
      {"http://localhost:" + port + "/b", true},
      {"http://127.0.0.1:" + port + "/c?q=1", true},
      {"127.0.0.1:" + port + "/x", true},
      {"localhost:" + port + "/x", true},
      {"LocalHost:" + port, true},
      {"http://127.1:" + port + "/x", true},
      {"127.1:" + port + "/x", true},
      {"http://[::1]:" + port + "/x", false},
      {"[::1]:" + port + "/x", false},
  };
  for (const auto& c : cases) {
    auto r = outside::send({.url = c.url, .timeout = std::chrono::seconds(10)});
    if (c.answered) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->body, "direct") << c.url;
    } else {
      EXPECT_FALSE(r) << c.url;
    }
    // Checked for the unanswered cases too: there a failure counts as direct only if the proxy saw
    // nothing.
    EXPECT_TRUE(proxy.requests().empty()) << c.url;
  }
  // This address is reserved for documentation, so the answer can come only from the proxy.
  auto outer = outside::send({.url = "http://192.0.2.1:7/far", .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(outer->body, "via proxy");
  auto bare = outside::send({.url = "192.0.2.1:7/bare", .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0].target, "http://192.0.2.1:7/far");
  EXPECT_EQ(proxy.requests()[1].target, "http://192.0.2.1:7/bare");
}

// Where a request failed: before any reply (nobody answers there), while
// reading the reply, or because its body passed the bound, counted as it
// arrives whether or not a length was declared.
TEST(Outside, FailuresSayWhereTheyHappened) {
  using Stage = outside::Failure::Stage;
  const std::string big(5000, 'x');
  StubServer stub([&](const StubServer::Request&) { return StubServer::Response{200, big, "text/plain"}; });
  // /cut declares 100 bytes and sends 5, so the reply starts but can't be completed. /stream gives
  // no length and ends by closing, so its size is known only by counting.
  testing_support::RawServer raw([&](const std::string& target) -> std::string {
    if (target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
    if (target == "/stream") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
    if (target == "/small") return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big.substr(0, 1000);
    return "";  // the connection closes with no reply
  });
  struct Case {
    std::string url;
    std::optional<Stage> stage;  // none: a reply
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/", Stage::before_reply},
      {raw.base() + "/silent", Stage::before_reply},
      {raw.base() + "/cut", Stage::reading},
      {stub.base() + "/big", Stage::too_large},
      {raw.base() + "/stream", Stage::too_large},
      {raw.base() + "/small", std::nullopt},
  };
  for (const auto& c : cases) {
    // The bound is 1000 bytes and is inclusive: /small sends exactly 1000 and passes, while the
    // 5000 bytes of /big and /stream do not.
    auto r = outside::send_detailed({.url = c.url, .timeout = std::chrono::seconds(10)}, 1000);
    if (!c.stage) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text;
      EXPECT_EQ(r->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().stage, *c.stage) << c.url << ": " << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("error sending request for url (" + c.url + "): ")) << r.error().text;
  }
}

}  // namespace
