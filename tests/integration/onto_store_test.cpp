// The ontology tools against a real PostgreSQL behind the PostgREST-compatible
// test server, with the project's setup SQL applied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agents/onto_tools.hpp"
#include "agents/setup_sql.hpp"
#include "support/postgrest.hpp"

using namespace corvantis;

namespace {
using json = nlohmann::json;

// What a Supabase project has before the setup SQL runs.
constexpr const char* kPrelude =
    "create schema if not exists auth;\n"
    "create or replace function auth.uid() returns uuid language sql stable as $$ select "
    "nullif(current_setting('request.jwt.claim.sub', true), '')::uuid $$;\n"
    "create role authenticated;\n";

// The cast to unsigned char matters: toupper has undefined behaviour for a negative char. The
// tests use this to send ids in upper case and see that the store still matches them.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// GoogleTest builds a new fixture object for each test, so home_ and sb_ start anew each time and
// the row counts below include only what the running test made.
class OntoStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must run before the setup SQL. PostgreSQL has no "if not exists" for create role, so a
    // second run against the same server would fail.
    sb_.db.sql(kPrelude);
    // psql hands back a status and the error text instead of a result. A fatal failure in SetUp
    // keeps the test body from running against a half-built schema.
    auto setup = sb_.db.psql(std::string(setup_sql::text()));
    ASSERT_EQ(setup.status, 0) << setup.err;
    ::setenv("HOME", home_.path().c_str(), 1);
    // The tools run inside this process and find the store through its environment. The final 1
    // overwrites values left by an earlier test, which nothing here restores.
    for (const auto& [k, v] : sb_.env()) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets a
  // null json; r.error() is evaluated only then, since the streamed text is built only for a
  // failed check.
  json ok(std::string_view tool, const json& args) {
    auto r = onto::call(tool, args);
    EXPECT_TRUE(r) << tool << " " << args << ": " << r.error();
    return r ? *r : json();
  }
  // The mirror of ok(): a call that succeeds gives an empty string here, so a comparison with the
  // wanted message fails as well.
  std::string fails(std::string_view tool, const json& args) {
    auto r = onto::call(tool, args);
    EXPECT_FALSE(r) << tool << " " << args << " gave " << *r;
    return r ? std::string() : r.error();
  }
  // Keeps the order of the rows, so comparing the result checks the sorting along with the
  // content.
  static std::vector<std::string> names(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["name"]);
    return out;
  }

  testing_support::TempDir home_;
  testing_support::Supabase sb_;
};

