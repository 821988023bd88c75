#include "core/outside.hpp"

#include <gtest/gtest.h>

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
  auto judge = [&](const std::string& path) {
    outside::Request req;
    req.url = stub.base() + path;
    req.timeout = std::chrono::seconds(10);
    return outside::judge_json(outside::send(req));
  };
  EXPECT_EQ(*judge("/ok"), nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(judge("/404").error(), "404 Not Found: no such thing");
  EXPECT_EQ(judge("/500").error(), "500 Internal Server Error: request failed");
  EXPECT_TRUE(judge("/empty").error().starts_with("error decoding response body"));
  EXPECT_TRUE(judge("/html502").error().starts_with("error decoding response body"));
  EXPECT_EQ(judge("/odd").error(), "599: m");
}

TEST(Outside, SendsMethodHeadersAndBodyAndHonoursTheTimeLimit) {
  StubServer stub([](const StubServer::Request& r) {
    StubServer::Response res;
    res.body = r.body;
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
  EXPECT_EQ(seen.headers["x-key"], "v");

  req.url = stub.base() + "/slow";
  req.timeout = std::chrono::milliseconds(200);
  auto slow = outside::send(req);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("/slow"), std::string::npos);
}

TEST(Outside, BaseUrlOverride) {
  ::setenv("CORVANTIS_URL_EXAMPLE", "http://127.0.0.1:9", 1);
  EXPECT_EQ(outside::base_url("example", "https://example.invalid"), "http://127.0.0.1:9");
  EXPECT_EQ(outside::base_url("other", "https://other.invalid"), "https://other.invalid");
}

TEST(Outside, FormEncodingKeepsAValueWhole) {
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
    EXPECT_NE(r.error().find("not supported"), std::string::npos) << r.error();
  }
}

}  // namespace
