/*
 * Runs the Linear and Cyrus services against local HTTP stubs and checks both what they send and
 * what they make of the replies. The fixture points HOME and the Linear address at its own
 * directory and stub, binds fresh service state, and writes the key into a settings file that the
 * route handlers read. Tests then script a reply, call a handler directly and compare the result.
 * Many of them also count requests, since that is how a cached answer is told from a fetched one.
 * Card building, server naming and server probing are tested without the fixture.
 */
#include "services/links.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core/util.hpp"
#include "run_task.hpp"
#include "services/cyrus.hpp"
#include "support/process_state.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::run_task;
using testing_support::StubServer;
using testing_support::TempDir;

// A stand-in for Linear's GraphQL endpoint: answers by what the query asks
// for, logs every request.
class LinearStub {
 public:
  // The handler picks the first reply whose needle occurs in the decoded query. A body that is not
  // a JSON object is treated as an empty query, because parsing is told not to throw, and with no
  // match the answer is a null data member.
  LinearStub()
      : server_([this](const StubServer::Request& r) {
          std::lock_guard g(lock_);
          const auto body = json::parse(r.body, nullptr, false);
          const auto query = body.is_object() ? body.value("query", "") : "";
          for (const auto& [needle, reply] : replies_)
            if (query.find(needle) != std::string::npos) return reply;
          return StubServer::Response{200, R"({"data":null})"};
        }) {}
  // New replies go to the front, so a later call for the same needle overrides the earlier one.
  // Tests use this to change the answer halfway through.
  void on(const std::string& needle, StubServer::Response reply) {
    std::lock_guard g(lock_);
    replies_.insert(replies_.begin(), {needle, std::move(reply)});
  }
  // Searches the raw request body, not the decoded query, so a needle holding a quote or line
  // break would not match here in its plain form.
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.body.find(needle) != std::string::npos;
    return n;
  }
  std::vector<StubServer::Request> requests() const { return server_.requests(); }
  std::string base() const { return server_.base(); }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, StubServer::Response>> replies_;
  // Declared last on purpose of order: the handler uses lock_ and replies_, so they must be built
  // before the server starts and outlive it when the stub is destroyed.
  StubServer server_;
};

class Linear : public ::testing::Test {
 protected:
  // Each test starts with empty caches of its own.
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("CORVANTIS_URL_LINEAR", stub.base().c_str(), 1);
    links::bind(links_state);
    cyrus::bind(cyrus_state);
    set_key(key);
  }
  // TearDown runs before the fixture's members are destroyed, so the process-wide state is bound
  // again while links_state and cyrus_state still exist.
  void TearDown() override { app::bind(testing_support::process_state()); }
  // Rewrites the whole settings file from the defaults, so nothing from an earlier call carries
  // over. The first workspace's Cyrus list is emptied, and std::nullopt stands for a key that was
  // never set.
  void set_key(std::optional<std::string> k) {
    auto s = settings::default_state();
    s.workspaces.front().cyrus.clear();
    s.linear_key = std::move(k);
    testing_support::write_text(home.path() / ".corvantis/state.json", settings::to_file(s));
  }
  http::Reply get_links() {
    http::Request req;
    return run_task(links::get_links(req));
  }
  // Fills the path parameters by hand, as no router runs here, so even ids that could not appear
  // in a URL reach the handler.
  http::Reply preview(const std::string& kind, const std::string& id) {
    http::Request req;
    req.params = {{"kind", kind}, {"id", id}};
    return run_task(links::get_preview_by_kind_id(req));
  }
  http::Reply activities(const std::string& id) {
    http::Request req;
    req.params = {{"id", id}};
    return run_task(cyrus::get_cyrus_activities(req));
  }

  links::State links_state;
  cyrus::State cyrus_state;
  TempDir home;
  LinearStub stub;
  // Random for each fixture, so finding it in a header or an error text cannot be a coincidence.
  std::string key = "lin_api_" + util::new_uuid();
};

// Eight entries of which two are usable. The others are lower case, empty, not text, missing, or
// hold characters such as the bar and the dot-star that would change the meaning of the pattern
// they are joined into.
const char* const kTeams =
    R"({"data":{"organization":{"urlKey":"acme"},"teams":{"nodes":[{"key":"ENG"},{"key":"OPS"},{"key":"A|B"},
        {"key":"eng"},{"key":".*"},{"key":""},{"key":7},{"nokey":1}]}}})";