// One long walk in which later steps use the records and links of earlier ones, so the order of
// the blocks matters.
TEST_F(OntoStore, PeopleAndTeams) {
  auto ada = ok("ontology_create",
                {{"entity", "Person"},
                 {"fields", {{"name", "Ada Lovelace"}, {"email", "ada+work@example.com"}, {"status", "active"}}}});
  // Entities are accepted in several spellings, here "people" for Person. Grace gets no status,
  // and the null filter below depends on that.
  auto grace = ok("ontology_create", {{"entity", "people"}, {"fields", {{"name", "Grace Hopper"}}}});
  auto core = ok("ontology_create", {{"entity", "team"}, {"fields", {{"name", "Core"}, {"description", "the core"}}}});
  // Checked fatally because turning a null id into a string further down would throw.
  ASSERT_TRUE(ada["id"].is_string());
  // A uuid in text form is 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(ada["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(ada["email"], "ada+work@example.com");
  EXPECT_TRUE(ada.contains("created_at"));
  const std::string ada_id = ada["id"], grace_id = grace["id"], core_id = core["id"];

  // Listing: sorted by name, searched inside the name, filtered, limited.
  struct Case {
    json args;
    std::vector<std::string> want;
  };
  // "HOP" finds Hopper, so case is ignored, while "a(d)a" finds nobody because parentheses are not
  // treated as a pattern that would match "Ada". A null in where selects rows whose column is
  // null.
  const Case lists[] = {
      {{{"entity", "Person"}}, {"Ada Lovelace", "Grace Hopper"}},
      {{{"entity", "Person"}, {"search", "HOP"}}, {"Grace Hopper"}},
      {{{"entity", "Person"}, {"search", "a(d)a"}}, {}},
      {{{"entity", "Person"}, {"where", {{"status", nullptr}}}}, {"Grace Hopper"}},
      {{{"entity", "Person"}, {"where", {{"status", "active"}, {"email", "ada+work@example.com"}}}}, {"Ada Lovelace"}},
      {{{"entity", "Person"}, {"limit", 1}}, {"Ada Lovelace"}},
      // Each value is one literal value: its "&" adds no pair of its own.
      {{{"entity", "Person"}, {"where", {{"name", "Ada Lovelace"}}}}, {"Ada Lovelace"}},
      {{{"entity", "Person"}, {"where", {{"name", "Ada Lovelace&limit=5"}}}}, {}},
      {{{"entity", "Person"}, {"search", "x&or=(status.is.null)"}}, {}},
  };
  for (const auto& c : lists) EXPECT_EQ(names(ok("ontology_list", c.args)), c.want) << c.args;

  // Links go one way only, both ends must exist, and a link is made once.
  const json member = {{"from_entity", "Person"},
                       {"from_id", upper(ada_id)},
                       {"kind", "member of"},
                       {"to_entity", "Team"},
                       {"to_id", core_id}};
  auto link = ok("ontology_link", member);
  // The id was sent in upper case and comes back in the form PostgreSQL prints.
  EXPECT_EQ(link["from_id"], ada_id);
  EXPECT_EQ(link["to_type"], "teams");
  EXPECT_EQ(fails("ontology_link", {{"from_entity", "Team"},
                                    {"from_id", core_id},
                                    {"kind", "member of"},
                                    {"to_entity", "Person"},
                                    {"to_id", ada_id}}),
            "Team can't be linked \"member of\" to Person; see ontology_schema for allowed links");
  // PostgreSQL's unique violation, code 23505, reaches the caller inside the 409 text.
  auto dup = fails("ontology_link", member);
  EXPECT_TRUE(dup.starts_with("409 Conflict: ")) << dup;
  EXPECT_NE(dup.find("23505"), std::string::npos) << dup;
  // Well-formed as a uuid, so it is refused for having no record and not for its syntax.
  const std::string nobody = "00000000-0000-4000-8000-000000000000";
  auto dangling = member;
  dangling["to_id"] = nobody;
  EXPECT_EQ(fails("ontology_link", dangling), "no such record: Team " + nobody);
  // Only the first link left a row; the reversed, repeated and dangling ones added none.
  EXPECT_EQ(sb_.db.sql("select count(*) from relationships"), "1\n");

  // Both ends see the link, with the other record's entity and name.
  auto from_ada = ok("ontology_get", {{"entity", "Person"}, {"id", upper(ada_id)}});
  EXPECT_EQ(from_ada["record"]["name"], "Ada Lovelace");
  // The whole array is compared, so an extra link or an extra member would fail too.
  EXPECT_EQ(from_ada["links"], json::array({{{"link_id", link["id"]},
                                             {"direction", "out"},
                                             {"kind", "member of"},
                                             {"entity", "Team"},
                                             {"id", core_id},
                                             {"name", "Core"}}}));
  auto from_core = ok("ontology_get", {{"entity", "teams"}, {"id", core_id}});
  EXPECT_EQ(from_core["links"], json::array({{{"link_id", link["id"]},
                                              {"direction", "in"},
                                              {"kind", "member of"},
                                              {"entity", "Person"},
                                              {"id", ada_id},
                                              {"name", "Ada Lovelace"}}}));
  EXPECT_EQ(ok("ontology_get", {{"entity", "Person"}, {"id", grace_id}})["links"], json::array());

  // Updates: null clears a column, nothing to change answers the record.
  auto changed = ok("ontology_update",
                    {{"entity", "Person"}, {"id", ada_id}, {"fields", {{"status", nullptr}, {"team_id", core_id}}}});
  // Email was not named in the update and must keep its value.
  EXPECT_EQ(changed["status"], nullptr);
  EXPECT_EQ(changed["team_id"], core_id);
  EXPECT_EQ(changed["email"], "ada+work@example.com");
  auto same = ok("ontology_update", {{"entity", "Person"}, {"id", ada_id}, {"fields", json::object()}});
  EXPECT_EQ(same, changed);

  // Deleting the team takes its links with it and clears references to it.
  EXPECT_EQ(ok("ontology_delete", {{"entity", "Team"}, {"id", core_id}})["name"], "Core");
  EXPECT_EQ(sb_.db.sql("select count(*) from relationships"), "0\n");
  auto after = ok("ontology_get", {{"entity", "Person"}, {"id", ada_id}});
  EXPECT_EQ(after["links"], json::array());
  // Ada's team_id was set to the team by the update above; her own record outlives the deletion.
  EXPECT_EQ(after["record"]["team_id"], nullptr);

  // Unlink by the id that ontology_get shows.
  auto guild = ok("ontology_create", {{"entity", "Guild"}, {"fields", {{"name", "Readers"}}}});
  auto joined = ok("ontology_link", {{"from_entity", "Person"},
                                     {"from_id", grace_id},
                                     {"kind", "member of"},
                                     {"to_entity", "Guild"},
                                     {"to_id", guild["id"]}});
  auto shown = ok("ontology_get", {{"entity", "Guild"}, {"id", guild["id"]}});
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(shown["links"].size(), 1u);
  EXPECT_EQ(ok("ontology_unlink", {{"link_id", shown["links"][0]["link_id"]}})["id"], joined["id"]);
  EXPECT_EQ(fails("ontology_unlink", {{"link_id", joined["id"]}}), "no such record");

  // Unknown ids.
  for (auto tool : {"ontology_get", "ontology_delete"})
    EXPECT_EQ(fails(tool, {{"entity", "Team"}, {"id", nobody}}), "no such record") << tool;
  EXPECT_EQ(fails("ontology_update", {{"entity", "Team"}, {"id", nobody}, {"fields", {{"name", "X"}}}}),
            "no such record");
  // With no fields there is nothing to write, yet the missing record must still be reported.
  EXPECT_EQ(fails("ontology_update", {{"entity", "Team"}, {"id", nobody}, {"fields", json::object()}}),
            "no such record");
}

TEST_F(OntoStore, RefusalsOfTheStoreReachTheAgent) {
  // An enum column takes only its listed values; the store says why.
  auto bad = fails("ontology_create", {{"entity", "Task"}, {"fields", {{"name", "t"}, {"priority", "someday"}}}});
  EXPECT_TRUE(bad.starts_with("400 Bad Request: ")) << bad;
  // The refused create left no row behind.
  EXPECT_EQ(names(ok("ontology_list", {{"entity", "Task"}})), std::vector<std::string>{});
}

}  // namespace
