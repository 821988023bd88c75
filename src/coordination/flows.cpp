/*
 * Checks and stores the operator's workflows and turns one of them into the prompt for the session
 * that orchestrates it. A list sent by the page goes through check and is written whole under the
 * file's guard; reading takes the same guard. get_flows serves a ready-made body that is rebuilt
 * when the file's stamp changes, so writers need not tell it anything. For a run, persona adds the
 * known presets and render numbers the steps in run_order, with entry writing each one.
 */
#include "coordination/flows.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/files.hpp"
#include "core/store.hpp"
#include "core/util.hpp"

namespace corvantis::flows {
namespace {

// Unicode scalar values of valid UTF-8.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so "é", two bytes long, counts as
  // 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at s[i] and its length in bytes.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // The lead byte gives the length, and its remaining bits start the value. For E2 80 83 the
  // length is 3 and the value goes 0x2, 0x80, 0x2003, which `white` accepts.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, so that nothing past the view
  // is read and the caller still moves on. The view must not be empty and `i` must lie inside it.
  if (i + len > s.size()) return {c, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Trims Unicode white space at both ends.
std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode(s, 0);
    if (!white(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte of the last character, as a multi-byte
    // space can only be recognised whole. The test for 0 keeps the search inside the view.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode(s, start);
    if (!white(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool is_side(const std::string& s) {
  return s == "t" || s == "r" || s == "b" || s == "l";
}

// Returns the first refusal as text for the operator. Names and notes are limited in characters,
// agent and preset names in bytes. A name made only of Unicode white space counts as missing.
std::optional<std::string> check_flow(const Flow& f) {
  if (!validate(f.id) || trim_white(f.name).empty() || chars(f.name) > 80)
    return "a flow needs an id and a name of up to 80 characters";
  if (f.nodes.size() > 50) return fmt::format("{}: at most 50 steps", f.name);
  for (const auto& n : f.nodes) {
    if (!validate(n.id) || (!n.agent && !n.preset) || chars(n.note) > 4000)
      return fmt::format("{}: each step needs an agent or a preset, and notes of up to 4,000 characters", f.name);
    if ((n.agent && n.agent->size() > 40) || (n.preset && n.preset->size() > 24))
      return fmt::format("{}: step names are too long", f.name);
  }
  auto has = [&](const std::string& id) {
    return std::any_of(f.nodes.begin(), f.nodes.end(), [&](const Node& n) { return n.id == id; });
  };
  for (const auto& e : f.edges) {
    // The order of the conditions matters: the size is settled first, so that e[0] to e[3] are
    // read only where they exist. Only arrows of 2 or 4 entries pass, and an arrow from a step to
    // itself is refused.
    const bool bad = (e.size() != 2 && e.size() != 4) || (e.size() == 4 && (!is_side(e[2]) || !is_side(e[3]))) ||
                     e[0] == e[1] || f.nodes.empty() || !has(e[0]) || !has(e[1]);
    if (bad) return fmt::format("{}: an arrow points at a step that isn't there", f.name);
  }
  return std::nullopt;
}

// The agent's name wins over the preset's; entry uses this both for a step's heading and for
// naming the steps before it, so the two agree in the prompt.
std::string title(const Node& n) {
  return n.agent ? *n.agent : n.preset ? *n.preset : std::string();
}

// The steps in an order that respects the arrows and otherwise keeps the
// operator's; a step on or behind a cycle goes when nothing else is ready.
std::vector<const Node*> run_order(const Flow& f) {
  // The pointers lead into f.nodes, so the flow must outlive the result and must not change
  // meanwhile.
  std::vector<const Node*> remaining, placed;
  for (const auto& n : f.nodes) remaining.push_back(&n);
  auto is_placed = [&](const std::string& id) {
    return std::any_of(placed.begin(), placed.end(), [&](const Node* p) { return p->id == id; });
  };
  auto ready = [&](const Node* n) {
    return std::all_of(f.edges.begin(), f.edges.end(),
                       [&](const Edge& e) { return e.size() < 2 || e[1] != n->id || is_placed(e[0]); });
  };
  // The search restarts at the front after each placement. With steps A, B, C and an arrow from C
  // to A, it places B, then C, then A. With A and B pointing at each other, neither is ready, so A
  // is placed first and that makes B ready. One step goes per round, so the loop ends on a cycle
  // too.
  while (!remaining.empty()) {
    auto next = std::find_if(remaining.begin(), remaining.end(), ready);
    if (next == remaining.end()) next = remaining.begin();
    placed.push_back(*next);
    remaining.erase(next);
  }
  return placed;
}

std::string entry(const Flow& f, const Node& n, std::size_t number, const std::vector<presets::Preset>& known) {
  // Stays empty for a preset that is not among the known ones: the step then names the preset
  // without a role.
  std::string role;
  if (n.preset)
    for (const auto& p : known)
      if (p.name == *n.preset) {
        role = " (" + p.role + ")";
        break;
      }
  std::string run;
  if (n.agent && n.preset)
    run = fmt::format("agent `{}` if it is running, else spawn preset `{}`{}", *n.agent, *n.preset, role);
  else if (n.agent)
    run = fmt::format("agent `{}` (must be running; if it isn't, tell Halvo with message_me and wait)", *n.agent);
  else if (n.preset)
    run = fmt::format("spawn preset `{}`{}", *n.preset, role);
  // Names the source of each arrow into this step, in the order of the arrows. Two arrows give
  // "after `a` and `b`"; none makes it a start step.
  std::vector<std::string> after;
  for (const auto& e : f.edges) {
    if (e.size() < 2 || e[1] != n.id) continue;
    std::string name;
    for (const auto& m : f.nodes)
      if (m.id == e[0]) {
        name = title(m);
        break;
      }
    after.push_back("`" + name + "`");
  }
  std::string wait = after.empty() ? "a start step" : "after " + fmt::format("{}", fmt::join(after, " and "));
  std::string note(trim_white(n.note));
  std::string instructions;
  // Lines after the first are indented by three spaces, so that a note of several lines stays
  // inside its numbered list item in the prompt.
  for (char c : note) instructions += c == '\n' ? std::string("\n   ") : std::string(1, c);
  if (note.empty()) instructions = "(no instructions: decide the task from the brief and the agent's role)";
  return fmt::format("{}. **{}** \u2014 {}; {}.\n   Instructions: {}\n", number, title(n), run, wait, instructions);
}

}  // namespace

std::filesystem::path path() {
  return util::data_dir() / "flows.json";
}

bool validate(std::string_view id) {
  // The allowed characters are all single bytes, so the size in bytes is also the length in
  // characters.
  if (id.empty() || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Stops at the first refused flow. put_flows calls this before writing, so one bad flow leaves the
// whole stored list as it was.
std::optional<std::string> check(const std::vector<Flow>& list) {
  if (list.size() > 200) return "at most 200 flows";
  for (const auto& f : list)
    if (auto refusal = check_flow(f)) return refusal;
  return std::nullopt;
}

std::vector<Flow> stored() {
  const auto file = path();
  std::lock_guard lock(files::guard(file));
  // A damaged file is moved aside before it counts as no flows: the page's
  // autosave of the whole list would otherwise replace the file, and the
  // flows it still held would be gone with no copy kept.
  return files::read_cache<std::vector<Flow>>(file).value_or(std::vector<Flow>{});
}

err::Result<Flow> named(std::string_view id) {
  // stored() returns a fresh vector that lives until the loop ends, so moving the match out of it
  // takes nothing from the file or another caller.
  for (auto& f : stored())
    if (f.id == id) return std::move(f);
  return err::invalid("unknown flow");
}

std::string render(const Flow& flow, std::string_view session, std::string_view dir,
                   const std::vector<presets::Preset>& known) {
  std::string steps;
  std::size_t number = 0;
  // The numbers follow the run order and not the order in the flow, so that a step normally comes
  // after the ones it waits for.
  for (const auto* n : run_order(flow)) steps += entry(flow, *n, ++number, known);
  const std::vector<std::string> lines = {
      fmt::format("You are the orchestrator for the \"{}\" workflow in Corvantis. Your session name is `{}`. You don't "
                  "do the work yourself: you hand each step to its agent, pass results downstream, and report at the "
                  "end. Halvo's first message is the kickoff brief for this run.",
                  flow.name, session),
      "",
      "## The flow",
      steps,
      "## How to run it",
      "- Start by calling list_agents, then start every step that has nothing before it. A step is ready once every "
      "step before it has reported back; start all ready steps at once, they run in parallel.",
      fmt::format("- To start a step: if an agent with exactly that session name is running, send_message to it. "
                  "Otherwise spawn_session with cwd `{}` and the step's preset, without a name (spawn_session returns "
                  "the new agent's name; use that from then on).",
                  dir),
      fmt::format("- The message for a step holds, in this order: the kickoff brief, the step's instructions, the full "
                  "results of every step before it, and this closing line: \"When you're done, call send_message with "
                  "to=\\\"{}\\\" and your complete results: what you did, what changed (files, branches, PRs, links), "
                  "decisions, and anything left open. Don't call announce_done for this step; the orchestrator "
                  "reports for the whole flow.\"",
                  session),
      "- Then stop and wait. Results arrive as \"[corvantis] Message from <agent>\" turns. Don't poll, sleep, "
      "busy-wait or nag an agent that hasn't answered.",
      "- When a result arrives, record it, say which steps are done, running and waiting, and start every step that "
      "is now ready.",
      "- If an agent asks you something, answer from the brief and earlier results when you can; otherwise message_me "
      "(mode ask) with the question and your recommendation, and carry on with whatever isn't blocked. If a step "
      "reports failure or is clearly stuck, tell Halvo the same way and wait; never invent a result.",
      "- After the last step: call announce_done with a summary of the whole flow (each step's outcome, what changed, "
      "links) and reply here with the same summary.",
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string persona(const Flow& flow, std::string_view session, const std::vector<std::string>& dirs) {
  // Without a folder the prompt gets an empty `cwd`. The view into `dirs` is only used during this
  // call.
  return render(flow, session, dirs.empty() ? std::string_view() : std::string_view(dirs.front()), presets::all());
}

namespace {

// The list as a reply's body, kept while the file stays as it was: every
// client asking is sent the one text.
struct Served {
  std::mutex mu;
  std::optional<files::Stamp> stamp;
  std::shared_ptr<const std::string> body;
};

Served& served() {
  static Served s;
  return s;
}

// The mutex is held while the body is built, so clients asking at once cause one build. stored()
// takes the file's guard inside it; code that already holds that guard must not call this, or the
// two locks would be taken in opposite orders.
std::shared_ptr<const std::string> list_body() {
  auto& s = served();
  std::lock_guard lock(s.mu);
  // Taken before the file is read. If a write falls in between, the new text is kept under the old
  // stamp and the next request rebuilds it; a stamp taken afterwards could keep old text under the
  // new stamp.
  const auto stamp = files::stamp(path());
  if (s.body && stamp && stamp == s.stamp) return s.body;
  s.body.reset();  // the old text goes before the new one is built
  auto out = nlohmann::json::array();
  // Converting to plain json sorts the keys by name, while the file written by put_flows keeps the
  // declared order.
  for (const auto& f : stored()) out.push_back(nlohmann::json(to_json(f)));
  auto body = std::make_shared<const std::string>(util::dump(out));
  // A file that cannot be looked at is read again next time.
  if (stamp) {
    s.body = body;
    s.stamp = stamp;
  }
  return body;
}

}  // namespace

runtime::task<http::Reply> get_flows(http::Request&) {
  co_return http::Reply::shared_text(co_await runtime::blocking(list_body), "application/json");
}

runtime::task<http::Reply> put_flows(http::Request&, std::vector<Flow> list) {
  if (auto refusal = check(list)) co_return http::bad(*refusal);
  // The list is moved into the closure, which then owns it while it runs on the blocking side. The
  // cached body of list_body is left alone, as the file's new stamp retires it.
  auto work = [list = std::move(list)]() -> http::Reply {
    auto out = nlohmann::ordered_json::array();
    for (const auto& f : list) out.push_back(to_json(f));
    const auto file = path();
    // Held across the write, so that stored() cannot read or move aside the file in the middle of
    // it.
    std::lock_guard lock(files::guard(file));
    if (auto w = store::write_atomic(file, util::dump_pretty(out)); !w) return http::err500(w.error());
    return http::ok();
  };
  co_return co_await runtime::blocking(std::move(work));
}

}  // namespace corvantis::flows