TEST_F(Linear, LinkPatternsFromTeamsAreCachedPerKey) {
  stub.on("teams(first: 100)", {200, kTeams});
  auto r = get_links();
  ASSERT_EQ(r.status, 200u) << r.body;
  // ENG and OPS survive and are joined as alternatives, so ENG-42 matches while eng-42 does not.
  // The {id} in the URL is a placeholder that stays in the reply.
  EXPECT_EQ(r.body, R"({"linkers":[{"kind":"linear","pattern":"\\b(?:ENG|OPS)-\\d{1,7}\\b",)"
                    R"("url":"https://linear.app/acme/issue/{id}"}],"errors":[]})");
  const auto sent = stub.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/graphql");
  EXPECT_EQ(sent.headers.at("authorization"), key);
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(sent.body), (json{{"query", "{ organization { urlKey } teams(first: 100) { nodes { key } } }"},
                                          {"variables", json::object()}}));

  // The count still being one after a second call shows that the same body came from the cache.
  EXPECT_EQ(get_links().body, r.body);
  EXPECT_EQ(stub.count("teams"), 1u);
  // A key written with blanks around it is another cache key, but the same
  // key on the wire.
  set_key("  " + key + "\n");
  get_links();
  EXPECT_EQ(stub.count("teams"), 2u);
  EXPECT_EQ(stub.requests().back().headers.at("authorization"), key);
}

// A failing provider does not fail the route: the status stays 200 and the error travels in the
// body. Two calls make two requests, so a passing fault does not stick.
TEST_F(Linear, LinkErrorsAreListedAndNotCached) {
  stub.on("teams", {401, R"({"message":"nope"})"});
  for (int i = 0; i < 2; ++i) {
    auto r = get_links();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"linkers":[],"errors":["linear: Linear: 401 Unauthorized"]})");
  }
  EXPECT_EQ(stub.count("teams"), 2u);

  // With no organization and no teams there is nothing to link, which is an empty result and not
  // an error.
  stub.on("teams", {200, R"({"data":{"organization":null,"teams":{"nodes":[]}}})"});
  EXPECT_EQ(get_links().body, R"({"linkers":[],"errors":[]})");

  // A key of blanks counts as no key, and that too gives an empty list without an error.
  set_key("   ");
  EXPECT_EQ(get_links().body, R"({"linkers":[],"errors":[]})");
}

TEST_F(Linear, GraphQlErrorsNeverCarryTheKey) {
  links::Linear linear(key);
  // The query stays the same throughout, so only the scripted reply decides the result and any
  // caching in gql would show up as a stale answer.
  auto gql = [&] { return run_task(linear.gql("{ viewer { id } }", json::object())); };
  // An errors list wins over the data beside it, even when the status is 200.
  stub.on("viewer", {200, R"({"errors":[{"message":"Entity not found"}],"data":{"x":1}})"});
  EXPECT_EQ(gql().error(), "Linear: Entity not found");
  // The service's message is preferred to the 400 status text, and the key echoed inside it is
  // replaced by asterisks.
  stub.on("viewer", {400, json{{"errors", {{{"message", "bad key " + key}}}}}.dump()});
  EXPECT_EQ(gql().error(), "Linear: bad key ***");
  // An empty errors list has no message to show, so the text falls back to the HTTP status.
  stub.on("viewer", {503, R"({"errors":[]})"});
  EXPECT_EQ(gql().error(), "Linear: 503 Service Unavailable");
  stub.on("viewer", {200, "<html>"});
  EXPECT_EQ(gql().error(), "error decoding response body");
  // Nested past the common reader's limit: refused, not copied until the
  // stack runs out.
  stub.on("viewer", {200, R"({"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}"});
  EXPECT_EQ(gql().error(), "error decoding response body");
  stub.on("viewer", {200, R"({"data":{"viewer":{"id":"u"}}})"});
  EXPECT_EQ(*gql(), (json{{"viewer", {{"id", "u"}}}}));
  // A reply without a data member is a success that holds null, so callers must cope with null.
  stub.on("viewer", {200, R"({})"});
  EXPECT_EQ(*gql(), json());

  ::setenv("CORVANTIS_URL_LINEAR", ("http://127.0.0.1:" + std::to_string(testing_support::free_port())).c_str(), 1);
  // The last scripted reply would have succeeded, so a failure here shows that the address is read
  // again for the call and not kept from when the object was built.
  const auto down = gql();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().find(key), std::string::npos);
}

