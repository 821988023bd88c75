/*
 * Drives the preset routes of a real server process over HTTP and checks both the replies and the
 * files left in its home folder. Each test gets a server of its own from the fixture, sends JSON
 * through the put and reset helpers, then looks under `.corvantis/personas` for the Markdown file
 * that a saved preset becomes. Team membership is staged by rewriting `state.json` while the
 * server runs, so the tests depend on the reset route seeing the current file. Order matters
 * inside a test: a preset has to be saved before a refusal or a removal can be observed on it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using nlohmann::json;
using testing_support::ServerProcess;

// Replaces the whole file and creates missing parent folders first. The stream is a temporary, so
// it is flushed and closed by the end of the statement, before the next request can make the
// server read the file.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The defaults form a body the server accepts, so a test spells out just the field it wants to
// bend. It sends no `builtin` or `edited` flag.
json preset(const std::string& name, const std::string& role = "helps", const std::string& model = "sonnet",
            const std::string& effort = "low", const std::string& persona = "You help.") {
  return {{"name", name}, {"role", role}, {"model", model}, {"effort", effort}, {"persona", persona}};
}

// Keeps the order of the reply, so callers can compare position as well as content. A body that is
// not JSON makes the parse throw, which fails the test.
std::vector<std::string> names(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& p : json::parse(body)) out.push_back(p["name"]);
  return out;
}

class PresetRoutes : public ::testing::Test {
 protected:
  std::filesystem::path personas() const { return s.home() / ".corvantis" / "personas"; }
  // Puts the team in w2 while w1 is the active workspace, so a refused reset shows that teams
  // outside the active workspace count too. An empty vector leaves w2 in place with an empty team.
  void set_team(const std::vector<std::string>& team) {
    write(s.home() / ".corvantis" / "state.json", json{{"active", "w1"},
                                                       {"workspaces",
                                                        {{{"id", "w1"}, {"name", "One"}, {"hue", 10}},
                                                         {{"id", "w2"}, {"name", "Two"}, {"hue", 20}, {"team", team}}}}}
                                                      .dump(2));
  }
  outside::Response put(const json& body) { return testing_support::send_json("PUT", s.base() + "/api/presets", body); }
  outside::Response reset(const json& body) {
    return testing_support::send_json("POST", s.base() + "/api/presets/reset", body);
  }
  ServerProcess s;
};

TEST_F(PresetRoutes, ListsTheBuiltInsWithSortedKeys) {
  auto r = testing_support::get(s.base() + "/api/presets");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The order is part of the check: later tests address qa as `list[4]`, and a custom preset is
  // expected after these eleven.
  EXPECT_EQ(names(r.body), (std::vector<std::string>{"ceo", "ciso", "staff-engineer", "code-monkey", "qa", "designer",
                                                     "pm", "sre", "tech-writer", "data-analyst", "researcher"}));
  // Compares raw text because parsing would hide the key order: builtin, edited, effort, model and
  // so on, alphabetically.
  EXPECT_TRUE(r.body.starts_with(
      R"([{"builtin":true,"edited":false,"effort":"high","model":"opus","name":"ceo","persona":"You are )"))
      << r.body.substr(0, 120);
}

TEST_F(PresetRoutes, EveryRefusalHasItsText) {
  // The helper preset is both saved and in a team before the table runs, which is what the team
  // refusal further down needs. The put itself succeeds although a team lists the name.
  set_team({"helper"});
  ASSERT_EQ(put(preset("helper")).status, 200u);
  struct Case {
    const char* what;
    // Holding the request in a callable delays it until the loop reaches the case, so it is sent
    // under that case's trace.
    std::function<outside::Response()> call;
    unsigned status;
    std::string text;
  };
  const std::string name_text = "name: up to 24 lowercase letters, digits and -";
  const std::string persona_text = "persona: 1 to 18,000 characters (room is kept for the swarm roster)";
  // Each put case bends one field of a body that would otherwise pass. The lengths sit one past
  // the limit: 25 letters against 24, and 18001 characters against 18,000.
  const Case cases[] = {
      {"name with a capital", [&] { return put(preset("Helper")); }, 400, name_text},
      {"name with a leading dash", [&] { return put(preset("-x")); }, 400, name_text},
      {"name of 25 letters", [&] { return put(preset(std::string(25, 'a'))); }, 400, name_text},
      {"name with a dot", [&] { return put(preset("../x")); }, 400, name_text},
      {"role of two lines", [&] { return put(preset("x", "a\nb")); }, 400, "role: one line"},
      {"blank role", [&] { return put(preset("x", "  ")); }, 400, "role: one line"},
      {"unknown model", [&] { return put(preset("x", "r", "Opus")); }, 400, "unknown model or effort"},
      {"unknown effort", [&] { return put(preset("x", "r", "opus", "huge")); }, 400, "unknown model or effort"},
      {"blank persona", [&] { return put(preset("x", "r", "opus", "low", "\n\t ")); }, 400, persona_text},
      {"long persona", [&] { return put(preset("x", "r", "opus", "low", std::string(18001, 'p'))); }, 400,
       persona_text},
      {"reset of an empty name",
       [&] {
         return reset({{"name", ""}});
       },
       400, "bad name"},
      {"reset of a capital name",
       [&] {
         return reset({{"name", "Helper"}});
       },
       400, "bad name"},
      {"reset without a name", [&] { return reset(json::array({"helper"})); }, 400, "bad name"},
      {"reset of a name that is not text",
       [&] {
         // A number gets the same 400 as a malformed name, whereas a wrongly typed field in a put
         // is answered with 422.
         return reset({{"name", 5}});
       },
       400, "bad name"},
      {"reset of a preset in a team",
       [&] {
         return reset({{"name", "helper"}});
       },
       400, "switch it off in every workspace team first"},
      {"a key missing",
       [&] {
         return put({{"name", "x"}, {"role", "r"}, {"model", "opus"}, {"effort", "low"}});
       },
       422, "Failed to deserialize the JSON body into the target type: missing field `persona`"},
      {"a flag of the wrong type",
       [&] {
         auto body = preset("x");
         // The flag may be left out, as the successful puts show, but when present it has to be a
         // boolean.
         body["builtin"] = "yes";
         return put(body);
       },
       422,
       "Failed to deserialize the JSON body into the target type: `builtin`: invalid type: string, expected a "
       "boolean"},
      {"no JSON content type",
       [&] { return testing_support::request("POST", s.base() + "/api/presets/reset", R"({"name":"x"})"); }, 415,
       "Expected request with `Content-Type: application/json`"},
  };
  // The checks in the loop are EXPECT, so one wrong text does not hide the cases after it, and the
  // trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.call();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  EXPECT_EQ(std::filesystem::directory_iterator(personas())->path().filename(), "helper.md")
      << "nothing was written or removed";
}

TEST_F(PresetRoutes, SaveOverrideAndResetRoundTrip) {
  // The padding is deliberate: the role loses its outer spaces and the persona its surrounding
  // newlines, both in the reply and on disk.
  auto r = put(preset("qa", "  breaks things  ", "haiku", "max", "\nBreak it.\n\n"));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto list = json::parse(r.body);
  // Still eleven, because an override takes the place of the built-in instead of being added to
  // the list.
  EXPECT_EQ(list.size(), 11u);
  EXPECT_EQ(list[4], (json{{"builtin", true},
                           {"edited", true},
                           {"effort", "max"},
                           {"model", "haiku"},
                           {"name", "qa"},
                           {"persona", "Break it."},
                           {"role", "breaks things"}}));
  // The name lives in the file name, and the two flags are not stored. The persona ends in exactly
  // one newline however many were sent.
  EXPECT_EQ(files::read_file(personas() / "qa.md").value(),
            "---\nrole: breaks things\nmodel: haiku\neffort: max\n---\nBreak it.\n");

  r = put(preset("helper"));
  ASSERT_EQ(r.status, 200u);
  // A custom preset is listed after the built-ins, hence the look at the last element.
  EXPECT_EQ(json::parse(r.body).back()["name"], "helper");

  // Resetting a built-in brings its own text back; the team check does not
  // apply to built-ins.
  set_team({"qa"});
  r = reset({{"name", "qa"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  list = json::parse(r.body);
  EXPECT_FALSE(list[4]["edited"]);
  EXPECT_EQ(list[4]["model"], "sonnet");
  EXPECT_FALSE(std::filesystem::exists(personas() / "qa.md"));

  // A custom preset goes once no team runs it.
  set_team({"helper"});
  // The refusal has to leave the preset intact, so the file is checked as well as the status.
  EXPECT_EQ(reset({{"name", "helper"}}).status, 400u);
  EXPECT_TRUE(std::filesystem::exists(personas() / "helper.md"));
  set_team({});
  // The unknown key `other` is ignored and does not cause a refusal.
  r = reset({{"name", "helper"}, {"other", 1}});
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(names(r.body).size(), 11u);
  EXPECT_FALSE(std::filesystem::exists(personas() / "helper.md"));

  // Nothing to remove is no error.
  r = reset({{"name", "ceo"}});
  // No override of ceo was saved, so the reset finds no file and still answers with the full list.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(names(r.body).size(), 11u);
}

// Removing a custom preset depends on knowing the teams. When `state.json` cannot be parsed that
// question has no answer, so the reset must fail and keep the preset.
TEST_F(PresetRoutes, ResetOfACustomPresetNeedsReadableSettings) {
  ASSERT_EQ(put(preset("helper")).status, 200u);
  write(s.home() / ".corvantis" / "state.json", "{");
  auto r = reset({{"name", "helper"}});
  EXPECT_EQ(r.status, 500u);
  // Only the start is compared, since details of the parse failure may follow the colon.
  EXPECT_TRUE(r.body.starts_with("state.json is corrupt, not overwriting: ")) << r.body;
  EXPECT_TRUE(std::filesystem::exists(personas() / "helper.md"));
  // A built-in's override needs no settings.
  ASSERT_EQ(put(preset("pm")).status, 200u);
  EXPECT_EQ(reset({{"name", "pm"}}).status, 200u);
}

}  // namespace
