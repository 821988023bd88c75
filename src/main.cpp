/*
 * Hands over to mcp::run when the first argument is "mcp", and otherwise serves HTTP on the
 * loopback address. The server path starts the runtime before spawning work on it and binds before
 * announcing the address.
 */
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/http/server.hpp"
#include "core/mcp_stdio.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "sessions/tracker.hpp"

namespace {

int serve_http() {
  const auto port = util::env("CORVANTIS_PORT").value_or("7777");

  runtime::start();
  runtime::spawn(tracker::track_running(), "running.json");

  const auto address = "127.0.0.1:" + port;
  auto router = std::make_shared<const http::Router>(http::routes());
  // A failed bind ends the process with code 1 before the online line appears.
  if (auto bound = server::bind(address); !bound) {
    fmt::print(stderr, "bind failed: {}\n", bound.error());
    return 1;
  }

  std::fputs(fmt::format("CORVANTIS online \u2192 http://{}\n", address).c_str(), stdout);
  // Output to a pipe is buffered, and the process stays running, so the line could go unseen
  // without this.
  std::fflush(stdout);
  server::serve(std::move(router));
  runtime::wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closed its end must never end the process by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "mcp") {
    mcp::run();
    return 0;
  }
  return serve_http();
}