// Has gaps on purpose: an empty cycle name, a null parent title, a label without a name, one
// without a color, and a child whose identifier is a number and which has no title or state.
const char* const kIssue = R"({"data":{"issue":{
  "identifier":"ENG-42","title":"Make it fast","url":"https://linear.app/acme/issue/ENG-42",
  "priorityLabel":"Urgent","estimate":2.5,"description":"Body","updatedAt":"2026-03-01T10:00:00.000Z",
  "state":{"name":"In Progress","color":"#f2c94c"},"assignee":{"name":"Maya"},"project":{"name":"Speed"},
  "cycle":{"number":12,"name":""},"team":{"key":"ENG","name":"Engineering"},
  "parent":{"identifier":"ENG-40","title":null},
  "labels":{"nodes":[{"name":"perf","color":"#eb5757"},{"color":"#000"},{"name":"ux"}]},
  "children":{"nodes":[{"identifier":"ENG-43","title":"Part","state":{"name":"Done"}},{"identifier":5}]}}}})";

TEST_F(Linear, PreviewCardFieldsAndItsCache) {
  stub.on("issue(id: $id)", {200, kIssue});
  auto r = preview("linear", "ENG-42");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  // The empty cycle name falls back to the number, giving Cycle 12. The unnamed label is dropped,
  // but the child without a usable identifier stays as an entry with empty texts and a null badge.
  EXPECT_EQ(r.body,
            R"({"kind":"linear","id":"ENG-42","title":"Make it fast","url":"https://linear.app/acme/issue/ENG-42",)"
            R"("badge":{"text":"In Progress","color":"#f2c94c"},"subtitle":"Engineering · Speed",)"
            R"("fields":[["Assignee","Maya"],["Priority","Urgent"],["Estimate","2.5 pts"],["Cycle","Cycle 12"],)"
            R"(["Parent","ENG-40 · "]],"chips":[{"text":"perf","color":"#eb5757"},{"text":"ux","color":null}],)"
            R"("body":"Body","related":[{"id":"ENG-43","title":"Part","badge":{"text":"Done","color":null}},)"
            R"({"id":"","title":"","badge":null}],"updated":"2026-03-01T10:00:00.000Z"})");
  // The id travels as a GraphQL variable, so the query text is the same for each issue.
  const auto sent = json::parse(stub.requests().back().body);
  EXPECT_EQ(sent["variables"], (json{{"id", "ENG-42"}}));
  EXPECT_EQ(sent["query"],
            "query($id: String!) { issue(id: $id) {\n"
            "  identifier title url priorityLabel estimate description updatedAt\n"
            "  state { name color } assignee { name } project { name } cycle { number name }\n"
            "  team { key name } parent { identifier title }\n"
            "  labels { nodes { name color } }\n"
            "  children(first: 8) { nodes { identifier title state { name color } } }\n"
            "} }");

  // Served from the cache, even once the key is gone from the settings.
  set_key(std::nullopt);
  EXPECT_EQ(preview("linear", "ENG-42").body, r.body);
  EXPECT_EQ(stub.count("issue(id"), 1u);
  // The cache is held per issue: ENG-43 was never fetched as a card of its own, so it needs the
  // key that is now gone and gets 404.
  EXPECT_EQ(preview("linear", "ENG-43").status, 404u);

  set_key(key);
  ::setenv("CORVANTIS_LINEAR_PREVIEW_MS", "0", 1);
  // With the cache time set to zero the stored card is already too old, so the count goes from one
  // to two.
  EXPECT_EQ(preview("linear", "ENG-42").status, 200u);
  EXPECT_EQ(stub.count("issue(id"), 2u);
  ::unsetenv("CORVANTIS_LINEAR_PREVIEW_MS");
}

