#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::FakeBin;
using testing_support::ServerProcess;
using testing_support::StubServer;
using testing_support::TempDir;

// The four routes of the outside feeders, mounted on the real server with a
// Linear stand-in and a fake `gh`.
class FeederRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::default_state();
    s.workspaces.front().cyrus.clear();  // nothing may leave the machine
    s.linear_key = "lin_api_key";
    testing_support::write_text(home.path() / ".corvantis/state.json", settings::to_file(s));
    fakes.set_output("gh", R"([{"number":12,"title":"T","state":"OPEN","url":"u","isDraft":false}])");
    ServerProcess::Options o;
    o.home = home.path();
    o.env = fakes.env();
    o.env["CORVANTIS_URL_LINEAR"] = linear.base();
    server = std::make_unique<ServerProcess>(o);
  }
  outside::Response get(const std::string& path) { return testing_support::get(server->base() + path); }

  // Members are destroyed in reverse order, so the server goes before the stub, the fake and the
  // home it uses.
  TempDir home;
  FakeBin fakes{{"gh"}};
  // The reply is picked by a piece of the query text; a request that matches neither piece gets
  // the 401 that the activities check relies on.
  StubServer linear{[](const StubServer::Request& r) {
    if (r.body.find("teams(first") != std::string::npos)
      return StubServer::Response{200,
                                  R"({"data":{"organization":{"urlKey":"acme"},"teams":{"nodes":[{"key":"ENG"}]}}})"};
    if (r.body.find("issue(id") != std::string::npos)
      return StubServer::Response{200, R"({"data":{"issue":{"identifier":"ENG-1","title":"T"}}})"};
    return StubServer::Response{401, "{}"};
  }};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(FeederRoutes, AnswerThroughTheRouter) {
  auto links = get("/api/links");
  EXPECT_EQ(links.status, 200u);
  EXPECT_EQ(json::parse(links.body)["linkers"][0]["pattern"], "\\b(?:ENG)-\\d{1,7}\\b");
  EXPECT_EQ(linear.requests().at(0).headers.at("authorization"), "lin_api_key");

  auto card = get("/api/preview/linear/ENG-1");
  EXPECT_EQ(card.status, 200u);
  EXPECT_EQ(json::parse(card.body)["title"], "T");
  EXPECT_EQ(get("/api/preview/jira/ENG-1").body, "no jira provider configured");
  EXPECT_EQ(get("/api/preview/linear/eng-1").status, 502u);

  auto acts = get("/api/cyrus/abc-123/activities");
  EXPECT_EQ(acts.status, 502u);
  EXPECT_EQ(acts.body, "Linear: 401 Unauthorized");
  EXPECT_EQ(get("/api/cyrus/xyz/activities").body, "bad session id");

  auto pr = get("/api/code/pr?repo=acme/widget&branch=fix%2Fspeed");
  EXPECT_EQ(pr.status, 200u);
  // The route reshapes what `gh` printed: isDraft is dropped, and with no checks given the counts
  // are zero.
  EXPECT_EQ(pr.body, R"({"number":12,"title":"T","state":"OPEN","url":"u",)"
                     R"("checks":{"passed":0,"failed":0,"pending":0},"preview":null})");
  // The %2F of the query must reach `gh` as a plain slash.
  EXPECT_EQ(fakes.calls("gh").at(0).argv.at(5), "fix/speed");
  EXPECT_EQ(get("/api/code/pr?repo=acme/widget&branch=main").body, "null");
  auto missing = get("/api/code/pr?repo=acme/widget");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string")) << missing.body;
  // Still the one call made for fix/speed: neither main nor the request without a branch ran `gh`.
  EXPECT_EQ(fakes.calls("gh").size(), 1u);
}

}  // namespace
