// Rules the page repeats in its own script: team agent names (the page shows
// which team agent runs by the name the server gives it) and the Cyrus task
// statuses that count as open. The served page script runs under node with an
// inert stand-in for the browser, and its answers are compared with the
// server's own functions over one table of cases.
#include <date/date.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/team.hpp"
#include "core/child.hpp"
#include "sessions/registry.hpp"
#include "web/assets.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;

// Reads {script, teams: [[preset, workspace name]...], statuses: [...]} on
// standard input and prints the page's answers. Every name that is not the
// language's own (document, fetch, timers, ...) answers with an inert
// stand-in, so the page's start-up runs to its end without a browser and
// without touching anything.
constexpr const char* kPageSide = R"js(
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', d => (input += d));
process.stdin.on('end', () => {
  const job = JSON.parse(input);
  const language = new Set(['Object', 'Array', 'JSON', 'Math', 'String', 'Number', 'Boolean', 'Date', 'RegExp', 'Map',
    'Set', 'WeakMap', 'WeakSet', 'Promise', 'Symbol', 'Error', 'TypeError', 'RangeError', 'Intl', 'TextEncoder',
    'TextDecoder', 'URL', 'URLSearchParams', 'parseInt', 'parseFloat', 'isFinite', 'isNaN', 'encodeURIComponent',
    'decodeURIComponent', 'Proxy', 'Reflect', 'BigInt', 'undefined', 'NaN', 'Infinity']);
  const stub = () => new Proxy(function () {}, {
    get: (t, k) => (k === Symbol.toPrimitive ? () => '' : k === 'then' ? undefined : stub()),
    apply: () => stub(),
    construct: () => stub(),
  });
  const browser = new Proxy({}, {
    has: (t, k) => typeof k === 'string' && !language.has(k),
    get: (t, k) => (k === Symbol.unscopables ? undefined : stub()),
  });
  process.on('unhandledRejection', () => {});
  const load = new Function('browser', `with (browser) {\n${job.script}\n;return {teamName, CYRUS_OPEN};}`);
  const page = load(browser);
  process.stdout.write(JSON.stringify({
    teams: job.teams.map(([preset, ws]) => page.teamName(preset, {name: ws})),
    open: job.statuses.map(s => page.CYRUS_OPEN.has(s)),
  }));
});
)js";

json page_answers(const json& teams, const json& statuses) {
  const auto* script = assets::find("app.js");
  if (!script) throw std::runtime_error("the page script is not embedded");
  child::Spec spec;
  spec.argv = {"node", "-e", kPageSide};
  spec.input = json{{"script", std::string(script->bytes)}, {"teams", teams}, {"statuses", statuses}}.dump();
  spec.timeout = std::chrono::seconds(60);
  auto r = child::run(spec);
  if (!r) throw std::runtime_error("node did not start: " + r.error());
  if (!r->ok()) throw std::runtime_error("the page side failed: " + r->err);
  return json::parse(r->out);
}

// The server keeps an open task three days and a closed one twelve hours: a
// task a day old is still listed exactly when its status is open.
bool server_open(const json& status) {
  using namespace std::chrono;
  const system_clock::time_point now = date::sys_days(date::year{2026} / 3 / 10);
  const auto day_old = date::format("%FT%TZ", floor<seconds>(now - hours(24)));
  const json tasks = json::array({{{"agent", "scout"}, {"status", status}, {"updated", day_old}}});
  return registry::attach_tasks(tasks, now, "scout").size() == 1;
}

TEST(PageRules, TeamNamesAndCyrusOpenStatusesAreTheServers) {
  const json teams = json::array({
      {"qa", "Growth & Ads"},
      {"qa", "  Ops  "},
      {"qa", ""},
      {"qa", "&&&"},
      {"qa", "MiXeD_Case-42"},
      {"qa", "Café Ünïon"},
      {"qa", "日本語チーム"},
      {"qa", "🚀 Launch"},     // one character outside the basic plane: one "-"
      {"qa", "ΟΔΟΣ ΝΕΑ"},     // final sigma
      {"qa", "İstanbul"},     // lower-cases to two characters
      {"qa", "\u212Aelvin"},  // the Kelvin sign lower-cases to an ASCII "k"
      {"qa", "ＡＢＣ"},
      {"qa", "abcdefghijklmnopqrs tuv"},
      {"qa", "abcdefghijklmnopqrstuvwxyz"},
      {"abcdefghijklmnopqrs", "abcdefghijklmnopqrstuvwxyz"},   // exactly 40 bytes
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrstuvwxyz"},  // 41: the suffix shortened
      {"abcdefghijklmnopqrstuvwxyzabcdefghijkl", "Ops"},       // one byte left for the suffix
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "Ops"},     // none left: the preset alone
      {"réviseur-très-très-long-nom", "Growth Team"},          // the room is counted in bytes
  });
  const json statuses = json::array({"pending", "active", "stopping", "awaitingInput", "complete", "error", "stale",
                                     "done", "running", "Active", "awaitinginput", "", nullptr, 5});
  const auto page = page_answers(teams, statuses);

  ASSERT_EQ(page["teams"].size(), teams.size());
  for (std::size_t i = 0; i < teams.size(); ++i) {
    settings::Workspace ws;
    ws.name = teams[i][1].get<std::string>();
    const auto preset = teams[i][0].get<std::string>();
    SCOPED_TRACE(preset + " in " + ws.name);
    EXPECT_EQ(page["teams"][i], team::agent_name(preset, ws));
  }
  ASSERT_EQ(page["open"].size(), statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(statuses[i].dump());
    EXPECT_EQ(page["open"][i].get<bool>(), server_open(statuses[i]));
  }
}

}  // namespace
