#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::get;
using testing_support::send_json;
using testing_support::ServerProcess;
using testing_support::StubServer;
using testing_support::TempDir;
using testing_support::write_text;

const std::string kToken = "sk-ant-oat01-SECRET-TOKEN";

json body(const outside::Response& r) {
  return json::parse(r.body);
}

StubServer::Response api_error(unsigned status, const std::string& message) {
  return {status, json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", message}}}}.dump()};
}

json page(json data, bool more, json last) {
  return {{"data", std::move(data)}, {"has_more", more}, {"last_id", std::move(last)}};
}

json ask(const std::string& rid, json input = {{"command", "ls"}}) {
  return {{"type", "control_request"},
          {"request_id", rid},
          {"created_at", "2026-12-01T10:00:00Z"},
          {"request",
           {{"subtype", "can_use_tool"},
            {"tool_name", "Bash"},
            {"display_name", "Run ls"},
            {"input", std::move(input)},
            {"tool_use_id", "toolu_" + rid}}}};
}

// The Anthropic API as a loopback stand-in: the handler of each test answers
// per path; requests are logged by the stub.
class CloudRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(home.path() / ".claude/.credentials.json",
               json{{"claudeAiOauth", {{"accessToken", kToken}, {"expiresAt", 4102444800000}}}}.dump());
    write_text(home.path() / ".claude.json", json{{"oauthAccount", {{"organizationUuid", "org-42"}}}}.dump());
  }
  ServerProcess start(const StubServer& api) {
    return ServerProcess(ServerProcess::Options{.env = {{"CORVANTIS_URL_ANTHROPIC", api.base()}}, .home = home.path()});
  }
  TempDir home;
};

TEST_F(CloudRoutes, EventsKeepConversationAndPendingAcrossPages) {
  std::vector<json> convo;
  for (int i = 0; i < 250; ++i) convo.push_back({{"type", i % 2 ? "assistant" : "user"}, {"n", i}, {"signature", "x"}});
  convo.push_back({{"type", "user"}, {"isMeta", true}});
  convo.push_back({{"type", "user"}, {"isMeta", true}, {"origin", {{"kind", "peer"}}}, {"n", "peer"}});
  std::vector<json> first = {ask("r1"),
                             ask("r2"),
                             {{"type", "control_response"}, {"response", {{"request_id", "r2"}}}},
                             {{"type", "control_request"}, {"request_id", "r3"}, {"request", {{"subtype", "other"}}}}};
  StubServer api([&](const StubServer::Request& r) -> StubServer::Response {
    if (r.target == "/v1/sessions/session_a/events?limit=1000") return {200, page(first, true, "ev 1/+").dump()};
    if (r.target == "/v1/sessions/session_a/events?limit=1000&after_id=ev%201%2F%2B")
      return {200, page(convo, false, "ev2").dump()};
    if (r.target == "/v1/sessions/session_a/events?limit=1000&after_id=ev2")
      return {200, page({}, false, nullptr).dump()};
    return {404, "{}"};
  });
  auto s = start(api);
  auto r = get(s.base() + "/api/cloud/session_a/events");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = body(r);
  ASSERT_EQ(j["events"].size(), 200u);
  EXPECT_EQ(j["events"][0]["n"], 51);  // 251 kept of 252: the meta line is not conversation
  EXPECT_EQ(j["events"][199]["n"], "peer");
  EXPECT_FALSE(j["events"][0].contains("signature"));
  ASSERT_EQ(j["pending"].size(), 1u);
  EXPECT_EQ(j["pending"][0]["request_id"], "r1");

  // The next read starts after the last position.
  r = get(s.base() + "/api/cloud/session_a/events");
  EXPECT_EQ(body(r)["events"].size(), 200u);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.headers.at("authorization"), "Bearer " + kToken);
    EXPECT_EQ(q.headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(q.headers.at("anthropic-beta"), "ccr-byoc-2025-07-29");
    EXPECT_FALSE(q.headers.contains("x-organization-uuid"));
  }
}

