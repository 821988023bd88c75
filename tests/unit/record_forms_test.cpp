/*
 * Builds records in memory, turns them into text through each module's `to_json` or `to_file`, and
 * compares the whole string with a literal, so a moved, renamed or dropped key fails the test.
 * Most tests first write a sparsely filled record to pin its defaults, then fill in members of the
 * same object and write it again, so the statements within a test depend on their order. The last
 * test goes the other way, feeding JSON text to the readers and comparing their error texts. The
 * tests share no state and read or write no files themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/presets.hpp"
#include "coordination/bus.hpp"
#include "coordination/flows.hpp"
#include "coordination/questions.hpp"
#include "coordination/todos.hpp"
#include "core/json_read.hpp"
#include "core/settings.hpp"
#include "core/util.hpp"
#include "overview/history.hpp"
#include "services/calendar.hpp"
#include "services/forecast.hpp"
#include "services/gitstate.hpp"
#include "services/links.hpp"
#include "services/usage.hpp"
#include "sessions/local_actions.hpp"

using namespace corvantis;

// The exact text each record is written as: stored files and replies keep
// their keys, key order, nulls and left-out members whoever changes the code
// that writes them.
namespace {

// The two workspaces show both treatments of an unset member: `filters`, `cyrus` and `repos` are
// written as `[]` when empty, while `folder`, `gemini_key` and `team` disappear. Giving both kinds
// to one state pins the difference in a single text.
TEST(RecordForms, SettingsFileKeepsOrderAndLeavesOutUnsetMembers) {
  settings::State s;
  s.active = "w1";
  s.workspaces.push_back(settings::Workspace{.id = "w1", .name = "One", .hue = 7});
  // A hue of 300 must come back as 300, which a one-byte type could not hold.
  s.workspaces.push_back(settings::Workspace{.id = "w2",
                                             .name = "Two",
                                             .hue = 300,
                                             .filters = {"f"},
                                             .cyrus = {"https://c"},
                                             .folder = "/p",
                                             .repos = {"o/r"},
                                             .gemini_key = "g",
                                             .team = {"a", "b"}});
  s.calendars = {"https://cal"};
  s.agent_chat = false;
  // `linear_key` is still unset here and must be missing altogether, not null. `whatsapp` was
  // never assigned, yet it is written with its default of false.
  EXPECT_EQ(util::dump(settings::to_json(s)),
            R"({"active":"w1","workspaces":[{"id":"w1","name":"One","hue":7,"filters":[],"cyrus":[],"repos":[]},)"
            R"({"id":"w2","name":"Two","hue":300,"filters":["f"],"cyrus":["https://c"],"folder":"/p","repos":["o/r"],)"
            R"("gemini_key":"g","team":["a","b"]}],"calendars":["https://cal"],"agent_chat":false,"whatsapp":false})");
  // Set only after the first comparison, so that the text above proves the key's absence and the
  // one below its place, between `calendars` and `agent_chat`.
  s.linear_key = "k";
  // Drops the full workspace to keep the indented text below short; its members are already
  // covered above.
  s.workspaces.resize(1);
  // The file form is indented by two spaces and ends at the closing brace, with no newline after
  // it.
  EXPECT_EQ(settings::to_file(s),
            "{\n  \"active\": \"w1\",\n  \"workspaces\": [\n    {\n      \"id\": \"w1\",\n      \"name\": \"One\",\n"
            "      \"hue\": 7,\n      \"filters\": [],\n      \"cyrus\": [],\n      \"repos\": []\n    }\n  ],\n"
            "  \"calendars\": [\n    \"https://cal\"\n  ],\n  \"linear_key\": \"k\",\n  \"agent_chat\": false,\n"
            "  \"whatsapp\": false\n}");
}

TEST(RecordForms, UsageFileWritesErrorAndDataEvenWhenNull) {
  usage::UsageFile f;
  EXPECT_EQ(usage::to_file(f), R"({"fetched_ms":0,"data":null,"last_attempt_ms":0,"fails":0,"error":null})");
  f.fetched_ms = 5;
  // The keys are given out of order on purpose. The free-form `data` object is written with sorted
  // keys at each level, `a` before `z` and `b` before `y`, while the members around it keep their
  // own fixed order. A null inside `data` is kept too.
  f.data = nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  f.last_attempt_ms = 6;
  f.fails = 2;
  f.error = "down";
  EXPECT_EQ(usage::to_file(f),
            R"({"fetched_ms":5,"data":{"a":{"b":null,"y":true},"z":1},"last_attempt_ms":6,"fails":2,"error":"down"})");
}

TEST(RecordForms, GitStateWritesRepoAndPreviewAsNull) {
  EXPECT_EQ(util::dump(gitstate::to_json(gitstate::Local{.branch = "main", .dirty = 3, .ahead = 1, .behind = 2})),
            R"({"branch":"main","dirty":3,"ahead":1,"behind":2,"repo":null})");
  // Counts that were not set are written as 0, unlike `repo`, whose unset form above is null.
  EXPECT_EQ(util::dump(gitstate::to_json(gitstate::Local{.branch = "HEAD", .repo = "o/r"})),
            R"({"branch":"HEAD","dirty":0,"ahead":0,"behind":0,"repo":"o/r"})");
  gitstate::Pr p{
      .number = 12, .title = "T", .state = "OPEN", .url = "u", .checks = {.passed = 1, .failed = 2, .pending = 3}};
  EXPECT_EQ(util::dump(gitstate::to_json(p)),
            R"({"number":12,"title":"T","state":"OPEN","url":"u","checks":{"passed":1,"failed":2,"pending":3},)"
            R"("preview":null})");
  p.preview = "https://pv";
  // Checking the tail is enough: the text before it was pinned by the previous comparison, and
  // only `preview` has changed since.
  EXPECT_TRUE(util::dump(gitstate::to_json(p)).ends_with(R"("pending":3},"preview":"https://pv"})"));
}

TEST(RecordForms, LinkCardsNestBadgesInOrder) {
  EXPECT_EQ(util::dump(links::to_json(links::Badge{.text = "Todo"})), R"({"text":"Todo","color":null})");
  // The pattern holds one backslash in memory. JSON escapes it, so the raw string below shows two.
  EXPECT_EQ(
      util::dump(links::to_json(links::Linker{.kind = "linear", .pattern = "[A-Z]+-\\d+", .url = "https://x/{id}"})),
      R"({"kind":"linear","pattern":"[A-Z]+-\\d+","url":"https://x/{id}"})");
  links::Card c;
  c.kind = "linear";
  c.id = "A-1";
  c.title = "Fix";
  c.url = "https://x/A-1";
  // A card with only its four leading strings set still writes every key: unset text becomes `""`,
  // empty lists become `[]`, and only `badge` and `updated` become null.
  EXPECT_EQ(util::dump(links::to_json(c)),
            R"({"kind":"linear","id":"A-1","title":"Fix","url":"https://x/A-1","badge":null,"subtitle":"",)"
            R"("fields":[],"chips":[],"body":"","related":[],"updated":null})");
  c.badge = links::Badge{.text = "Done", .color = "#0f0"};
  c.subtitle = "Team";
  // Fields are written as two-element arrays of name and value, not as an object.
  c.fields = {{"Assignee", "Ann"}, {"Priority", "High"}};
  c.chips = {links::Badge{.text = "bug"}};
  c.body = "text";
  c.related = {links::Related{.id = "A-2", .title = "Other"},
               links::Related{.id = "A-3", .title = "Third", .badge = links::Badge{.text = "x", .color = "red"}}};
  c.updated = "2026-01-02T03:04:05Z";
  EXPECT_EQ(
      util::dump(links::to_json(c)),
      R"({"kind":"linear","id":"A-1","title":"Fix","url":"https://x/A-1","badge":{"text":"Done","color":"#0f0"},)"
      R"("subtitle":"Team","fields":[["Assignee","Ann"],["Priority","High"]],"chips":[{"text":"bug","color":null}],)"
      R"("body":"text","related":[{"id":"A-2","title":"Other","badge":null},)"
      R"({"id":"A-3","title":"Third","badge":{"text":"x","color":"red"}}],"updated":"2026-01-02T03:04:05Z"})");
}

TEST(RecordForms, FlowsWriteAbsentAgentAndPresetAsNull) {
  // The edges cover both accepted shapes, two strings or four. They join the same pair of nodes,
  // so the text also shows that neither is merged away and that the short one is not padded with
  // empty strings or nulls.
  flows::Flow f{.id = "f1",
                .name = "Flow",
                .nodes = {flows::Node{.id = "n1", .agent = "a", .note = "do", .x = 1.5, .y = -2},
                          flows::Node{.id = "n2", .preset = "p"}},
                .edges = {{"n1", "n2"}, {"n1", "n2", "right", "left"}}};
  // Coordinates are floating point, so -2 is written as `-2.0` and an unset one as `0.0`.
  EXPECT_EQ(util::dump(flows::to_json(f)),
            R"({"id":"f1","name":"Flow","nodes":[{"id":"n1","agent":"a","preset":null,"note":"do","x":1.5,"y":-2.0},)"
            R"({"id":"n2","agent":null,"preset":"p","note":"","x":0.0,"y":0.0}],)"
            R"("edges":[["n1","n2"],["n1","n2","right","left"]]})");
  EXPECT_EQ(util::dump(flows::to_json(flows::Flow{.id = "e", .name = "E"})),
            R"({"id":"e","name":"E","nodes":[],"edges":[]})");
}

// Here the order is alphabetical, not that of the initializers: `name` is set first but comes
// after `model`. The null `last_ts` likewise sits between `cwd` and `modified_ms`.
TEST(RecordForms, PresetsAndHitsHaveSortedKeys) {
  presets::Preset p{.name = "n", .role = "r", .model = "m", .effort = "e", .persona = "p", .edited = true};
  EXPECT_EQ(util::dump(presets::to_json(p)),
            R"({"builtin":false,"edited":true,"effort":"e","model":"m","name":"n","persona":"p","role":"r"})");
  history::Hit h{.session_id = "s", .cwd = "/c", .title = "t", .snippet = "x", .modified_ms = 9};
  EXPECT_EQ(util::dump(history::to_json(h)),
            R"({"cwd":"/c","last_ts":null,"modified_ms":9,"session_id":"s","snippet":"x","title":"t"})");
  h.last_ts = "2026-01-01T00:00:00Z";
  EXPECT_EQ(
      util::dump(history::to_json(h)),
      R"({"cwd":"/c","last_ts":"2026-01-01T00:00:00Z","modified_ms":9,"session_id":"s","snippet":"x","title":"t"})");
}

TEST(RecordForms, MeetingsAndForecastsInDeclaredOrder) {
  using std::chrono::seconds;
  // The two instants are 1800 seconds apart, so the expected texts differ by 30 minutes, 03:04:05
  // and 03:34:05, both in UTC.
  calendar::Meeting m{.title = "Standup",
                      .start = calendar::Instant(seconds(1767323045)),
                      .end = calendar::Instant(seconds(1767324845)),
                      .location = "Room",
                      .calendar = "Work"};
  EXPECT_EQ(util::dump(calendar::to_json(m)),
            R"({"title":"Standup","start":"2026-01-02T03:04:05Z","end":"2026-01-02T03:34:05Z","location":"Room",)"
            R"("link":null,"calendar":"Work"})");
  m.link = "https://meet";
  EXPECT_NE(util::dump(calendar::to_json(m)).find(R"("link":"https://meet","calendar")"), std::string::npos);

  // Whole numbers in floating-point members gain a decimal, so 10 becomes `10.0` and the bars 1
  // and 2 become `1.0` and `2.0`. `eta_ms` is an integer and stays `3600000`.
  forecast::Forecast f;
  f.rate_per_hour = 1.25;
  f.window_tokens = 10;
  f.pct_per_hour = 0.5;
  f.eta_ms = 3600000;
  f.hits_before_reset = true;
  f.bars = {1, 2};
  EXPECT_EQ(util::dump(forecast::to_json(f)),
            R"({"rate_per_hour":1.25,"window_tokens":10.0,"pct_per_hour":0.5,"eta_ms":3600000,)"
            R"("hits_before_reset":true,"bars":[1.0,2.0]})");
}

// The strict readers: which keys are required, what a wrong type or a null
// is answered with, unknown keys dropped, the array form where a body takes it.
TEST(RecordForms, ReadersKeepTheirRulesAndTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // An error names the path to the bad value from the outside in: the member, the index in its
  // array, then the inner member. Null is accepted for the optional `linear_key` but refused for
  // the required `active`.
  const std::vector<Case> settings_cases = {
      {R"({"active":"a","workspaces":[{"id":"a","name":"A","hue":1}]})", ""},
      {R"({"active":"a","workspaces":[],"extra":1,"linear_key":null})", ""},
      {R"({"workspaces":[]})", "missing field `active`"},
      {R"({"active":"a","workspaces":[{"id":"a","name":"A","hue":-1}]})",
       "`workspaces`: [0]: `hue`: invalid value: integer out of range"},
      {R"({"active":"a","workspaces":[{"id":"a","name":"A"}]})", "`workspaces`: [0]: missing field `hue`"},
      {R"({"active":null,"workspaces":[]})", "`active`: invalid type: null, expected a string"},
      {R"({"active":"a","workspaces":[],"agent_chat":"yes"})",
       "`agent_chat`: invalid type: string, expected a boolean"},
      {R"({"active":"a","workspaces":[{"id":"a","name":"A","hue":1,"team":[1]}]})",
       "`workspaces`: [0]: `team`: [0]: invalid type: integer, expected a string"},
      {R"([])", "invalid type: sequence, expected an object"},
  };
  for (const auto& c : settings_cases) {
    auto s = settings::parse(c.text);
    // A successful read counts as an empty error, so one comparison covers both outcomes and a
    // failure prints the input that caused it.
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.text;
  }
  // A null `folder` reads the same as a missing one, and a missing `agent_chat` turns out true, so
  // leaving that key out does not switch it off.
  auto s = settings::parse(R"({"active":"a","workspaces":[{"id":"a","name":"A","hue":1,"folder":null}]})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->agent_chat);
  EXPECT_FALSE(s->workspaces[0].folder);

  // In the array form the first element stands for `text`. A surplus element is an error, although
  // an unknown key in the object form is ignored.
  const std::vector<Case> body_cases = {
      {R"(["hi"])", ""},
      {R"(["hi","x"])", "invalid length 2, expected at most 1 elements"},
      {R"({"text":"hi","other":1})", ""},
      {R"({})", "missing field `text`"},
      {R"({"text":3})", "`text`: invalid type: integer, expected a string"},
  };
  for (const auto& c : body_cases) {
    auto b = json_read::from_text<local_actions::SendBody>(c.text);
    EXPECT_EQ(b ? std::string() : b.error(), c.error) << c.text;
  }
  // A null `to` leaves the member empty, and the missing `ppid` falls back to 0; `kind` has no
  // such default, as the next check shows.
  auto post = json_read::from_text<bus::Post>(R"({"kind":"note","text":"t","to":null})");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->ppid, 0);
  EXPECT_FALSE(post->to);
  EXPECT_EQ(json_read::from_text<bus::Post>(R"({"text":"t"})").error(), "missing field `kind`");
  // Numbers that do not fit their member, 300 for `pri` and -1 for `n`, are refused with an error
  // instead of being wrapped or clamped.
  EXPECT_EQ(json_read::from_text<todos::TodoUpdate>(R"({"id":"1","pri":300})").error(),
            "`pri`: invalid value: integer out of range");
  EXPECT_EQ(json_read::from_text<questions::QItem>(R"({"uuid":"u","text":"t","n":-1})").error(),
            "`n`: invalid value: integer out of range");
}

}  // namespace
