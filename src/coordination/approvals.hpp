#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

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

// POST /api/hook/permission?wait=. Its place among the held prompts is
// taken from the head on (hook_place), so that a flood of prompts past the
// bound is answered at once, its bodies never read.
std::optional<http::Reply> hook_place(http::Request& req, std::optional<std::size_t> length);
runtime::task<http::Reply> post_hook_permission(http::Request& req);
// GET /api/local/approvals
runtime::task<http::Reply> get_local_approvals(http::Request& req);
// POST /api/local/approvals/{id}
runtime::task<http::Reply> post_local_approvals_by_id(http::Request& req, DecideBody body);

}  // namespace corvantis::approvals