TEST_F(CloudRoutes, PagingStopsWithoutANewPosition) {
  std::atomic<int> endless{0};
  StubServer api([&](const StubServer::Request& r) -> StubServer::Response {
    if (r.target.starts_with("/v1/sessions/session_same/"))
      return {200, page({{{"type", "user"}}}, true, "same").dump()};
    if (r.target.starts_with("/v1/sessions/session_none/")) return {200, page({}, true, nullptr).dump()};
    if (r.target.starts_with("/v1/sessions/session_endless/"))
      return {200, page({}, true, "p" + std::to_string(++endless)).dump()};
    return {404, "{}"};
  });
  auto s = start(api);
  EXPECT_EQ(get(s.base() + "/api/cloud/session_same/events").status, 200u);
  EXPECT_EQ(get(s.base() + "/api/cloud/session_none/events").status, 200u);
  EXPECT_EQ(get(s.base() + "/api/cloud/session_endless/events").status, 200u);
  int same = 0, none = 0;
  for (const auto& q : api.requests()) {
    same += q.target.starts_with("/v1/sessions/session_same/");
    none += q.target.starts_with("/v1/sessions/session_none/");
  }
  EXPECT_EQ(same, 2);  // the first page, then once more after "same"
  EXPECT_EQ(none, 1);
  EXPECT_EQ(endless.load(), 50);
}

