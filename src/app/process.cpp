#include "app/process.hpp"

#include "agents/team.hpp"
#include "coordination/approvals.hpp"
#include "coordination/bus.hpp"
#include "coordination/flows.hpp"
#include "coordination/passkeys.hpp"
#include "coordination/questions.hpp"
#include "coordination/todos.hpp"
#include "core/http/server.hpp"
#include "core/store.hpp"
#include "overview/cloud.hpp"
#include "overview/history.hpp"
#include "overview/naming.hpp"
#include "overview/snapshot.hpp"
#include "platform/proc.hpp"
#include "services/calendar.hpp"
#include "services/cyrus.hpp"
#include "services/gitstate.hpp"
#include "services/links.hpp"
#include "services/usage.hpp"
#include "services/whatsapp.hpp"
#include "sessions/connectors.hpp"
#include "sessions/local_actions.hpp"
#include "sessions/registry.hpp"
#include "sessions/skills.hpp"
#include "sessions/tracker.hpp"
#include "sessions/transcript.hpp"
#include "web/page_state.hpp"

namespace corvantis::app {

struct Process {
  store::State store;
  server::State server;
  proc::State proc;
  registry::State registry;
  transcript::State transcript;
  tracker::State tracker;
  local_actions::State local_actions;
  connectors::State connectors;
  skills::State skills;
  team::State team;
  approvals::State approvals;
  passkeys::State passkeys;
  bus::State bus;
  questions::State questions;
  todos::State todos;
  whatsapp::State whatsapp;
  whatsapp::Routing whatsapp_routing;
  gitstate::State gitstate;
  links::State links;
  cyrus::State cyrus;
  calendar::State calendar;
  usage::State usage;
  history::State history;
  naming::State naming;
  snapshot::State snapshot;
  cloud::State cloud;
};

namespace {

// The mirrored JSON files as their owners read them (read_cache in each
// module): what an owner would set aside as damaged never travels through
// the store, so it cannot come back at the next start or reach another
// machine. The settings file has its own guard in the store; the WhatsApp
// log's reader sets nothing aside.
void read_mirrored_files_as_owners_do() {
  using nlohmann::json;
  store::read_with("ui.json", store::cache_reader<page_state::Pages>);
  store::read_with("todos.json", store::cache_reader<json::array_t>);
  store::read_with("bus.json", store::cache_reader<std::vector<json>>);
  store::read_with("session-titles.json", store::cache_reader<json>);
  store::read_with("questions.json", store::cache_reader<json>);
  store::read_with("flows.json", store::cache_reader<std::vector<flows::Flow>>);
}

}  // namespace

Process& start_process() {
  // Leaked on purpose: see the header.
  auto* process = new Process;
  bind(*process);
  return *process;
}

void bind(Process& process) {
  // First: the bus and the WhatsApp log register their pull hooks with it.
  store::bind(process.store);
  read_mirrored_files_as_owners_do();
  server::bind(process.server);
  proc::bind(process.proc);
  registry::bind(process.registry);
  transcript::bind(process.transcript);
  tracker::bind(process.tracker);
  local_actions::bind(process.local_actions);
  connectors::bind(process.connectors);
  skills::bind(process.skills);
  team::bind(process.team);
  approvals::bind(process.approvals);
  passkeys::bind(process.passkeys);
  bus::bind(process.bus);
  questions::bind(process.questions);
  todos::bind(process.todos);
  whatsapp::bind(process.whatsapp);
  whatsapp::bind(process.whatsapp_routing);
  gitstate::bind(process.gitstate);
  links::bind(process.links);
  cyrus::bind(process.cyrus);
  calendar::bind(process.calendar);
  usage::bind(process.usage);
  history::bind(process.history);
  naming::bind(process.naming);
  snapshot::bind(process.snapshot);
  cloud::bind(process.cloud);
}

}  // namespace corvantis::app
