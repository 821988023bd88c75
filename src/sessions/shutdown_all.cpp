#include "sessions/shutdown_all.hpp"

#include <chrono>
#include <cstdio>
#include <map>

#include "core/log.hpp"
#include "core/util.hpp"
#include "sessions/inject.hpp"
#include "sessions/local_actions.hpp"
#include "sessions/registry.hpp"

namespace corvantis::shutdown_all {

std::atomic<bool> ACTIVE{false};

const std::string_view MESSAGE =
    "[corvantis] Shutdown: Halvo is closing all agents. This tab will close in 30 seconds to 2 minutes.\n"
    "1. Don't start anything new. Finish or safely pause the current step; don't leave files half-edited.\n"
    "2. Leave notes for your next launch: save a memory (or update the project's notes) with what's done, what's in "
    "flight, and the exact next step to pick up from.\n"
    "3. Then end your turn. Keep it brief and don't ask questions; nobody will answer.";

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The status of each watched session that still runs. A session missing
// from the listing is asked for by id before it is given up: one listing
// that came back short must not make the watcher forget what it closes.
std::map<std::string, std::string> still_running(const std::vector<std::string>& ids,
                                                 const std::vector<registry::LocalSession>& listing) {
  std::map<std::string, std::string> status;
  for (const auto& s : listing)
    if (s.id) status[*s.id] = s.status.value_or("");
  std::map<std::string, std::string> out;
  for (const auto& id : ids) {
    if (auto it = status.find(id); it != status.end()) {
      out[id] = it->second;
    } else if (auto entry = registry::local_entry(id)) {
      out[id] = entry->status.value_or("");
    }
  }
  return out;
}

runtime::task<http::Reply> post_shutdown(http::Request&) {
  ACTIVE = true;
  // One scan gives every live entry with its socket, so the notices need no
  // lookup per session.
  auto scan = [] { return registry::session_entries(); };
  auto entries = co_await runtime::blocking(std::move(scan));
  auto listing = co_await registry::live();
  std::map<std::string, registry::Entry> by_id;
  for (auto& e : entries)
    if (e.sessionId) by_id.emplace(*e.sessionId, e);
  std::vector<std::string> watch;
  for (const auto& session : listing) {
    if (!session.id) continue;
    auto id = *session.id;
    auto entry = by_id.find(id);
    // A session the scan did not see is looked up by itself.
    err::Result<void> sent;
    if (entry != by_id.end())
      sent = co_await inject::inject_entry(entry->second, std::string(MESSAGE));
    else
      sent = co_await inject::inject(id, std::string(MESSAGE));
    if (!sent) continue;
    watch.push_back(std::move(id));
  }
  const auto agents = watch.size();
  runtime::spawn(close_when_done(std::move(watch)), "shutdown");
  co_return http::Reply::json(nlohmann::json{{"agents", agents}, {"ok", true}});
}

runtime::task<void> close_when_done(std::vector<std::string> ids) {
  const auto started = Clock::now();
  const auto tick = std::chrono::milliseconds(util::env_ms("CORVANTIS_SHUTDOWN_TICK_MS", 5000));
  const auto idle_after = std::chrono::milliseconds(util::env_ms("CORVANTIS_SHUTDOWN_IDLE_MS", 30000));
  const auto busy_after = std::chrono::milliseconds(util::env_ms("CORVANTIS_SHUTDOWN_BUSY_MS", 120000));
  while (!ids.empty()) {
    co_await runtime::sleep(tick);
    auto listing = co_await registry::live();
    auto check = [&ids, &listing] { return still_running(ids, listing); };
    auto running = co_await runtime::blocking(std::move(check));
    // "At least 30 whole seconds" is the same as at least 30 seconds.
    const auto secs = Clock::now() - started;
    std::vector<std::string> next;
    for (auto& id : ids) {
      auto it = running.find(id);
      if (it == running.end()) continue;  // ended on its own
      const bool busy = it->second == "busy";
      if (secs < busy_after && (secs < idle_after || busy)) {
        next.push_back(std::move(id));
        continue;
      }
      auto closed = co_await local_actions::close(id);
      if (!closed) logs::line("shutdown: couldn't close {}: {}", id, closed.error().text);
    }
    ids = std::move(next);
  }
}

}  // namespace corvantis::shutdown_all
