/*
 * Carries out the dashboard's actions on local sessions: sending a message, focusing the tab,
 * opening the folder in an editor, answering an open question and closing. The id is checked
 * first; apart from sending, the actions then look up the registry entry here and work from its
 * pid or folder. Answering takes the most care: under the session's lock it reads the question
 * from the transcript and gives the terminal layer a check of the screen to go with the keys. The
 * press is remembered to refuse a repeat, and a background task logs a dialog that stays. bind
 * must run before the first answer.
 */
#include "sessions/local_actions.hpp"

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>

#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "platform/terminal.hpp"
#include "sessions/dialog.hpp"
#include "sessions/inject.hpp"
#include "sessions/local_api.hpp"
#include "sessions/registry.hpp"
#include "sessions/transcript.hpp"

namespace corvantis::local_actions {
namespace {

runtime::task<err::Result<registry::Entry>> entry_of(std::string id) {
  auto work = [id = std::move(id)] { return registry::local_entry(id); };
  co_return co_await runtime::blocking(std::move(work));
}

// The session's open question now, or null.
runtime::task<nlohmann::json> open_ask(std::string id) {
  auto work = [id = std::move(id)]() -> nlohmann::json {
    // No transcript and a transcript without an open question both give null, which answer reports
    // as no question waiting.
    auto path = transcript::transcript_of(id);
    if (!path) return nullptr;
    auto tail = transcript::tail_info(id, *path);
    auto ask = tail.find("ask");
    return ask == tail.end() ? nlohmann::json(nullptr) : *ask;
  };
  co_return co_await runtime::blocking(std::move(work));
}

bound::Bound<State> bound_state;

// How long after a press the agent has surely taken the keys: a dialog still
// on its screen then is logged.
std::chrono::milliseconds answer_wait() {
  // Press::kept builds on this value too, so a longer wait also lengthens the time a repeat is
  // refused.
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_ANSWER_WAIT_MS", 5000));
}

// The id of an open question, as the transcript gives it; null when it has
// none.
nlohmann::json ask_id(const nlohmann::json& ask) {
  // Anything but an object with a string id gives null. answer then neither refuses a repeat for
  // that question nor watches its press.
  auto it = ask.is_object() ? ask.find("id") : ask.end();
  return it != ask.end() && it->is_string() ? *it : nlohmann::json();
}

// The time of day on the operator's clock, to the second.
std::string clock_now() {
  // Only for the message shown to the user; how old a press is comes from the steady clock, which
  // clock changes do not move.
  return fmt::format("{:%H:%M:%S}", fmt::localtime(std::time(nullptr)));
}

// Once the wait after a press is over, says so if the question's dialog is
// still on the session's screen: the agent has not taken its keys.
runtime::task<void> watch_press(std::string id, std::int64_t pid, nlohmann::json ask) {
  // The arguments are taken by value because answer starts this task and returns without waiting
  // for it.
  const auto pressed = std::chrono::steady_clock::now();
  co_await runtime::sleep(answer_wait());
  auto seen = co_await terminal::look(pid);
  // A failed look and a session with no screen to show both end the watch without a log line.
  if (!seen || !*seen) co_return;
  // Element 0 exists because answer accepts only asks with exactly one question. A draft counts as
  // still showing, like a pointer on any row.
  if (dialog::recognise((*seen)->text, ask["questions"][0], (*seen)->width).shows == dialog::Shows::nothing) co_return;
  // Logs the time that really passed, which includes the look at the screen. The id is a string
  // here, since answer starts no watch without one.
  logs::line("answer: {}: question {} still on the session's screen {} ms after its keys were pressed", id,
             ask_id(ask).get<std::string>(),
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count());
}

}  // namespace

bool Press::kept() const {
  // With the default wait of 5 s a press counts for 605 s. After that the same question may be
  // answered again, so a press that never arrived does not block it for good.
  return !ask.is_null() && std::chrono::steady_clock::now() - at < answer_wait() + std::chrono::minutes(10);
}

void bind(State& state) {
  bound_state.bind(state);
}

// Whether the session's screen, as just looked at, lets the keys of a pick
// go: only the question's dialog, its pointer on the first option, with
// nothing typed, and a pane out of any mode. Otherwise why not.
err::Result<void> ready_for_keys(const terminal::Screen& screen, const nlohmann::json& question) {
  // These two modes get their own message because the user can leave them by scrolling down; any
  // other mode is refused in general terms below.
  if (screen.mode == "copy-mode" || screen.mode == "view-mode")
    return err::conflict("the session's pane is scrolled back");
  if (!screen.mode.empty()) return err::conflict("the question is not on the session's screen");
  const auto seen = dialog::recognise(screen.text, question, screen.width);
  switch (seen.shows) {
    case dialog::Shows::nothing:
      return err::conflict("the question is not on the session's screen");
    case dialog::Shows::draft:
      return err::conflict("the session's input box holds text");
    case dialog::Shows::pointer:
      // Rows count from 1 while the picked index counts from 0, so row 1 is option 0, the start a
      // pick relies on.
      if (seen.row != 1) return err::conflict("another option is selected in the session");
      return {};
  }
  // Each case above returns; this covers a value outside the enum.
  return err::conflict("the question is not on the session's screen");
}

runtime::task<http::Reply> post_local_send(http::Request& req, SendBody body) {
  const auto id = req.param("id");
  // Tested on the user's own text, because with the line added below no message would be blank.
  if (!local_api::valid_local_id(id) || util::blank(body.text)) co_return http::bad("bad session id or empty message");
  // One trip to the blocking pool: the lookup, the socket check, the delivery.
  auto sent = co_await inject::inject(id, "[corvantis] From the user, typed in the Corvantis dashboard:\n" + body.text);
  co_return sent ? http::ok() : http::reply(sent.error());
}

runtime::task<http::Reply> post_local_focus(http::Request& req) {
  const auto id = req.param("id");
  if (!local_api::valid_local_id(id)) co_return http::bad("bad session id");
  auto entry = co_await entry_of(id);
  if (!entry) co_return http::reply(entry.error());
  auto r = co_await terminal::terminal_tab(entry->pid.value_or(0), terminal::Action::focus());
  if (!r) co_return http::reply(r.error());
  // Every outcome other than a focused tab is answered with 404.
  co_return *r == terminal::Tab::focused ? http::ok() : http::Reply::text(404, "terminal tab not found");
}

runtime::task<http::Reply> post_local_vscode(http::Request& req) {
  const auto id = req.param("id");
  if (!local_api::valid_local_id(id)) co_return http::bad("bad session id");
  auto entry = co_await entry_of(id);
  if (!entry) co_return http::reply(entry.error());
  child::Spec s;
  // The "--" keeps a folder name that starts with "-" from being read as an option.
  s.argv = {"code", "--", entry->cwd.value_or("")};
  s.capture = false;
  auto r = co_await child::exec(std::move(s));
  // A command that could not be run and one that ended in failure get the same reply.
  co_return r && r->ok() ? http::ok() : http::err500("couldn't run `code`");
}

runtime::task<err::Result<void>> answer(std::string id, PickBody body) {
  if (!local_api::valid_local_id(id)) co_return err::invalid("bad session id");
  auto entry = co_await entry_of(id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Held until this coroutine ends, so checking the last press, pressing and recording the new one
  // form one step. Two answers to the same session cannot both get past the check.
  auto held = co_await bound_state->keys.lock(id);
  auto& last = held.data();
  // Read only after the lock is held: a request that waited must see the question as it is now,
  // not as it was before the other answer.
  auto ask = co_await open_ask(id);
  if (ask.is_null()) co_return err::conflict("no question is waiting");
  // The transcript can still show a question whose keys were just pressed. Matching the id refuses
  // a second press, while a new question with another id goes through at once.
  if (!ask_id(ask).is_null() && last.ask == ask_id(ask) && last.kept())
    co_return err::conflict(fmt::format(
        "its keys were pressed at {}; the session has not taken them yet: answer it in its terminal", last.clock));
  auto questions = ask.find("questions");
  if (questions == ask.end() || !questions->is_array() || questions->size() != 1)
    co_return err::invalid("only single-choice questions can be answered from here");
  const auto& q = (*questions)[0];
  // contains must come first, since reading a missing key of a const object with [] is undefined.
  // Only a literal true counts as multiple choice.
  if (q.is_object() && q.contains("multiSelect") && q["multiSelect"] == true)
    co_return err::invalid("only single-choice questions can be answered from here");
  auto options = q.is_object() ? q.find("options") : q.end();
  // The index counts from 0: with three options 0 to 2 pass and 3 is refused.
  if (!q.is_object() || options == q.end() || !options->is_array() || body.index >= options->size())
    co_return err::invalid("no such option");
  const auto pid = entry->pid.value_or(0);
  // The check holds its own copy of the question and sees the screen the terminal layer passes it,
  // not one read earlier here.
  terminal::Check ready = [q](const terminal::Screen& screen) { return ready_for_keys(screen, q); };
  auto r = co_await terminal::terminal_tab(pid, terminal::Action::pick(body.index, std::move(ready)));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // These three exits leave the last press as it was, so the user can try again right away.
  if (*r == terminal::Tab::scrolled) co_return err::conflict("the session's pane is scrolled back");
  if (*r == terminal::Tab::changed) co_return err::conflict("the question is not on the session's screen");
  if (*r != terminal::Tab::picked) co_return err::not_found("terminal tab not found");
  // Replaces the record of the press before it; one per session is kept.
  last = Press{ask_id(ask), std::chrono::steady_clock::now(), clock_now()};
  if (!ask_id(ask).is_null()) runtime::spawn(watch_press(id, pid, ask), "answer");
  co_return err::Result<void>{};
}

runtime::task<http::Reply> post_local_answer(http::Request& req, PickBody body) {
  auto picked = co_await answer(req.param("id"), body);
  co_return picked ? http::ok() : http::reply(picked.error());
}

runtime::task<err::Result<std::string>> close(std::string id) {
  if (!local_api::valid_local_id(id)) co_return err::invalid("bad session id");
  auto entry = co_await entry_of(id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const auto pid = entry->pid.value_or(0);
  // To kill, pid 0 means the caller's own process group, a negative number another group or every
  // process, and 1 is the init process. None of them may reach the command below.
  if (pid <= 1) co_return err::invalid("no pid");
  auto r = co_await terminal::terminal_tab(pid, terminal::Action::close());
  // Closing the tab is tried first; an error or any other outcome falls through to the signal.
  if (r && *r == terminal::Tab::closed) co_return std::string("tab");
  child::Spec s;
  s.argv = {"kill", "-TERM", std::to_string(pid)};
  s.capture = false;
  auto killed = co_await child::exec(std::move(s));
  // Success means that the signal was sent, not that the process has ended.
  if (!killed || !killed->ok()) co_return err::failed("couldn't stop the session");
  co_return std::string("signal");
}

runtime::task<http::Reply> post_local_close(http::Request& req) {
  auto how = co_await close(req.param("id"));
  if (!how) co_return http::reply(how.error());
  // Tells the dashboard which way worked, "tab" or "signal".
  co_return http::Reply::json(nlohmann::json{{"how", *how}, {"ok", true}});
}

}  // namespace corvantis::local_actions
