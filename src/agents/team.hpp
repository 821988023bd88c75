#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/presets.hpp"
#include "core/settings.hpp"

// Always-on team agents: the presets a workspace lists in its team are kept
// running, each as a named session in its own terminal tab.
namespace corvantis::team {

// The start throttle: agent name → time of its last start attempt (ms),
// and the names already reported as clashing with the orchestrator. The
// module's process state: src/app builds it and binds it once.
struct State {
  std::mutex lock;
  std::map<std::string, std::int64_t> at;
  std::set<std::string> clashes;
};
void bind(State& state);

// The background task started once by the server: a first pass after 5 s
// (CORVANTIS_TEAM_FIRST_MS), then one 30 s (CORVANTIS_TEAM_EVERY_MS) after
// each pass ends. Never returns.
boost::asio::awaitable<void> run();

// One reconciliation pass: starts the team agents that are not running.
// Started after every settings save; nobody waits for it.
boost::asio::awaitable<void> ensure();

// "{preset}.{suffix}", the suffix made from the workspace name; the preset
// alone when the suffix is empty. A name longer than the spawn registry's 40
// characters gets a shorter suffix.
std::string agent_name(std::string_view preset, const settings::Workspace& ws);

// The preset's persona with the roster of the workspace's team after it;
// `known` is the preset list (presets::all) the team's names are looked up in.
std::string persona(std::string_view preset_persona, std::string_view agent, const settings::Workspace& ws,
                    const std::vector<presets::Preset>& known);

}  // namespace corvantis::team
