// The ontology tools against a recording stand-in for the Supabase REST
// endpoint: the exact requests each tool sends, and what it refuses before
// sending anything.
#include "agents/onto_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {
using json = nlohmann::json;
using testing_support::StubServer;

// Lower-case ids in the 8-4-4-4-12 uuid shape. The cases build malformed ids from them by dropping
// the first character or adding a "0". kPerson holds letters, so its upper-case form is a
// different string, which the test of ontology_get relies on.
const std::string kPerson = "0f8e2a4c-1b2d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kTeam = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
const std::string kLink = "11111111-2222-4333-8444-555555555555";

// Each test gets its own fixture object, and so its own stub, its own empty reply table and its
// own temporary home. The tools find the stub through the environment, so a test can take the
// setup away again by unsetting a variable.
class OntoTools : public ::testing::Test {
 protected:
  // The stub is already listening here, because members are constructed before SetUp runs; its
  // base address can therefore be handed out as the project URL.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("SUPABASE_URL", stub_.base().c_str(), 1);
    ::setenv("SUPABASE_SECRET", "sb_secret_test", 1);
  }
  void TearDown() override {
    ::unsetenv("SUPABASE_URL");
    ::unsetenv("SUPABASE_SECRET");
  }

  std::expected<json, std::string> call(std::string_view name, const json& args) { return onto::call(name, args); }
  // "METHOD target" of every request so far.
  std::vector<std::string> sent() const {
    // Built afresh from the stub's record on each call, and the record grows for the whole test. A
    // test that makes several calls therefore compares the count before and after, or looks at the
    // last entry only.
    std::vector<std::string> out;
    for (const auto& r : stub_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Replies by "METHOD path" (query left out); 200 [] otherwise.
  std::map<std::string, StubServer::Response> replies_;
  testing_support::TempDir home_;
  // Declared after replies_, which the handler reads through this: members are destroyed in
  // reverse order, so the stub goes before the table it reads. The table is consulted when a
  // request arrives, so a test may change a reply between two calls.
  StubServer stub_{[this](const StubServer::Request& r) {
    // Without a '?' find gives npos and substr keeps the whole target. With one, "GET
    // /rest/v1/teams?id=eq.x" and "GET /rest/v1/teams?select=name" share the key "GET
    // /rest/v1/teams" and so the same reply; tests tell them apart by what was sent.
    auto key = r.method + " " + r.target.substr(0, r.target.find('?'));
    auto it = replies_.find(key);
    // An empty array is how the REST endpoint says that no row matched, so a test that sets no
    // reply exercises the "no such record" paths.
    return it == replies_.end() ? StubServer::Response{200, "[]"} : it->second;
  }};
};

TEST_F(OntoTools, RefusedBeforeAnyRequest) {
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  // Some cases pin the order of the checks or how strict they are. The first ontology_link case
  // has a bad from_id as well as no kind, and the missing kind is what is reported. "People" is
  // refused although "people" and "person" are accepted: an entity's name may differ in case, a
  // table's name may not. A link kind is matched exactly, so "Member of" is refused, and "member
  // of" is allowed from Person to Team but not the other way round.
  const Case cases[] = {
      {"ontology_list", json::object(), "entity is required"},
      {"ontology_list", {{"entity", 5}}, "entity is required"},
      {"ontology_list", {{"entity", "Persons"}}, "unknown entity Persons; call ontology_schema for the list"},
      {"ontology_list", {{"entity", "People"}}, "unknown entity People; call ontology_schema for the list"},
      {"ontology_list", {{"entity", "Task"}, {"where", {{"colour", "red"}}}}, "Task has no field colour"},
      {"ontology_get", {{"entity", "person"}, {"id", kPerson.substr(1)}}, "id must be a record id (uuid)"},
      {"ontology_get", {{"entity", "person"}, {"id", 7}}, "id must be a record id (uuid)"},
      {"ontology_create", {{"entity", "Team"}, {"fields", {1, 2}}}, "fields must be an object"},
      {"ontology_create", {{"entity", "Team"}, {"fields", {{"name", "   "}}}}, "fields.name is required"},
      {"ontology_create", {{"entity", "Team"}, {"fields", json::object()}}, "fields.name is required"},
      {"ontology_create", {{"entity", "Team"}, {"fields", {{"name", "A"}, {"id", kTeam}}}}, "id is set automatically"},
      {"ontology_create",
       {{"entity", "Team"}, {"fields", {{"name", "A"}, {"owner_id", kPerson}}}},
       "Team has no field owner_id"},
      {"ontology_update", {{"entity", "Team"}, {"id", kTeam}, {"fields", "x"}}, "fields must be an object"},
      {"ontology_delete", {{"entity", "Team"}, {"id", nullptr}}, "id must be a record id (uuid)"},
      {"ontology_link", {{"from_entity", "Person"}, {"to_entity", "Team"}, {"from_id", "bad"}}, "kind is required"},
      {"ontology_link",
       {{"from_entity", "Person"}, {"to_entity", "Team"}, {"kind", "member of"}, {"from_id", kPerson}, {"to_id", 1}},
       "to_id must be a record id (uuid)"},
      {"ontology_link",
       {{"from_entity", "Team"},
        {"to_entity", "Person"},
        {"kind", "member of"},
        {"from_id", kTeam},
        {"to_id", kPerson}},
       "Team can't be linked \"member of\" to Person; see ontology_schema for allowed links"},
      {"ontology_link",
       {{"from_entity", "Person"},
        {"to_entity", "Team"},
        {"kind", "Member of"},
        {"from_id", kPerson},
        {"to_id", kTeam}},
       "Person can't be linked \"Member of\" to Team; see ontology_schema for allowed links"},
      {"ontology_unlink", {{"link_id", kLink + "0"}}, "link_id must be a record id (uuid)"},
      {"ontology_nope", json::object(), "unknown tool ontology_nope"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    // Stops at a wrongly accepted case, since reading error() from a result that holds a value is
    // undefined. The value is printed only when the assertion fails, so *r is not touched
    // otherwise.
    ASSERT_FALSE(r) << c.tool << " " << c.args << " gave " << *r;
    EXPECT_EQ(r.error(), c.error) << c.tool << " " << c.args;
  }
  // Looked at once, after all the cases: a request sent by any one of them would still be in the
  // record.
  EXPECT_TRUE(sent().empty());
}

TEST_F(OntoTools, ListQueries) {
  struct Case {
    json args;
    std::string target;
  };
  // The part the queries share ends at "limit=", so each case adds the number first and then its
  // filters.
  const std::string base = "GET /rest/v1/tasks?select=*&order=name&limit=";
  // A limit over 500 is cut to 500, zero is kept, and a string, a negative number or a fraction
  // falls back to 50. In a search the characters ( ) * and , become spaces, written as '+':
  // "a(b)*c,d" turns into "a+b++c+d" between the two wildcards. Filters come out in key order,
  // because the JSON object sorts its keys, whatever order the caller used. A null asks for
  // is.null, an array is compared as its JSON text, and a where that isn't an object is ignored.
  const Case cases[] = {
      {{{"entity", "Task"}}, base + "50"},
      {{{"entity", "tasks"}, {"limit", 1000}}, base + "500"},
      {{{"entity", "TASK"}, {"limit", "10"}}, base + "50"},
      {{{"entity", "Task"}, {"limit", -5}}, base + "50"},
      {{{"entity", "Task"}, {"limit", 2.5}}, base + "50"},
      {{{"entity", "Task"}, {"limit", 0}}, base + "0"},
      {{{"entity", "Task"}, {"search", ""}}, base + "50"},
      {{{"entity", "Task"}, {"search", "a(b)*c,d"}}, base + "50&name=ilike.*a+b++c+d*"},
      {{{"entity", "Task"}, {"search", "50%_x"}}, base + "50&name=ilike.*50%25_x*"},
      {{{"entity", "Task"}, {"where", {{"status", nullptr}, {"priority", "high"}, {"estimate_hours", 4}}}},
       base + "50&estimate_hours=eq.4&priority=eq.high&status=is.null"},
      {{{"entity", "Task"}, {"where", {{"status", {1, 2}}}}}, base + "50&status=eq.%5B1%2C2%5D"},
      {{{"entity", "Task"}, {"where", "status"}}, base + "50"},
      // An agent's value is one literal value, never more query pairs.
      {{{"entity", "Task"}, {"where", {{"status", "x&or=(id.eq.1)"}}}}, base + "50&status=eq.x%26or%3D%28id.eq.1%29"},
      {{{"entity", "Task"}, {"search", "a&b=c+d%e f"}}, base + "50&name=ilike.*a%26b%3Dc%2Bd%25e+f*"},
  };
  for (const auto& c : cases) {
    // The stub's record carries over from case to case; the count before the call is what shows
    // that this call sent exactly one request, and that the last entry is its own.
    auto before = sent().size();
    auto r = call("ontology_list", c.args);
    ASSERT_TRUE(r) << r.error();
    // The stub's default reply comes back as it is: a list with no matches is an empty array, not
    // an error.
    EXPECT_EQ(*r, json::array());
    ASSERT_EQ(sent().size(), before + 1);
    EXPECT_EQ(sent().back(), c.target) << c.args;
  }
}

TEST_F(OntoTools, GetFollowsLinksInBothDirections) {
  // kPerson in upper case. The request is expected to carry the lower-case form, as the comparison
  // of sent targets below shows.
  const std::string upper = "0F8E2A4C-1B2D-4E6F-8A9B-0C1D2E3F4A5B";
  // This one reply serves two requests, the read of the record and the later name lookup for the
  // link that points back at the same person, since the table ignores the query.
  replies_["GET /rest/v1/people"] = {200, json::array({{{"id", kPerson}, {"name", "Ada"}}}).dump()};
  replies_["GET /rest/v1/teams"] = {200, R"([{"name":"Core"}])"};
  // One link of each sort: l1 goes out to a known table, l2 comes in from a table that is no
  // entity, and l3 has the record at both ends.
  replies_["GET /rest/v1/relationships"] = {200, json::array({
                                                                 {{"id", "l1"},
                                                                  {"from_type", "people"},
                                                                  {"from_id", kPerson},
                                                                  {"kind", "member of"},
                                                                  {"to_type", "teams"},
                                                                  {"to_id", kTeam}},
                                                                 {{"id", "l2"},
                                                                  {"from_type", "gadgets"},
                                                                  {"from_id", "g1"},
                                                                  {"kind", "uses"},
                                                                  {"to_type", "people"},
                                                                  {"to_id", kPerson}},
                                                                 {{"id", "l3"},
                                                                  {"from_type", "people"},
                                                                  {"from_id", kPerson},
                                                                  {"kind", "mentors"},
                                                                  {"to_type", "people"},
                                                                  {"to_id", kPerson}},
                                                             })
                                                     .dump()};
  auto r = call("ontology_get", {{"entity", "Person"}, {"id", upper}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["record"], json({{"id", kPerson}, {"name", "Ada"}}));
  // The far end decides entity, id and name. For l1 that is the to side, so the team; for l2 it is
  // the from side, whose table is unknown, so entity and name are null but the id stays. l3
  // matches in both directions and is listed once, as "out". The links keep the order of the
  // reply.
  EXPECT_EQ((*r)["links"], json::parse(R"([
    {"link_id":"l1","direction":"out","kind":"member of","entity":"Team","id":")" +
                                       kTeam + R"(","name":"Core"},
    {"link_id":"l2","direction":"in","kind":"uses","entity":null,"id":"g1","name":null},
    {"link_id":"l3","direction":"out","kind":"mentors","entity":"Person","id":")" +
                                       kPerson + R"(","name":"Ada"}
  ])"));
  // The upper-case id was looked up as the store writes it; no lookup for
  // the end whose table is no entity.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /rest/v1/people?id=eq." + kPerson,
                        "GET /rest/v1/relationships?or=%28and%28from_type.eq.people%2Cfrom_id.eq." + kPerson +
                            "%29%2Cand%28to_type.eq.people%2Cto_id.eq." + kPerson + "%29%29",
                        "GET /rest/v1/teams?select=name&id=eq." + kTeam,
                        "GET /rest/v1/people?select=name&id=eq." + kPerson,
                    }));
}

