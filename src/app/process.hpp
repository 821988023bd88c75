#pragma once

// What the process holds: every module's tables, caches, links, budgets and
// queues, built here and handed to its module once at start-up (each
// module's `bind`). Core's own machinery (the blocking pool, the file lock
// stripes, once-flags, the locale) stays in core.
namespace corvantis::app {

// One member per module state (process.cpp).
struct Process;

// Builds the process's state and binds every module to it. Never destroyed:
// detached blocking-pool threads use it until the process ends, so no
// destructor may run under a running worker.
Process& start_process();

// Hands each module its part of `process`.
void bind(Process& process);

}  // namespace corvantis::app
