#include "app/process.hpp"

namespace corvantis::app {

Process& start_process() {
  // Leaked on purpose: see the header.
  auto* process = new Process;
  bind(*process);
  return *process;
}

void bind(Process& process) {
  approvals::bind(process.approvals);
  bus::bind(process.bus);
  snapshot::bind(process.snapshot);
  registry::bind(process.registry);
  tracker::bind(process.tracker);
  wa::bind(process.whatsapp);
  wa::bind(process.whatsapp_routing);
}

}  // namespace corvantis::app
