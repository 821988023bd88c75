/*
 * Pins down the ontology model: constants read from the embedded schema, the sorted entity list,
 * table names, lookups, input checks, and the texts built from them. The tests need no fixture or
 * setup. Counts and error texts are compared exactly, so an edit to the schema or to a message
 * shows up here and the expected values have to be changed with it.
 */
#include "agents/onto_model.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

TEST(OntoModel, ConstantsAreReadFromTheEmbeddedSchema) {
  EXPECT_EQ(onto::constant("ONTO").size(), 8u);  // not ONTO_TABLE
  EXPECT_EQ(onto::table_overrides().size(), 6u);
  EXPECT_EQ(onto::field_map().size(), 46u);
  EXPECT_EQ(onto::links().size(), 39u);
  // A plain nlohmann::json object sorts its keys, so the first key here checks that the ordered
  // form keeps the order of the schema.
  const auto& ordered = onto::constant_ordered("ONTO");
  EXPECT_EQ(ordered.begin().key(), "Strategy & Direction");
}

TEST(OntoModel, EntitiesSortedByGroupThenName) {
  const auto& all = onto::entities();
  ASSERT_EQ(all.size(), 53u);
  EXPECT_EQ(all.front().name, "Cost Structure");
  EXPECT_EQ(all.front().group, "Business Model");
  EXPECT_EQ(all.back().name, "Work Mission");
  EXPECT_EQ(all.back().group, "Work Execution");
  // The list is sorted by group, so the index of the first match is where that group begins.
  auto pos = [&](std::string_view group) {
    return std::ranges::find_if(all, [&](const onto::Entity& e) { return e.group == group; }) - all.begin();
  };
  EXPECT_LT(pos("Goals & Objectives"), pos("Organizational Units"));
  const auto goal = onto::entity(nlohmann::json("Goal"));
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->definition, "A qualitative outcome you're working toward \u2014 the \"what\" without the \"how\"");
}

TEST(OntoModel, TableNames) {
  // Names like "people" and "company_values" do not follow from the plural rule and need an
  // override. By the rule, "y" becomes "ies" after a consonant but not in "Day", a run of other
  // characters becomes one underscore, and a leading space is not trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"Person", "people"},
      {"Value", "company_values"},
      {"Key Activity", "key_activities"},
      {"Specialty", "specialties"},
      {"Task Force", "task_forces"},
      {"Day", "days"},
      {"A--B", "a_bs"},
      {"Key Result", "key_results"},
      {"Customer Segment", "customer_segments"},
      {" X", "_xs"},
  };
  for (const auto& [name, table] : cases) EXPECT_EQ(onto::table_of(name), table) << name;
}

TEST(OntoModel, LookupsAndChecks) {
  // An entity is found by its name in any case, or by its table name in exact case. That is why
  // "PERSON" works and "People" does not.
  EXPECT_EQ(onto::entity(nlohmann::json("people"))->name, "Person");
  EXPECT_EQ(onto::entity(nlohmann::json("PERSON"))->name, "Person");
  EXPECT_EQ(onto::entity(nlohmann::json("People")).error(), "unknown entity People; call ontology_schema for the list");
  EXPECT_EQ(onto::entity(nlohmann::json("Persons")).error(),
            "unknown entity Persons; call ontology_schema for the list");
  // A value that is not a string gets the same error as a missing one, not the "unknown entity"
  // text.
  EXPECT_EQ(onto::entity(nlohmann::json(3)).error(), "entity is required");
  EXPECT_EQ(onto::entity(nlohmann::json()).error(), "entity is required");

  const auto project = *onto::entity(nlohmann::json("Project"));
  const auto team = *onto::entity(nlohmann::json("Team"));
  EXPECT_TRUE(onto::check_column(team, "created_by"));
  EXPECT_TRUE(onto::check_column(project, "owner_id"));
  EXPECT_EQ(onto::check_column(team, "owner_id").error(), "Team has no field owner_id");

  EXPECT_EQ(onto::record_fields(project, {{"owner_id", "x"}, {"id", "y"}}).error(), "id is set automatically");
  // Both keys are bad, but a JSON object is walked in key order, so "budget" is reported before
  // "id".
  EXPECT_EQ(onto::record_fields(project, {{"budget", 1}, {"id", "y"}}).error(), "Project has no field budget");
  // Only the field names are checked here; a number for the name passes.
  EXPECT_TRUE(onto::record_fields(project, {{"name", 5}}));
  EXPECT_EQ(onto::record_fields(project, nlohmann::json::array()).error(), "fields must be an object");

  EXPECT_TRUE(onto::uuid(nlohmann::json(std::string(36, '-')), "id"));
  // The id comes back in lower case. The form without dashes is refused, and the second argument
  // is the field name used in the error.
  EXPECT_EQ(*onto::uuid(nlohmann::json("0A1B2C3D-0000-0000-0000-00000000ABCD"), "id"),
            "0a1b2c3d-0000-0000-0000-00000000abcd");
  EXPECT_EQ(onto::uuid(nlohmann::json("0a1b2c3d000000000000000000000000"), "id").error(),
            "id must be a record id (uuid)");
  EXPECT_EQ(onto::uuid(nlohmann::json(5), "to_id").error(), "to_id must be a record id (uuid)");

  // An empty list and a value that is not a list give the same error.
  EXPECT_EQ(onto::first(nlohmann::json::array()).error(), "no such record");
  EXPECT_EQ(onto::first(nlohmann::json::object()).error(), "no such record");
  EXPECT_EQ(onto::first(nlohmann::json::array({1, 2})).value(), 1);
}

TEST(OntoModel, SchemaAndInstructions) {
  // A null entity asks for the whole schema, while a number, further down, is an error.
  auto all = onto::schema({{"entity", nullptr}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["entities"].size(), 53u);
  EXPECT_EQ((*all)["note"].get<std::string>().size(), 198u);

  // The lookup takes the table name too. An entity without fields gives an empty array, not null.
  auto role = onto::schema({{"entity", "roles"}});
  ASSERT_TRUE(role);
  EXPECT_EQ((*role)["fields"], nlohmann::json::array());
  EXPECT_EQ((*role)["links"], nlohmann::json::parse(R"([{"kind":"performs","from":"Person"}])"));
  EXPECT_EQ(onto::schema({{"entity", 1}}).error(), "entity is required");

  // The list also holds links that point at the entity, each with the other end under "from".
  auto kr = *onto::schema({{"entity", "Key Result"}});
  EXPECT_EQ(kr["links"],
            nlohmann::json::parse(
                R"([{"kind":"measures","from":"Metric"},{"kind":"defines success for","from":"Win Condition"}])"));
  auto person = *onto::schema({{"entity", "Person"}});
  EXPECT_EQ(person["links"].size(), 12u);

  const auto& text = onto::instructions();
  EXPECT_TRUE(text.starts_with("Corvantis ontology: "));
  EXPECT_NE(text.find("Entity types by group:\n- Business Model: Cost Structure, Key Activity, Key Resource, "
                      "Revenue Stream, Value Proposition\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("- Work Execution: Initiative, Milestone, Program, Project, Subtask, Task, Work Mission\n"));
  // Measures the opening text up to the first bullet, counting the newline before it, so a change
  // to its length is noticed.
  EXPECT_EQ(text.substr(0, text.find("\n- ") + 1).size(), 490u);
}

}  // namespace