TEST_F(Linear, PreviewRefusals) {
  // Each id breaks one part of the form: upper-case team key of at most ten characters, one
  // hyphen, then one to seven digits. ENG-12345678 has eight digits and ABCDEFGHIJK-1 has eleven
  // letters.
  for (const char* id : {"eng-1", "ENG1", "ENG-", "-1", "ENG-12345678", "ABCDEFGHIJK-1", "ENG-1-2", "EN G-1", "É-1"}) {
    auto r = preview("linear", id);
    EXPECT_EQ(r.status, 502u) << id;
    EXPECT_EQ(r.body, "not an issue id") << id;
  }
  // The ids are refused before anything is sent.
  EXPECT_TRUE(stub.requests().empty());
  // The longest accepted parts, seven digits and a ten-letter key, and a key with a digit after
  // its first letter.
  for (const char* id : {"ENG-1", "A1-1234567", "ABCDEFGHIJ-9"}) EXPECT_TRUE(links::issue_id(id)) << id;

  auto jira = preview("jira", "ENG-1");
  EXPECT_EQ(jira.status, 404u);
  EXPECT_EQ(jira.body, "no jira provider configured");

  stub.on("issue(id", {200, R"({"data":{"issue":null}})"});
  EXPECT_EQ(preview("linear", "ENG-404").body, "ENG-404 not found");
  stub.on("issue(id", {200, R"({"errors":[{"message":"Entity not found"}]})"});
  EXPECT_EQ(preview("linear", "ENG-405").body, "Linear: Entity not found");
  // Errors are not cached.
  stub.on("issue(id", {200, kIssue});
  EXPECT_EQ(preview("linear", "ENG-405").status, 200u);

  testing_support::write_text(home.path() / ".corvantis/state.json", "{broken");
  // ENG-406 has not been asked for before, so no cached card can answer and the damaged settings
  // file must be read.
  EXPECT_EQ(preview("linear", "ENG-406").status, 500u);
  EXPECT_EQ(get_links().status, 500u);
}

TEST(LinearCard, FieldsEstimatesAndClipping) {
  // The text "No priority" gives no field at all, and a cycle with a name shows it in place of its
  // number.
  json issue = {{"priorityLabel", "No priority"}, {"cycle", {{"name", "Sprint 3"}, {"number", 3}}}};
  auto card = links::linear_card(issue);
  EXPECT_EQ(card.fields, (std::vector<std::pair<std::string, std::string>>{{"Cycle", "Sprint 3"}}));
  EXPECT_EQ(card.subtitle, "");
  EXPECT_EQ(card.badge, std::nullopt);
  EXPECT_EQ(card.updated, std::nullopt);
  EXPECT_TRUE(links::linear_card(json{{"priorityLabel", "No priority"}}).fields.empty());

  // Whole numbers lose their decimal part and large ones are written out without an exponent. A
  // number held as text is not an estimate and gives no field, which the loop below reads as an
  // empty string.
  struct Est {
    json value;
    std::string want;
  } estimates[] = {{3, "3 pts"}, {0.5, "0.5 pts"}, {1e21, "1000000000000000000000 pts"}, {0.1, "0.1 pts"}, {"3", ""}};
  for (const auto& e : estimates) {
    auto fields = links::linear_card(json{{"estimate", e.value}}).fields;
    EXPECT_EQ(fields.empty() ? "" : fields[0].second, e.want) << e.value;
  }

  // The limit is 2000 bytes, and the ellipsis is added on top only when something was cut, so a
  // text of exactly 2000 bytes stays as it is.
  EXPECT_EQ(links::linear_card(json{{"description", std::string(2500, 'a')}}).body, std::string(2000, 'a') + "…");
  EXPECT_EQ(links::linear_card(json{{"description", std::string(2000, 'a')}}).body, std::string(2000, 'a'));
  // "é" takes bytes 1999 and 2000: it is dropped whole.
  EXPECT_EQ(links::linear_card(json{{"description", std::string(1999, 'a') + "é" + "bbb"}}).body,
            std::string(1999, 'a') + "…");
  // This number is beyond the signed 64-bit range, so the cycle field is left out instead of
  // showing a wrapped value.
  EXPECT_EQ(links::linear_card(json{{"cycle", {{"number", 18446744073709551615ull}}}}).fields.size(), 0u);
}

TEST(CyrusNames, FromTheUrl) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://localhost:3456", "localhost:3456"},
      {"https://alpha.example.dev", "alpha"},
      {"https://alpha.example.dev/x", "alpha"},
      {"localhost:3456", "localhost:3456"},
      {"alpha.example.dev:80", "alpha.example.dev:80"},
      {"http://host/a.b", "host/a"},
      {"http://one://two.x", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(cyrus::server_name(c.url), c.name) << c.url;
}

