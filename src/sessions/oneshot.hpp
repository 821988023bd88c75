#pragma once
#include <expected>
#include <string>

#include "core/runtime.hpp"

// One prompt answered by the `claude` command in print mode on the Haiku
// model, without tools and without keeping a session.
namespace corvantis::oneshot {

// What the command printed on standard output (exit status not looked at),
// or an error text: the system's own, or "haiku timed out" after 90 s
// (CORVANTIS_HAIKU_MS).
runtime::task<std::expected<std::string, std::string>> haiku_text(std::string prompt);

}  // namespace corvantis::oneshot
