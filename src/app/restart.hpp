#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// Restart: rebuild the release executable from the source folder and replace
// the running server with it, keeping the process id and the arguments.
namespace corvantis::restart {

// The arguments the process received after its program name (main calls it).
void remember_args(int argc, char** argv);

// The last n lines of text, joined by "\n", without a final line feed.
std::string last_lines(std::string_view text, std::size_t n);

// The program that rebuilds the release executable: CORVANTIS_BUILD, or the
// project's build script in the source folder.
std::string build_program();

// POST /api/restart
runtime::task<http::Reply> post_restart(http::Request& req);

}  // namespace corvantis::restart
