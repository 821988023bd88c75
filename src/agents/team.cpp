/*
 * Keeps each workspace's listed presets running by comparing the team lists with the live sessions
 * and opening a tab for an absent agent. run() repeats ensure(), which loads settings and presets
 * on a blocking thread, takes one snapshot of the live sessions and passes the members one by one
 * to start_member(). Start times and reported clashes sit in the State given to bind(), which has
 * to come before the first pass. Passes can overlap, because ensure() is also started outside the
 * loop, so that state is touched only under its mutex. A pass starts nothing more once
 * shutdown_all::ACTIVE is set.
 */
#include "agents/team.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agents/presets.hpp"
#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "sessions/inject.hpp"
#include "sessions/launch.hpp"
#include "sessions/registry.hpp"
#include "sessions/shutdown_all.hpp"
#include "sessions/spawn.hpp"

namespace corvantis::team {
namespace {

using nlohmann::json;

// The spawn registry refuses longer names, and an agent it does not know
// never counts as anyone's teammate.
constexpr std::size_t kMaxName = 40;

constexpr std::string_view kFirstPrompt =
    "You've just started as an always-on team agent. Call list_agents and read_messages to see your swarm and any "
    "open threads, then wait for work. Don't message anyone yet.";

// persona() puts this directly behind the roster, so the first line reads as one more teammate
// entry and has to keep its leading dash.
constexpr std::string_view kSwarmRules =
    "- orchestrator (if running): routes Halvo's WhatsApp messages to agents.\n"
    "Other agents come and go; list_agents shows who is running right now.\n"
    "- At the start of every new task, call list_agents and read_messages, and say which teammates the work "
    "touches.\n"
    "- Hand work that belongs to a teammate's role to them with send_message (by name) instead of doing it "
    "yourself; ask them when you need their view.\n"
    "- Do not message teammates just to chat or say hello. Reply to them when they message you.";

bound::Bound<State> bound_state;

// Needs bind() to have run; callers take the lock themselves before they touch the maps.
State& launched() {
  return *bound_state;
}

// Stamps the agent unless it was tried within the retry wait. A failed start
// is stamped too, so it is not retried on every pass.
bool take_start_slot(const std::string& agent) {
  const auto retry = util::env_ms("CORVANTIS_TEAM_RETRY_MS", 180000);
  const auto now = util::now_ms();
  auto& l = launched();
  // Check and stamp share one lock, so two overlapping passes cannot both win the slot. With a
  // wait of 180000 ms, an agent stamped at 1000000 is refused until 1180000.
  std::lock_guard g(l.lock);
  if (auto it = l.at.find(agent); it != l.at.end() && now - it->second < retry) return false;
  l.at[agent] = now;
  return true;
}

// True the first time a workspace's preset is found to clash.
bool first_clash(const settings::Workspace& ws, std::string_view preset) {
  auto& l = launched();
  std::lock_guard g(l.lock);
  // The newline keeps the two parts apart: without it, id "a" with preset "bc" and id "ab" with
  // preset "c" would make the same key.
  return l.clashes.insert(ws.id + '\n' + std::string(preset)).second;
}

// The result points into `known`, so it holds only while that vector lives unchanged; null means
// no such preset.
const presets::Preset* find(const std::vector<presets::Preset>& known, std::string_view name) {
  for (const auto& p : known)
    if (p.name == name) return &p;
  return nullptr;
}

using Live = std::vector<registry::LocalSession>;

bool running(const Live& live, std::string_view agent) {
  return std::any_of(live.begin(), live.end(), [&](const registry::LocalSession& s) { return s.name == agent; });
}

// Matches the "team" mark that start_member() writes; a session without a spawn record belongs to
// no team.
bool teammate(const registry::LocalSession& session, const settings::Workspace& ws) {
  return session.spawned && session.spawned->team == ws.id;
}

struct Pass {
  settings::State state;
  std::vector<presets::Preset> known;
};

// One team member: started unless it runs, was tried lately or has no
// preset. Teammates from `live` hear that it joined.
runtime::task<void> start_member(const settings::Workspace& ws, const presets::Preset& preset,
                                 const std::vector<presets::Preset>& known, const Live& live) {
  const auto agent = agent_name(preset.name, ws);
  // A preset named "orchestrator" gets here when the workspace name yields no suffix. The test
  // precedes running(), which would otherwise take the real orchestrator for this member and hide
  // the clash.
  if (agent == registry::kOrchestrator) {
    if (first_clash(ws, preset.name))
      logs::line("team: not starting {} in {}: its name would be \"orchestrator\", the WhatsApp orchestrator's",
                 preset.name, ws.name);
    co_return;
  }
  // The order matters: a running agent must not be stamped, or it would have to sit out the retry
  // wait after closing.
  if (running(live, agent) || !take_start_slot(agent)) co_return;

  // Registered before the tab opens, so the team mark is there when the session appears. An agent
  // with a record from an earlier start keeps it and is only marked again.
  auto record = [agent, summary = fmt::format("{} \u00b7 team {}", preset.role, ws.name), id = ws.id] {
    if (!spawn::records().contains(agent)) (void)spawn::register_spawn(agent, summary);
    spawn::mark_spawn(agent, "team", json(id));
  };
  co_await runtime::blocking(std::move(record));

  // A shutdown that began while this pass ran starts nothing more.
  if (shutdown_all::ACTIVE) co_return;
  launch::LaunchSpec spec;
  spec.model = preset.model;
  spec.effort = preset.effort;
  spec.prompt = std::string(kFirstPrompt);
  spec.persona = persona(preset.persona, agent, ws, known);
  spec.name = agent;
  spec.dir = ws.folder && !ws.folder->empty() ? *ws.folder : util::env("HOME").value_or("");
  const auto started = co_await launch::launch_tab(std::move(spec));
  // Returning here keeps teammates from hearing about an agent that has no tab.
  if (!started) {
    logs::line("team: couldn't start {}: {}", agent, utf8::lossy(started.error().text));
    co_return;
  }
  const auto joined =
      fmt::format("[swarm] {} ({}) just joined your team. Message it with send_message when work is in its lane.",
                  agent, preset.role);
  // `live` predates this start, so the newcomer is not told about itself, and neither are members
  // started earlier in the same pass.
  for (const auto& s : live)
    if (teammate(s, ws)) (void)co_await inject::inject(s.id.value_or(""), joined);
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::string agent_name(std::string_view preset, const settings::Workspace& ws) {
  auto suffix = launch::name_part(ws.name);
  if (suffix.empty()) return std::string(preset);
  // Sizes are in bytes. A preset of 30 with a suffix of 15 would make 46, so room is 40 - 30 - 1 =
  // 9 and the cut name is exactly 40 long.
  if (preset.size() + 1 + suffix.size() > kMaxName) {
    // Only names that would not fit lose the end of their suffix.
    const auto room = preset.size() + 1 < kMaxName ? kMaxName - preset.size() - 1 : 0;
    // Reached from 39 bytes up, where a suffix would leave nothing after the dot.
    if (room == 0) return std::string(preset);
    suffix.resize(room);
  }
  return fmt::format("{}.{}", preset, suffix);
}

std::string persona(std::string_view preset_persona, std::string_view agent, const settings::Workspace& ws,
                    const std::vector<presets::Preset>& known) {
  std::string roster;
  for (const auto& member : ws.team) {
    const auto* p = find(known, member);
    // ensure() skips unknown presets too, so the roster names no agent that could not be started.
    if (!p) continue;
    const auto name = agent_name(p->name, ws);
    // Never started, so never a teammate.
    if (name == registry::kOrchestrator) continue;
    roster += fmt::format("- {}{}: {}\n", name, name == agent ? " (you)" : "", p->role);
  }
  return fmt::format(
      "{}\n\n## Your swarm\nYou are {}, an always-on member of the \"{}\" team in Corvantis. Your "
      "teammates:\n{}{}",
      preset_persona, agent, ws.name, roster, kSwarmRules);
}

runtime::task<void> ensure() {
  if (shutdown_all::ACTIVE) co_return;
  auto load = []() -> std::optional<Pass> {
    auto state = settings::load_state();
    if (!state) return std::nullopt;
    return Pass{std::move(*state), presets::all()};
  };
  auto pass = co_await runtime::blocking(std::move(load));
  // Without loaded settings there is no team list; a later pass tries again.
  if (!pass) co_return;
  const auto live = co_await registry::live();
  for (const auto& ws : pass->state.workspaces) {
    for (const auto& member : ws.team) {
      // Asked again for each member, since a start can suspend for long enough that a shutdown
      // begins meanwhile.
      if (shutdown_all::ACTIVE) co_return;
      const auto* preset = find(pass->known, member);
      if (!preset) continue;
      co_await start_member(ws, *preset, pass->known, live);
    }
  }
}

runtime::task<void> run() {
  co_await runtime::sleep(std::chrono::milliseconds(util::env_ms("CORVANTIS_TEAM_FIRST_MS", 5000)));
  // Read once before the loop, so a later change of the variable does not alter the pace.
  const std::chrono::milliseconds every(util::env_ms("CORVANTIS_TEAM_EVERY_MS", 30000));
  for (;;) {
    try {
      co_await ensure();
    } catch (const std::exception& e) {
      // One bad pass must not end the task that keeps teams running.
      logs::line("team: {}", e.what());
    }
    co_await runtime::sleep(every);
  }
}

}  // namespace corvantis::team
