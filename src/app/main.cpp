#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agents/mcp_stdio.hpp"
#include "agents/team.hpp"
#include "app/process.hpp"
#include "app/restart.hpp"
#include "app/routes.hpp"
#include "core/files.hpp"
#include "core/http/server.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "services/whatsapp.hpp"
#include "sessions/tracker.hpp"

using namespace corvantis;

namespace corvantis {
namespace {

// Pulls the store into the local files before the port opens. The outcome
// is only logged; a slow store holds the start back by at most the cap,
// which is the pull's one request's time limit.
void pull_store() {
  const std::chrono::milliseconds cap(util::env_ms("CORVANTIS_RESTORE_MS", 8000));
  auto done = boost::asio::co_spawn(runtime::io(), store::restore(false, cap), boost::asio::use_future);
  if (done.wait_for(cap + std::chrono::seconds(2)) != std::future_status::ready) return;
  try {
    done.get();
  } catch (const std::exception& e) {
    logs::line("supabase sync off: {}", e.what());
  }
}

// Temporaries of writes cut short by a kill or a power loss; a minute old at
// least, so that a write in flight elsewhere is never touched. Besides the
// server's own folder, only the agent CLI's memory folders hold files it
// writes.
void sweep_temporaries() {
  try {
    const std::chrono::minutes min_age(1);
    files::sweep_temporaries(util::data_dir(), min_age);
    std::error_code ec;
    std::filesystem::directory_iterator it(util::home() / ".claude" / "projects", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto memory = it->path() / "memory";
      if (std::filesystem::is_directory(memory, ec)) files::sweep_temporaries(memory, min_age);
      ec.clear();
    }
  } catch (const util::Fault&) {
    // Without a home folder there is nothing to sweep.
  }
}

int serve_http() {
  runtime::tune_malloc();
  const auto port = util::env("CORVANTIS_PORT").value_or("7777");

  sweep_temporaries();
  runtime::start();
  store::start_mirror();
  pull_store();
  runtime::spawn(tracker::track_running(), "running.json");

  const auto address = "127.0.0.1:" + port;
  auto router = std::make_shared<const http::Router>(app::routes());
  if (auto bound = server::bind(address); !bound) {
    logs::line("bind failed: {}", bound.error());
    // Background tasks already run on other threads; ending without static
    // destructors keeps them from racing a teardown. Nothing is pending.
    std::_Exit(1);
  }
  runtime::spawn(whatsapp::run(), "whatsapp");
  runtime::spawn(team::run(), "team");

  std::fputs(fmt::format("CORVANTIS online \u2192 http://{}\n", address).c_str(), stdout);
  std::fflush(stdout);
  server::serve(std::move(router));
  runtime::wait_forever();
}

}  // namespace
}  // namespace corvantis

int main(int argc, char** argv) {
  // A peer that closed its end must never end the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  restart::remember_args(argc, argv);
  app::start_process();
  if (argc > 1 && std::string_view(argv[1]) == "mcp") {
    mcp::run();
    return 0;
  }
  return serve_http();
}
