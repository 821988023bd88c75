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
#include "platform/terminal.hpp"

// The dashboard's hands on one running session: type into it, bring its tab
// to the front, open its folder in VS Code, answer its question, close it.
namespace corvantis::local_actions {

// Keys pressed into a session, one answer at a time: the question is
// checked, the session's screen looked at and the keys sent under the
// session's lock, taken only once the session is found running. Keys land in
// whatever the session shows, so they go only when its screen shows the
// question's dialog with its pointer on the first option and nothing typed,
// and only once per question: an answered question stays in the transcript
// until the agent writes the answer, and a stalled agent takes its keys
// late, so a repeat to the ask pressed last is refused while the press is
// kept (`CORVANTIS_ANSWER_WAIT_MS` and ten minutes). A session's entry lasts
// while a request holds or awaits its lock, and while its press is kept;
// entries are made only for running sessions. The module's process state:
// src/app builds it and binds it once.
struct Press {
  nlohmann::json ask;  // the id of the ask pressed last; null: none
  std::chrono::steady_clock::time_point at;
  std::string clock;  // when, as the operator's clock said: "14:03:27"
  bool kept() const;  // still remembered: a repeat is refused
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
// its terminal, once its screen shows that question ready for the keys; a
// 409 says why not. Also for the WhatsApp router.
runtime::task<err::Result<void>> answer(std::string id, PickBody body);
// Whether a pick's keys may go into a screen looked at just before, for
// the ask's one question; otherwise the 409 that says why.
err::Result<void> ready_for_keys(const terminal::Screen& screen, const nlohmann::json& question);

}  // namespace corvantis::local_actions