TEST_F(OntoTools, GetFailures) {
  auto r = call("ontology_get", {{"entity", "Person"}, {"id", kPerson}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such record");
  // Just the read of the record: its links aren't asked for once it is known to be missing.
  EXPECT_EQ(sent().size(), 1u);

  replies_["GET /rest/v1/people"] = {200, json::array({{{"id", kPerson}, {"name", "Ada"}}}).dump()};
  // The record is found but its links can't be read, and that fails the whole call. The error is
  // the status with its reason phrase, then the body as it came.
  replies_["GET /rest/v1/relationships"] = {503, "down for a moment", "text/plain"};
  r = call("ontology_get", {{"entity", "Person"}, {"id", kPerson}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "503 Service Unavailable: down for a moment");

  // A failed name lookup leaves the name empty and the call goes on.
  replies_["GET /rest/v1/relationships"] = {200, json::array({{{"id", "l1"},
                                                               {"from_type", "people"},
                                                               {"from_id", kPerson},
                                                               {"kind", "member of"},
                                                               {"to_type", "teams"},
                                                               {"to_id", kTeam}}})
                                                     .dump()};
  replies_["GET /rest/v1/teams"] = {500, "no"};
  r = call("ontology_get", {{"entity", "Person"}, {"id", kPerson}});
  ASSERT_TRUE(r) << r.error();
  // The server answered 500 for the team's name; the link is still listed, with its entity worked
  // out from the table name alone.
  EXPECT_EQ((*r)["links"][0]["name"], nullptr);
  EXPECT_EQ((*r)["links"][0]["entity"], "Team");
}

TEST_F(OntoTools, Writes) {
  // The endpoint answers a write with an array of the affected rows. The replies wrap this row in
  // such an array, and the tools are expected to hand back the row itself.
  const json row = {{"id", kTeam}, {"name", "Core"}, {"status", nullptr}};
  replies_["POST /rest/v1/teams"] = {201, json::array({row}).dump()};
  replies_["PATCH /rest/v1/teams"] = {200, json::array({row}).dump()};
  replies_["GET /rest/v1/teams"] = {200, json::array({row}).dump()};
  // A name of blanks only is refused elsewhere, but " Core " passes and is sent with its spaces:
  // the blank check doesn't trim the value. A null field is passed on as well, not dropped.
  auto r = call("ontology_create", {{"entity", "Team"}, {"fields", {{"name", " Core "}, {"lead_id", nullptr}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, row);
  r = call("ontology_update", {{"entity", "Team"}, {"id", kTeam}, {"fields", {{"status", nullptr}}}});
  ASSERT_TRUE(r) << r.error();
  // Nothing to change: the record as it stands, not "no such record".
  r = call("ontology_update", {{"entity", "Team"}, {"id", kTeam}, {"fields", json::object()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, row);
  // Taken before the last update below, so the indexes 0 to 2 stand for the create, the update
  // with a change and the update without one.
  auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The '?' stays even when there is no query, so the expected target ends with it.
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "POST /rest/v1/teams?");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"name", " Core "}, {"lead_id", nullptr}}));
  // Without return=representation the endpoint would send no row back, and the create would have
  // nothing to return. The stub records header names in lower case.
  EXPECT_EQ(reqs[0].headers.at("prefer"), "return=representation,resolution=merge-duplicates");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "PATCH /rest/v1/teams?id=eq." + kTeam);
  // Null has to reach the endpoint, since it is what clears the column; leaving the key out would
  // mean no change.
  EXPECT_EQ(reqs[1].body, R"({"status":null})");
  // An update with no fields turns into a plain read of the same id, so no PATCH is sent.
  EXPECT_EQ(reqs[2].method + " " + reqs[2].target, "GET /rest/v1/teams?id=eq." + kTeam);

  // A PATCH whose filter matches no row still succeeds with status 200, so only the empty array
  // tells that the record doesn't exist.
  replies_["PATCH /rest/v1/teams"] = {200, "[]"};
  r = call("ontology_update", {{"entity", "Team"}, {"id", kTeam}, {"fields", {{"status", "x"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such record");
}

TEST_F(OntoTools, DeleteAndUnlink) {
  // Nothing deleted: the links are left alone.
  auto r = call("ontology_delete", {{"entity", "Team"}, {"id", kTeam}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such record");
  EXPECT_EQ(sent(), std::vector<std::string>{"DELETE /rest/v1/teams?id=eq." + kTeam});

  const json row = {{"id", kTeam}, {"name", "Core"}};
  replies_["DELETE /rest/v1/teams"] = {200, json::array({row}).dump()};
  r = call("ontology_delete", {{"entity", "Team"}, {"id", kTeam}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, row);
  // Links go second, after the record's deletion has returned a row. They are matched by id at
  // either end, without the table name.
  EXPECT_EQ(sent().back(), "DELETE /rest/v1/relationships?or=%28from_id.eq." + kTeam + "%2Cto_id.eq." + kTeam + "%29");

  // The record is gone but its links are not: the agent is told both.
  replies_["DELETE /rest/v1/relationships"] = {500, "links table locked", "text/plain"};
  r = call("ontology_delete", {{"entity", "Team"}, {"id", kTeam}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Team " + kTeam + " was deleted, but its links were not: 500 Internal Server Error: links table locked");

  // The same failing reply answers here, as only the query differs. No record was deleted by this
  // tool, so the error is passed on without the sentence about one.
  r = call("ontology_unlink", {{"link_id", kLink}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "500 Internal Server Error: links table locked");
  EXPECT_EQ(sent().back(), "DELETE /rest/v1/relationships?id=eq." + kLink);
}

TEST_F(OntoTools, LinkChecksBothEndsFirst) {
  // Both ends are given by table name here, where other cases use the entity name; the messages
  // still say "Team".
  const json args = {
      {"from_entity", "people"}, {"from_id", kPerson}, {"kind", "member of"}, {"to_entity", "teams"}, {"to_id", kTeam}};
  replies_["GET /rest/v1/people"] = {200, json::array({{{"id", kPerson}}}).dump()};
  // The person exists, while the team's lookup gets the default empty array. Both ends are looked
  // up in turn and the POST is not sent.
  auto r = call("ontology_link", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such record: Team " + kTeam);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /rest/v1/people?select=id&id=eq." + kPerson,
                                              "GET /rest/v1/teams?select=id&id=eq." + kTeam}));

  // With both ends present the POST goes out and the store itself rejects the duplicate. Its 409
  // is passed on with the whole JSON body, so the agent can read the reason.
  replies_["GET /rest/v1/teams"] = {200, json::array({{{"id", kTeam}}}).dump()};
  replies_["POST /rest/v1/relationships"] = {
      409, R"({"code":"23505","message":"duplicate key value violates unique constraint"})"};
  r = call("ontology_link", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(409 Conflict: {"code":"23505","message":"duplicate key value violates unique constraint"})");
  auto post = stub_.requests().back();
  EXPECT_EQ(post.target, "/rest/v1/relationships?");
  // The row stores table names, "people" and "teams", not entity names; ontology_get filters on
  // the same from_type and to_type values.
  EXPECT_EQ(json::parse(post.body), json({{"from_id", kPerson},
                                          {"from_type", "people"},
                                          {"kind", "member of"},
                                          {"to_id", kTeam},
                                          {"to_type", "teams"}}));
}

TEST_F(OntoTools, NotSetUp) {
  ::unsetenv("SUPABASE_URL");
  // The arguments are valid, so the missing URL is the only thing that can stop this call. The
  // secret is still set: it isn't enough alone.
  auto r = call("ontology_list", {{"entity", "Team"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Supabase isn't set up; add your project in Corvantis Settings \u2192 Setup");
  // The schema needs no store.
  r = call("ontology_schema", {{"entity", "roles"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["table"], "roles");
}

}  // namespace