TEST_F(CloudRoutes, IdsAndBlankMessagesAreRefused) {
  StubServer api([](const StubServer::Request&) -> StubServer::Response { return {200, "{}"}; });
  auto s = start(api);
  const std::vector<std::pair<std::string, bool>> ids = {{"session_" + std::string(91, 'a'), true},
                                                         {"session_" + std::string(92, 'a'), false},
                                                         {"sessionX", false},
                                                         {"session_a.b", false},
                                                         {"session_", true},
                                                         {"Session_a", false}};
  for (const auto& [id, ok] : ids) {
    auto e = get(s.base() + "/api/cloud/" + id + "/events");
    EXPECT_EQ(e.status, ok ? 200u : 400u) << id;
    if (!ok) {
      EXPECT_EQ(e.body, "bad session id");
    }
    auto p = send_json("POST", s.base() + "/api/cloud/" + id + "/permission", {{"request_id", "x"}, {"allow", true}});
    EXPECT_EQ(p.status, ok ? 404u : 400u) << id;
  }
  for (std::string text : {"   ", "\xC2\xA0\t\xE3\x80\x80", ""}) {
    auto r = send_json("POST", s.base() + "/api/cloud/session_a/send", {{"text", text}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "bad session id or empty message");
  }
  EXPECT_EQ(send_json("POST", s.base() + "/api/cloud/session_a.b/send", {{"text", "hi"}}).body,
            "bad session id or empty message");
  EXPECT_TRUE(api.requests().size() == 2u);  // the two valid ids' events reads
}

TEST_F(CloudRoutes, SendPostsTheUntrimmedTextWithTheOrganization) {
  StubServer api([](const StubServer::Request&) -> StubServer::Response { return {200, R"({"data":[]})"}; });
  auto s = start(api);
  auto r = send_json("POST", s.base() + "/api/cloud/session_a/send", {{"text", "  hello  "}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(body(r), (json{{"ok", true}}));
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/sessions/session_a/events");
  EXPECT_EQ(reqs[0].headers.at("x-organization-uuid"), "org-42");
  EXPECT_EQ(reqs[0].headers.at("anthropic-beta"), "ccr-byoc-2025-07-29");
  auto sent = json::parse(reqs[0].body);
  ASSERT_EQ(sent["events"].size(), 1u);
  auto ev = sent["events"][0];
  EXPECT_EQ(ev["message"], (json{{"role", "user"}, {"content", "  hello  "}}));
  EXPECT_EQ(ev["type"], "user");
  EXPECT_EQ(ev["session_id"], "session_a");
  EXPECT_TRUE(ev["parent_tool_use_id"].is_null());
  EXPECT_EQ(ev["uuid"].get<std::string>().size(), 36u);

  write_text(home.path() / ".claude.json", R"({"oauthAccount":{}})");
  r = send_json("POST", s.base() + "/api/cloud/session_a/send", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "no organizationUuid in ~/.claude.json");
}

TEST_F(CloudRoutes, PermissionAnswersOnceWithAnswersOrDenial) {
  StubServer api([](const StubServer::Request& r) -> StubServer::Response {
    if (r.method == "POST") return {200, "{}"};
    if (r.target.find("after_id") != std::string::npos) return {200, page({}, false, "e1").dump()};
    return {200,
            page({ask("q1", {{"questions", json::array()}, {"answers", "old"}}), ask("q2", "text input")}, false, "e1")
                .dump()};
  });
  auto s = start(api);
  ASSERT_EQ(body(get(s.base() + "/api/cloud/session_p/events"))["pending"].size(), 2u);

  const json answers = {{"Which?", "A"}};
  auto r = send_json("POST", s.base() + "/api/cloud/session_p/permission",
                     {{"request_id", "q1"}, {"allow", true}, {"answers", answers}});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The array form is read the same way.
  r = send_json("POST", s.base() + "/api/cloud/session_p/permission", json::array({"q2", true, answers}));
  ASSERT_EQ(r.status, 200u) << r.body;
  r = send_json("POST", s.base() + "/api/cloud/session_p/permission", {{"request_id", "q1"}, {"allow", false}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "no such pending request; refresh the session");

  std::vector<json> posted;
  for (const auto& q : api.requests())
    if (q.method == "POST") {
      EXPECT_EQ(q.headers.at("x-organization-uuid"), "org-42");
      posted.push_back(json::parse(q.body)["events"][0]);
    }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["type"], "control_response");
  EXPECT_EQ(posted[0]["response"]["subtype"], "success");
  EXPECT_EQ(posted[0]["response"]["request_id"], "q1");
  EXPECT_EQ(posted[0]["response"]["response"],
            (json{{"behavior", "allow"},
                  {"updatedInput", {{"questions", json::array()}, {"answers", answers}}},
                  {"toolUseID", "toolu_q1"},
                  {"tool_name", "Bash"}}));
  EXPECT_EQ(posted[1]["response"]["response"]["updatedInput"], "text input");
  EXPECT_TRUE(body(get(s.base() + "/api/cloud/session_p/events"))["pending"].empty());

  // Denial, on a fresh request.
  StubServer api2([](const StubServer::Request& r) -> StubServer::Response {
    if (r.method == "POST") return {200, "{}"};
    return {200, page({ask("d1")}, false, "e1").dump()};
  });
  auto s2 = start(api2);
  ASSERT_EQ(get(s2.base() + "/api/cloud/session_d/events").status, 200u);
  r = send_json("POST", s2.base() + "/api/cloud/session_d/permission", {{"request_id", "d1"}, {"allow", false}});
  ASSERT_EQ(r.status, 200u);
  auto deny = json::parse(api2.requests().back().body)["events"][0]["response"]["response"];
  EXPECT_EQ(deny, (json{{"behavior", "deny"},
                        {"message", "Denied from Corvantis"},
                        {"toolUseID", "toolu_d1"},
                        {"tool_name", "Bash"}}));
  // A body of the wrong shape never reaches the handler's checks.
  EXPECT_EQ(send_json("POST", s2.base() + "/api/cloud/session_d/permission", {{"allow", true}}).status, 422u);
}

TEST_F(CloudRoutes, InboxReadsWaitingSessionsAtTheSameTime) {
  // Session one answers only once session two's read has arrived: read one
  // after the other, session one would be left out.
  std::mutex m;
  std::condition_variable cv;
  bool two_asked = false;
  StubServer api([&](const StubServer::Request& r) -> StubServer::Response {
    if (r.target == "/v1/sessions?limit=100") {
      json data = json::array();
      data.push_back({{"id", "session_one"}, {"title", "One"}, {"session_status", "requires_action"}});
      data.push_back({{"id", "session_idle"}, {"title", "Idle"}, {"session_status", "idle"}});
      data.push_back({{"id", "session_two"}, {"title", "Two"}, {"session_status", "requires_action"}});
      data.push_back({{"id", "session_old"}, {"title", "Old"}, {"session_status", "archived"}});
      return {200, json{{"data", data}, {"has_more", false}}.dump()};
    }
    if (r.target.starts_with("/v1/sessions/session_two/")) {
      {
        std::lock_guard g(m);
        two_asked = true;
      }
      cv.notify_all();
      return {200, page({ask("t1")}, false, "x").dump()};
    }
    if (r.target.starts_with("/v1/sessions/session_one/")) {
      std::unique_lock g(m);
      if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return two_asked; })) return api_error(500, "late");
      return {200, page({ask("o1"), ask("o2", json::object({{"big", std::string(5000, 'b')}}))}, false, "x").dump()};
    }
    return {404, "{}"};
  });
  auto s = start(api);
  auto r = get(s.base() + "/api/inbox");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto items = body(r);
  ASSERT_EQ(items.size(), 3u) << items.dump();
  std::set<std::string> ids;
  for (const auto& i : items) ids.insert(i["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"o1", "o2", "t1"}));
  EXPECT_EQ(items[0]["session"], "session_one");
  EXPECT_EQ(items[0]["title"], "One");
  EXPECT_EQ(items[0]["source"], "cloud");
  EXPECT_EQ(items[0]["tool"], "Bash");
  EXPECT_EQ(items[0]["display"], "Run ls");
  EXPECT_EQ(items[0]["asked"], "2026-12-01T10:00:00Z");
  for (const auto& i : items)
    if (i["id"] == "o2") {
      EXPECT_LT(i["input"]["big"].get<std::string>().size(), 4100u);
    }
  for (const auto& q : api.requests()) EXPECT_FALSE(q.target.starts_with("/v1/sessions/session_idle"));
}

TEST_F(CloudRoutes, InboxWithNothingWaitingAndTokenFailures) {
  StubServer api([](const StubServer::Request&) -> StubServer::Response {
    return {200, R"({"data":[{"id":"session_x","session_status":"running"}],"has_more":false})"};
  });
  auto s = start(api);
  auto r = get(s.base() + "/api/inbox");
  EXPECT_EQ(body(r), json::array());
  EXPECT_EQ(api.requests().size(), 1u);

  // A refused token: the API's own message, never the token.
  StubServer refusing([](const StubServer::Request&) { return api_error(401, "invalid token " + kToken); });
  auto s2 = start(refusing);
  for (const auto& path : {"/api/inbox", "/api/cloud/session_a/events"}) {
    r = get(s2.base() + path);
    EXPECT_EQ(r.status, 500u) << path;
    EXPECT_TRUE(r.body.starts_with("401 Unauthorized: invalid token")) << r.body;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
  }
  r = send_json("POST", s2.base() + "/api/cloud/session_a/send", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.find(kToken), std::string::npos);

  // No credentials at all, and credentials without a token.
  std::filesystem::remove(home.path() / ".claude/.credentials.json");
  TempDir bin;
  write_text(bin.path() / "security", "#!/bin/sh\nexit 44\n");
  std::filesystem::permissions(bin.path() / "security", std::filesystem::perms::owner_all);
  ServerProcess bare(ServerProcess::Options{
      .env = {{"CORVANTIS_URL_ANTHROPIC", api.base()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}},
      .home = home.path()});
  r = get(bare.base() + "/api/inbox");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with("no Claude credentials")) << r.body;
  write_text(home.path() / ".claude/.credentials.json", R"({"claudeAiOauth":{}})");
  r = get(bare.base() + "/api/cloud/session_a/events");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "no accessToken in credentials");

  // A credentials file cut short in the middle of the token: the reader's
  // failure is shown, never the text it read.
  const std::string secret = "sk-ant-oat01-SECRET";
  write_text(home.path() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":")" + secret);
  for (const auto& path : {"/api/inbox", "/api/cloud/session_a/events", "/api/snapshot"}) {
    r = get(bare.base() + path);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << path << ": " << r.body;
    EXPECT_NE(r.body.find("parse error at line 1, column"), std::string::npos) << path << ": " << r.body;
  }
}

// Without a keychain (no `security` program, as on Linux) the reply says
// which file is missing and how it is made.
TEST_F(CloudRoutes, MissingLoginNamesTheFile) {
  StubServer api([](const StubServer::Request&) -> StubServer::Response { return {200, "{}"}; });
  std::filesystem::remove(home.path() / ".claude/.credentials.json");
  TempDir bin;
  ServerProcess s(ServerProcess::Options{
      .env = {{"CORVANTIS_URL_ANTHROPIC", api.base()}, {"PATH", bin.path().string() + ":/usr/bin:/bin"}},
      .home = home.path()});
  const auto file = (home.path() / ".claude/.credentials.json").string();
  auto r = get(s.base() + "/api/inbox");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            "no Claude credentials: " + file + " does not exist (signing in with any `claude` command writes it)");
  write_text(home.path() / ".claude/.credentials.json", "\xFF{}");
  r = get(s.base() + "/api/cloud/session_a/events");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body,
            "no Claude credentials: " + file + " is not UTF-8 text (signing in with any `claude` command writes it)");
}

}  // namespace