TEST(CyrusProbe, RecordsInConfiguredOrder) {
  // Its version request fails with 500 while its status request works, so the server still counts
  // as online and only the version is null.
  StubServer slow([](const StubServer::Request& r) {
    if (r.target == "/status")
      return StubServer::Response{200, R"({"status":"idle","extra":1})", "application/json", {}, 300};
    return StubServer::Response{500, R"({"error":{"message":"down"}})"};
  });
  StubServer fast([](const StubServer::Request& r) {
    if (r.target == "/status") return StubServer::Response{200, R"({"uptime":5})"};
    return StubServer::Response{200, R"({"cyrus_cli_version":"0.9.1"})"};
  });
  StubServer sick([](const StubServer::Request&) { return StubServer::Response{503, "{}"}; });
  const auto refused = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  // The base URLs carry one and two trailing slashes, which the records must not show. Results are
  // checked by position, so each must sit where its server was configured, whichever replies
  // first.
  auto records = run_task(cyrus::cyrus(outside::Client{std::chrono::seconds(8)},
                                       {slow.base() + "/", fast.base(), sick.base() + "//", refused}));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (json{{"name", "127"}, {"url", slow.base()}, {"status", "idle"}, {"version", nullptr}}));
  EXPECT_EQ(records[1], (json{{"name", "127"}, {"url", fast.base()}, {"status", nullptr}, {"version", "0.9.1"}}));
  // A failed status request makes the server offline, and its record then has an error in place of
  // the version key.
  EXPECT_EQ(records[2], (json{{"name", "127"},
                              {"url", sick.base()},
                              {"status", "offline"},
                              {"error", "503 Service Unavailable: request failed"}}));
  EXPECT_EQ(records[3]["status"], "offline");
  EXPECT_FALSE(records[3].contains("version"));
  // The wording for a refused connection depends on the system, so only its type is checked.
  EXPECT_TRUE(records[3]["error"].is_string());
  EXPECT_EQ(run_task(cyrus::cyrus(outside::Client{}, {})), json::array());
}

// The first session has an action with an empty parameter, the second has little more than an id
// and no activities, so both ends of the conversion are covered.
const char* const kSessions = R"({"data":{"agentSessions":{"nodes":[
  {"id":"5e3c0d2a-1111-2222-3333-444455556666","status":"active","url":"https://linear.app/s/1",
   "createdAt":"2026-03-01T09:00:00Z","updatedAt":"2026-03-01T10:00:00Z","startedAt":"2026-03-01T09:01:00Z",
   "endedAt":null,"summary":"Working","appUser":{"name":"Cyrus"},
   "issue":{"identifier":"ENG-1","title":"T","url":"u","state":{"name":"Todo","color":"#aaa"}},
   "activities":{"nodes":[{"createdAt":"2026-03-01T10:00:00Z",
     "content":{"__typename":"AgentActivityActionContent","action":"Edit","parameter":"","result":"ok"}}]}},
  {"id":"b","activities":{"nodes":[]}}]}}})";

