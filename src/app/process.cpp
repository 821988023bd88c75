#include "app/process.hpp"

#include "agents/team.hpp"
#include "coordination/approvals.hpp"
#include "coordination/bus.hpp"
#include "coordination/questions.hpp"
#include "coordination/todos.hpp"
#include "core/http/server.hpp"
#include "core/store.hpp"
#include "overview/history.hpp"
#include "overview/naming.hpp"
#include "overview/snapshot.hpp"
#include "services/whatsapp.hpp"
#include "sessions/connectors.hpp"
#include "sessions/local_actions.hpp"
#include "sessions/registry.hpp"
#include "sessions/skills.hpp"
#include "sessions/tracker.hpp"

namespace corvantis::app {

struct Process {
  store::State store;
  server::State server;
  registry::State registry;
  tracker::State tracker;
  local_actions::State local_actions;
  connectors::State connectors;
  skills::State skills;
  team::State team;
  approvals::State approvals;
  bus::State bus;
  questions::State questions;
  todos::State todos;
  whatsapp::State whatsapp;
  whatsapp::Routing whatsapp_routing;
  history::State history;
  naming::State naming;
  snapshot::State snapshot;
};

Process& start_process() {
  // Leaked on purpose: see the header.
  auto* process = new Process;
  bind(*process);
  return *process;
}

void bind(Process& process) {
  // First: the bus and the WhatsApp log register their pull hooks with it.
  store::bind(process.store);
  server::bind(process.server);
  registry::bind(process.registry);
  tracker::bind(process.tracker);
  local_actions::bind(process.local_actions);
  connectors::bind(process.connectors);
  skills::bind(process.skills);
  team::bind(process.team);
  approvals::bind(process.approvals);
  bus::bind(process.bus);
  questions::bind(process.questions);
  todos::bind(process.todos);
  whatsapp::bind(process.whatsapp);
  whatsapp::bind(process.whatsapp_routing);
  history::bind(process.history);
  naming::bind(process.naming);
  snapshot::bind(process.snapshot);
}

}  // namespace corvantis::app
