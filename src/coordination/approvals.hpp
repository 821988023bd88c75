#pragma once
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "coordination/passkeys.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// Tool-permission prompts of local agents, held at the hook route until the
// operator allows (with the passkey) or denies them, or the wait runs out.
// Held prompts live in memory only.
namespace corvantis::approvals {

using Assertion = passkeys::Assertion;

// The one-shot channel from a decision to its waiting hook request. The hook
// sleeps on the timer, on its own connection's executor; a decision records
// its value under the table's lock and cancels the timer on that executor,
// which wakes the hook at once. No thread waits and nothing polls.
struct Slot {
  explicit Slot(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
  boost::asio::steady_timer timer;  // used only on the hook's executor
  std::optional<bool> decision;     // guarded by the table's lock

  // Deferred rather than posted: the waiting hook then resumes on the
  // waking thread as soon as it is free, with no other thread to wake.
  static void wake(const std::shared_ptr<Slot>& slot) {
    boost::asio::defer(slot->timer.get_executor(), [slot] { slot->timer.cancel(); });
  }
};

// One held prompt.
struct Pending {
  std::string listed;  // its ApprovalInfo with the challenge, as JSON text for the list
  passkeys::Challenge challenge;
  std::shared_ptr<Slot> slot;
  std::string session;     // the asking session's id
  std::int64_t asked = 0;  // when the prompt arrived, ms
};

// The held prompts, the module's process state (src/app builds it and binds
// it once). The lock is held only for short in-memory steps (and, by a
// decision, through its assertion check) and never across a wait.
struct State {
  std::mutex mu;
  std::unordered_map<std::string, Pending> entries;
};
void bind(State& state);

// The body of a decision.
struct DecideBody {
  bool allow = false;
  std::optional<Assertion> assertion;  // absent or null: none

  static constexpr std::array field_rules{described::Field{"assertion", described::opt}};
};
BOOST_DESCRIBE_STRUCT(DecideBody, (), (allow, assertion))

// The wait in seconds from the query's `wait` text: 90 when it cannot be
// read, at most 580.
std::uint64_t parse_wait(std::optional<std::string_view> text);

// POST /api/hook/permission?wait=. A prompt takes its place among the held
// prompts once its body is read whole, weighed by its real size. From its
// head (hook_place) it is answered 204 at once, its body never read, only
// when the prompts already held leave no room for its count or its declared
// length; the router asks again whenever the body has to wait for room. A
// flood of prompts past the bound costs little to refuse, and prompts that
// never finish sending keep no real prompt out.
std::optional<http::Reply> hook_place(http::Request& req, std::optional<std::size_t> length);
runtime::task<http::Reply> post_hook_permission(http::Request& req);
// GET /api/local/approvals
runtime::task<http::Reply> get_local_approvals(http::Request& req);
// POST /api/local/approvals/{id}
runtime::task<http::Reply> post_local_approvals_by_id(http::Request& req, DecideBody body);

}  // namespace corvantis::approvals
