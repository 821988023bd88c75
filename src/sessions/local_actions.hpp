#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/keyed_locks.hpp"
#include "core/runtime.hpp"

// The dashboard's hands on one running session: type into it, bring its tab
// to the front, open its folder in VS Code, answer its question, close it.
namespace corvantis::local_actions {

// Keys pressed into a session, one answer at a time: the question is
// checked and the keys sent under the session's lock, taken only once the
// session is found running. An answered question stays in the transcript
// until the agent writes the answer, so the ask pressed last is kept for
// `CORVANTIS_ANSWER_WAIT_MS`: a repeat within it would land its keys in the
// prompt line, and is refused. Past it, keys that went astray (the operator
// scrolled the pane back, the agent redrew) would leave the question open
// for good, so a repeat to the same open question is pressed again, and
// logged. A session's entry lasts while a request holds or awaits its lock,
// and for ten minutes past that wait after a press, so that a press again
// can be told from a first one; entries are made only for running sessions.
// The module's process state: src/app builds it and binds it once.
struct Press {
  nlohmann::json ask;  // the id of the ask pressed last; null: none
  std::chrono::steady_clock::time_point at;
  bool waiting() const;  // still within the wait: a repeat is refused
  bool kept() const;     // still remembered
};
struct State {
  runtime::KeyedLocks<Press> keys;
};
void bind(State& state);

struct SendBody {
  static constexpr bool positional = true;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(SendBody, (), (text))

struct PickBody {
  static constexpr bool positional = true;
  std::uint64_t index = 0;
};
BOOST_DESCRIBE_STRUCT(PickBody, (), (index))

runtime::task<http::Reply> post_local_send(http::Request& req, SendBody body);
runtime::task<http::Reply> post_local_focus(http::Request& req);
runtime::task<http::Reply> post_local_vscode(http::Request& req);
runtime::task<http::Reply> post_local_answer(http::Request& req, PickBody body);
runtime::task<http::Reply> post_local_close(http::Request& req);

// Closes the session: its terminal tab, else a TERM signal to its process.
// How it went ("tab" or "signal"). Also for the shutdown watcher.
runtime::task<err::Result<std::string>> close(std::string id);
// Picks option `index` of the session's one open single-choice question in
// its terminal. Also for the WhatsApp router.
runtime::task<err::Result<void>> answer(std::string id, PickBody body);

}  // namespace corvantis::local_actions