TEST_F(Linear, CyrusTasksAreCachedErrorsToo) {
  ::setenv("CORVANTIS_CYRUS_TASKS_MS", "0", 1);
  auto state = settings::default_state();
  // A missing key and a key of blanks give the same error. Neither sends a request, which the
  // count at the end of the test relies on.
  EXPECT_EQ(run_task(cyrus::cyrus_tasks(state)).error(), "no Linear API key");
  state.linear_key = " \t ";
  EXPECT_EQ(run_task(cyrus::cyrus_tasks(state)).error(), "no Linear API key");

  state.linear_key = key;
  stub.on("agentSessions(first: 50)", {200, kSessions});
  auto tasks = run_task(cyrus::cyrus_tasks(state));
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0], json::parse(R"({"id":"5e3c0d2a-1111-2222-3333-444455556666","status":"active",
    "url":"https://linear.app/s/1","agent":"Cyrus",
    "issue":{"identifier":"ENG-1","title":"T","url":"u","state":{"name":"Todo","color":"#aaa"}},
    "updated":"2026-03-01T10:00:00Z","started":"2026-03-01T09:01:00Z","ended":null,"summary":"Working",
    "latest":{"kind":"action","text":"Edit","result":"ok","at":"2026-03-01T10:00:00Z"}})"));
  // A session without activities has a null latest, and one without an app user a null agent.
  EXPECT_EQ((*tasks)[1]["latest"], json());
  EXPECT_EQ((*tasks)[1]["agent"], json());
  EXPECT_EQ(json::parse(stub.requests().back().body)["query"],
            "{ agentSessions(first: 50) { nodes { id status url createdAt updatedAt startedAt endedAt summary\n"
            "            appUser { name } issue { identifier title url state { name color } }\n"
            "            activities(first: 1) { nodes { createdAt " +
                std::string(links::ACTIVITY_CONTENT) + " } } } } }");

  stub.on("agentSessions", {200, R"({"errors":[{"message":"rate limited"}]})"});
  auto failed = run_task(cyrus::cyrus_tasks(state));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Linear: rate limited");
  ::setenv("CORVANTIS_CYRUS_TASKS_MS", "600000", 1);
  stub.on("agentSessions", {200, kSessions});
  // The stub would now succeed, but the long cache time keeps the failure from the previous call.
  // The count of two is one success and one failure, so this call sent nothing.
  failed = run_task(cyrus::cyrus_tasks(state));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Linear: rate limited");
  EXPECT_EQ(stub.count("agentSessions"), 2u);
  ::setenv("CORVANTIS_CYRUS_TASKS_MS", "0", 1);
}

TEST_F(Linear, ActivitiesRoute) {
  // An id may hold hex digits and hyphens: x-1 fails on its letter and ab_cd on the underscore.
  for (const char* id : {"", "g", "ab_cd", "x-1"}) {
    auto r = activities(id);
    EXPECT_EQ(r.status, 400u) << id;
    EXPECT_EQ(r.body, "bad session id");
  }
  // The letter a is a valid hex digit, so this id is refused for its length of 65 alone.
  EXPECT_EQ(activities(std::string(65, 'a')).body, "bad session id");
  EXPECT_TRUE(stub.requests().empty());

  // The kind is the type name without its AgentActivity prefix and Content suffix, in lower case,
  // even when both are doubled as in the last entry. That entry's time is inside the content,
  // where it is not looked for, so its time comes out null.
  stub.on("agentSession(id: $id)", {200, R"({"data":{"agentSession":{"activities":{"nodes":[
      {"createdAt":"t2","content":{"__typename":"AgentActivityThoughtContent","body":"thinking"}},
      {"createdAt":"t1","content":{"__typename":"AgentActivityActionContent","action":"Read","parameter":"a.cpp"}},
      {"createdAt":"t0"},
      {"content":{"__typename":"AgentActivityAgentActivityElicitationContentContent","body":"which?","createdAt":"x"}}
  ]}}}})"});
  const std::string uuid = "5E3C0D2A-1111-2222-3333-444455556666";
  auto r = activities(uuid);
  ASSERT_EQ(r.status, 200u) << r.body;
  // Action and parameter are joined by a space, and the order of the reply is kept.
  EXPECT_EQ(json::parse(r.body), json::parse(R"([
      {"kind":"thought","text":"thinking","result":null,"at":"t2"},
      {"kind":"action","text":"Read a.cpp","result":null,"at":"t1"},
      {"kind":"","text":"","result":null,"at":"t0"},
      {"kind":"elicitation","text":"which?","result":null,"at":null}])"));
  const auto sent = json::parse(stub.requests().back().body);
  // The id is sent just as given, upper case included.
  EXPECT_EQ(sent["variables"], (json{{"id", uuid}}));
  EXPECT_EQ(sent["query"], "query($id: String!) { agentSession(id: $id) { activities(first: 40) { nodes { createdAt " +
                               std::string(links::ACTIVITY_CONTENT) + " } } } }");

  // The same id succeeded a moment ago, so seeing the new error shows that activities are not
  // served from a cache. An upstream failure becomes 502, while a missing key below is a 400.
  stub.on("agentSession(id", {401, "{}"});
  r = activities(uuid);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "Linear: 401 Unauthorized");

  set_key("  ");
  r = activities(uuid);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "no Linear API key");
}

}  // namespace
