/*
 * Runs the agent CLI's MCP listing command and serves its output as JSON. A request takes the lock
 * in the bound state, answers from the stored list while that is fresh, and otherwise starts the
 * command, parses its text line by line and stores the new reply. bind must run before the first
 * request, because the handler reaches its lock and list through the bound state.
 */
#include "sessions/connectors.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::connectors {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Followed by a space, the name prefix of a connector of the agent's web app.
constexpr std::string_view kWebApp = "claude.ai";

bound::Bound<State> bound_state;

State& stored() {
  return *bound_state;
}

// The size check comes first and is strict, so the index after the prefix is in range; a text
// equal to the prefix alone does not match.
bool has_prefix_then_space(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == ' ';
}

// Loops because marks and spaces can alternate: "! Needs authentication" loses the mark, then the
// space.
std::string_view strip_marks(std::string_view status) {
  constexpr std::string_view kCheck = "\u2714", kCross = "\u2718";
  for (;;) {
    if (status.starts_with(' ') || status.starts_with('!'))
      status.remove_prefix(1);
    else if (status.starts_with(kCheck))
      status.remove_prefix(kCheck.size());
    else if (status.starts_with(kCross))
      status.remove_prefix(kCross.size());
    else
      return status;
  }
}

// Splits at the first ": " and the last " - ", so a target may itself contain either. "plugin:a:b:
// npx x - y - ✔ Connected" gives name "a:b", source "plugin", target "npx x - y" and state
// "connected". Without both separators the line yields nothing.
std::optional<json> parse_line(std::string_view line) {
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const auto name_part = line.substr(0, colon);
  const auto rest = line.substr(colon + 2);
  const auto dash = rest.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  const auto target = rest.substr(0, dash);
  const auto status = rest.substr(dash + 3);

  const char* state = status.find("Connected") != std::string_view::npos        ? "connected"
                      : status.find("authentication") != std::string_view::npos ? "auth"
                                                                                : "failed";
  // Taken from the full name, before the loops below strip the prefixes that decide it.
  std::string source = has_prefix_then_space(name_part, kWebApp) ? std::string(kWebApp)
                       : name_part.starts_with("plugin:")        ? "plugin"
                                                                 : "local";
  auto name = name_part;
  while (has_prefix_then_space(name, kWebApp)) name.remove_prefix(kWebApp.size() + 1);
  while (name.starts_with("plugin:")) name.remove_prefix(7);
  return json{{"detail", util::clip(strip_marks(status), 200)},
              {"name", name},
              {"source", std::move(source)},
              {"state", state},
              {"target", util::trim_space(target)}};
}

std::chrono::milliseconds run_limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CONNECTORS_MS", 60000));
}

std::chrono::milliseconds keep_for() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CONNECTORS_KEEP_MS", 300000));
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

json parse_mcp_list(std::string_view output) {
  json out = json::array();
  util::each_line(output, [&](std::string_view line) {
    // Headings and other lines that are not records drop out here; with no records the result is
    // an empty array, not null.
    if (auto r = parse_line(line)) out.push_back(std::move(*r));
  });
  return out;
}

runtime::task<http::Reply> get_connectors(http::Request& req) {
  auto& s = stored();
  auto held = co_await s.lock.lock();
  const bool refresh = req.query.contains("refresh");
  // Only the presence of "refresh" counts, whatever its value. Age is measured on the steady
  // clock, so changes to the wall clock don't affect it.
  if (s.list && !refresh && Clock::now() - s.list->first < keep_for()) co_return http::Reply::json(s.list->second);
  child::Spec spec;
  spec.argv = {proc::claude_bin(), "mcp", "list"};
  spec.cwd = util::home();
  spec.input = "";
  spec.timeout = run_limit();
  // The command starts every configured MCP server; on time-out its whole
  // process group is killed so that none of them is left running.
  auto r = co_await child::exec(std::move(spec));
  if (!r) co_return http::err500(r.error());
  if (r->timed_out) co_return http::err500("claude mcp list timed out");
  json reply = {{"checked", util::now_ms()}, {"servers", parse_mcp_list(proc::lossy_utf8(r->out))}};
  // Reached only after both error returns, so a failed run leaves the earlier list in place.
  s.list.emplace(Clock::now(), reply);
  co_return http::Reply::json(reply);
}

}  // namespace corvantis::connectors
