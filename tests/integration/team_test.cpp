// The always-on team agents, started as (fake) agent sessions in windows of a
// private tmux server by the real executable: on a settings save, by the
// background task, and never once a shutdown has begun.
#include "agents/team.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "sessions/inject.hpp"
#include "sessions/launch.hpp"
#include "support/eventually.hpp"
#include "support/fake_agents.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::eventually;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

using Session = testing_support::FakeSession;

const std::string kFirstPrompt =
    "You've just started as an always-on team agent. Call list_agents and read_messages to see your swarm and any "
    "open threads, then wait for work. Don't message anyone yet.";

class Team : public testing_support::FakeAgents {
 protected:
  void start_with(std::map<std::string, std::string> waits) {
    waits.insert({{"CORVANTIS_SHUTDOWN_TICK_MS", "100"},
                  {"CORVANTIS_SHUTDOWN_IDLE_MS", "300"},
                  {"CORVANTIS_SHUTDOWN_BUSY_MS", "300"}});
    start(std::move(waits));
  }

  json workspace(const std::string& id, const std::string& name, const std::vector<std::string>& team) {
    return {{"id", id}, {"name", name}, {"hue", 0}, {"folder", project.string()}, {"team", team}};
  }
  outside::Response save(const json& workspaces) {
    return testing_support::send_json("PUT", server->base() + "/api/state",
                                      {{"active", workspaces[0]["id"]}, {"workspaces", workspaces}});
  }

  std::vector<Session> named(const std::string& name) {
    auto all = sessions();
    std::erase_if(all, [&](const Session& s) { return s.name != name; });
    return all;
  }
  // The live sessions as the server sees them, by name.
  bool live(const std::string& name) {
    auto agents = json::parse(testing_support::get(server->base() + "/api/bus/agents").body, nullptr, false);
    if (!agents.is_array()) return false;
    return std::any_of(agents.begin(), agents.end(), [&](const json& a) { return a["name"] == name; });
  }
  json spawned() { return json::parse(read_text(home / ".corvantis/spawned.json"), nullptr, false); }

  std::vector<presets::Preset> known() {
    std::vector<presets::Preset> out;
    for (const auto& p : json::parse(testing_support::get(server->base() + "/api/presets").body))
      out.push_back({p["name"], p["role"], p["model"], p["effort"], p["persona"], p["builtin"], p["edited"]});
    return out;
  }
};

TEST_F(Team, SavingTheSettingsStartsTheTeamAndTellsTeammates) {
  // The background task stays out of the way: only saves start agents.
  start_with({{"CORVANTIS_TEAM_FIRST_MS", "600000"}});
  auto put = testing_support::send_json("PUT", server->base() + "/api/presets",
                                        {{"name", "release-coordinator-xyz"},
                                         {"role", "Ships releases"},
                                         {"model", "haiku"},
                                         {"effort", "low"},
                                         {"persona", "Ship it."}});
  ASSERT_EQ(put.status, 200u) << put.body;
  put = testing_support::send_json(
      "PUT", server->base() + "/api/presets",
      {{"name", "orchestrator"}, {"role", "Clashes"}, {"model", "haiku"}, {"effort", "low"}, {"persona", "No."}});
  ASSERT_EQ(put.status, 200u) << put.body;

  const std::string ws_name = "Marketing Operations Team";
  auto r = save(json::array({workspace("mkt", ws_name, {"qa"})}));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string qa = "qa.marketing-operations";
  ASSERT_TRUE(eventually([&] { return named(qa).size() == 1 && live(qa); })) << server->err();
  const auto presets = known();
  const auto qa_preset = *std::find_if(presets.begin(), presets.end(), [](const auto& p) { return p.name == "qa"; });
  settings::Workspace ws;
  ws.id = "mkt";
  ws.name = ws_name;
  ws.team = {"qa"};
  auto s = named(qa).front();
  EXPECT_EQ(s.argv,
            (std::vector<std::string>{
                "--model", qa_preset.model, "--effort", qa_preset.effort, "--name", qa, "--append-system-prompt",
                team::persona(qa_preset.persona, qa, ws, presets) + "\n\n" + std::string(launch::MEMORY_NOTE), "--",
                kFirstPrompt}));
  EXPECT_EQ(s.cwd, fs::canonical(project).string());
  auto reg = spawned();
  EXPECT_EQ(reg[qa]["team"], "mkt");
  EXPECT_EQ(reg[qa]["persona"], qa_preset.role + " \u00b7 team " + ws_name);

  // A second member joins: its 40-character name is registered (so it counts
  // as a teammate), qa hears of it and is not started again; a preset whose
  // agent would be named "orchestrator" is left out with a line on stderr.
  r = save(json::array(
      {workspace("mkt", ws_name, {"qa", "release-coordinator-xyz"}), workspace("bare", "!!!", {"orchestrator"})}));
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string rc = "release-coordinator-xyz.marketing-operat";
  ASSERT_TRUE(eventually([&] { return named(rc).size() == 1 && live(rc); })) << server->err();
  reg = spawned();
  EXPECT_EQ(reg[rc]["team"], "mkt");
  EXPECT_EQ(reg[rc]["persona"], "Ships releases \u00b7 team " + ws_name);
  const auto joined =
      inject::wire(s.token, "[swarm] " + rc +
                                " (Ships releases) just joined your team. Message it with send_message when work is in "
                                "its lane.");
  EXPECT_TRUE(eventually([&] { return socket_log(s) == joined; })) << socket_log(s);
  EXPECT_TRUE(eventually([&] {
    return server->err().find("team: not starting orchestrator in !!!: its name would be \"orchestrator\"") !=
           std::string::npos;
  })) << server->err();
  EXPECT_EQ(named(qa).size(), 1u);
  EXPECT_TRUE(named("orchestrator").empty());
  EXPECT_FALSE(reg.contains("orchestrator"));
  // The newcomer itself was told nothing.
  EXPECT_EQ(socket_log(named(rc).front()), "");
}

TEST_F(Team, TheBackgroundTaskKeepsTheTeamRunningUntilShutdown) {
  write_text(home / ".corvantis/state.json",
             json{{"active", "ops"}, {"workspaces", json::array({workspace("ops", "Ops", {"qa"})})}}.dump());
  start_with(
      // The retry wait is longer than a loaded machine takes to register a
      // started session: a shorter one starts the agent a third time while
      // the second is still coming up, and that start may land after the
      // shutdown below.
      {{"CORVANTIS_TEAM_FIRST_MS", "50"}, {"CORVANTIS_TEAM_EVERY_MS", "100"}, {"CORVANTIS_TEAM_RETRY_MS", "5000"}});
  ASSERT_TRUE(eventually([&] { return named("qa.ops").size() == 1 && live("qa.ops"); })) << server->err();

  // An agent that ended is started again once its retry wait is over.
  ::kill(named("qa.ops").front().pid, SIGKILL);
  // (A machine so loaded that the new one takes longer than the retry wait
  // to register may start it a third time: that is not what is tested here.)
  ASSERT_TRUE(eventually([&] { return named("qa.ops").size() >= 2 && live("qa.ops"); })) << server->err();

  // After a shutdown nothing is started again, by the task or by a save.
  auto r = testing_support::request("POST", server->base() + "/api/shutdown");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(eventually([&] { return !live("qa.ops"); }));
  const auto before = sessions().size();
  ASSERT_EQ(save(json::array({workspace("ops", "Ops", {"qa", "ceo"})})).status, 200u);
  // Several passes and more than one retry wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_EQ(sessions().size(), before);
  EXPECT_EQ(server->err().find("team:"), std::string::npos) << server->err();
}

}  // namespace
