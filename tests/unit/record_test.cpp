#include "core/record.hpp"

#include <gtest/gtest.h>

#include "sessions/registry.hpp"
#include "sessions/spawn.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using registry::LocalSession;
using spawn::SpawnRecord;

template <class T>
std::string round_trip(const std::string& text) {
  auto rec = record::from_json<T>(json::parse(text));
  if (!rec) return "(not a record)";
  return record::to_json(*rec).dump();
}

// Written back byte for byte (the texts are compact with keys in ascending
// order, the order records are written in), whatever other writers added.
TEST(Record, ReadAndWrittenBackUnchanged) {
  const char* spawn_cases[] = {
      R"({"at":1700000000000,"persona":"Reviews the docs"})",
      R"({"at":1,"flow":"f-1","persona":"","pid":42,"preset":"scout","sid":"s-1","team":"ws"})",
      // Members this program does not know, nested values among them.
      R"({"at":1,"color":"teal","hints":{"a":[1,2,{"b":null}]},"persona":"p"})",
      // Known members of another type, null, and integers out of range.
      R"({"at":"soon","persona":null,"pid":18446744073709551615,"sid":7,"team":["ws"]})",
      R"({"at":1.5,"pid":-3})",
      R"({})",
  };
  for (const char* text : spawn_cases) EXPECT_EQ(round_trip<SpawnRecord>(text), text);

  const char* session_cases[] = {
      R"({"ask":null,"cwd":"/w","desc":null,"doing":null,"effort":"low","human":"Maya","id":"s-1","kind":"interactive",)"
      R"("last_task":"Write the docs","model":"sonnet","name":"scout","pid":4242,"spawned":{"at":1,"persona":"p"},)"
      R"("started":1700000000000,"status":"busy","subagents":[],"updated":20,"version":"2.1"})",
      // What the snapshot adds, a spawn record that is no object, values of
      // other types from another program's registry file.
      R"({"chat":false,"cpu":1.5,"cwd":3,"id":null,"mem_mb":12,"spawned":"hand-edited","updated":"yesterday"})",
      R"({"ask":{"id":"q","questions":[{"q":"Which?"}]},"spawned":{"at":"x","extra":true,"team":"ws"},"subagents":[{"id":"a"}]})",
  };
  for (const char* text : session_cases) EXPECT_EQ(round_trip<LocalSession>(text), text);

  for (const char* text : {"null", "[]", "\"x\"", "5"}) {
    EXPECT_EQ(round_trip<SpawnRecord>(text), "(not a record)") << text;
    EXPECT_EQ(round_trip<LocalSession>(text), "(not a record)") << text;
  }
}

// A member holds a value only when it has the member's type: code that reads
// it sees the rest as absent, as it did when it tested the JSON's type.
TEST(Record, MembersHoldOnlyValuesOfTheirType) {
  auto rec = record::from_json<SpawnRecord>(
      json::parse(R"({"at":"soon","note":1,"persona":"p","pid":18446744073709551615,"sid":null,"team":"ws"})"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->persona, "p");
  EXPECT_EQ(rec->team, "ws");
  EXPECT_FALSE(rec->at);
  EXPECT_FALSE(rec->pid);
  EXPECT_FALSE(rec->sid);
  EXPECT_EQ(rec->extra, json::parse(R"({"at":"soon","note":1,"pid":18446744073709551615,"sid":null})"));

  auto session = record::from_json<LocalSession>(json::parse(
      R"({"id":"s","pid":9,"spawned":{"persona":"p","team":"ws","x":1},"updated":4294967296,"ask":{"id":"q"}})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->id, "s");
  EXPECT_EQ(session->pid, 9);
  EXPECT_EQ(session->updated, 4294967296);
  ASSERT_TRUE(session->spawned);
  EXPECT_EQ(session->spawned->team, "ws");
  EXPECT_EQ(session->spawned->extra, (json{{"x", 1}}));
  EXPECT_EQ(session->ask, (json{{"id", "q"}}));
}

// Setting a member: a value of its type replaces whatever was there, also a
// value of another type read before; anything else is kept as given.
TEST(Record, SetByNameOrMember) {
  auto rec = *record::from_json<SpawnRecord>(json::parse(R"({"at":1,"sid":7})"));
  struct Case {
    std::string key;
    json value;
    std::string written;
  } cases[] = {
      {"sid", "s-1", R"({"at":1,"sid":"s-1"})"},
      {"sid", nullptr, R"({"at":1,"sid":null})"},
      {"at", "later", R"({"at":"later","sid":null})"},
      {"at", 5, R"({"at":5,"sid":null})"},
      {"custom", {{"k", 1}}, R"({"at":5,"custom":{"k":1},"sid":null})"},
  };
  for (const auto& c : cases) {
    record::set(rec, c.key, c.value);
    EXPECT_EQ(record::to_json(rec).dump(), c.written) << c.key;
  }
  EXPECT_EQ(rec.at, 5);
  EXPECT_FALSE(rec.sid);

  LocalSession s;
  record::set(s, &LocalSession::cwd, "/w");
  record::set(s, &LocalSession::started, 12);
  record::set(s, &LocalSession::name, 3);
  EXPECT_EQ(s.cwd, "/w");
  EXPECT_EQ(s.started, 12);
  EXPECT_FALSE(s.name);
  EXPECT_EQ(record::raw(s, &LocalSession::name), 3);
  EXPECT_EQ(record::raw(s, &LocalSession::cwd), "/w");
  EXPECT_EQ(record::raw(s, &LocalSession::human), nullptr);
  EXPECT_EQ(record::to_json(s).dump(), R"({"cwd":"/w","name":3,"started":12})");
}

}  // namespace
