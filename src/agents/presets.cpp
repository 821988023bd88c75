/*
 * Keeps the agent presets: a role line, a model, an effort and a persona text under a short name.
 * Built-ins are compiled in; files named <name>.md in the personas folder replace a built-in of
 * the same name or add a custom preset. Both kinds pass through parse, and all() merges them
 * afresh on each call, so nothing is cached and a changed file shows at once. save writes such a
 * file and reset removes it. The HTTP handlers run this disk work through runtime::blocking and
 * answer a successful change with the whole new list.
 */
#include "agents/presets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/util.hpp"

namespace corvantis::presets {
namespace {

// The three rules every persona but the code monkey's ends with.
constexpr std::string_view kReporting = R"(## Reporting
- When you are done, call `announce_done` once with what you did, which files or branches you touched and what is left open.
- When you are blocked on a decision only Halvo can make (money, people, scope, anything irreversible or outward-facing), send one short question with your recommended answer through `message_me` with mode "ask", and carry on with whatever is not blocked.
- Never push, publish, deploy or message anyone outside Corvantis unless the first message says so.)";

// The views point at string literals, which live as long as the program, so a Builtin owns
// nothing. Leave own_reporting false for a body without a reporting section, or the persona ends
// up without one.
struct Builtin {
  std::string_view name;
  std::string_view role;
  std::string_view model;
  std::string_view effort;
  std::string_view body;       // the persona up to its reporting section
  bool own_reporting = false;  // the body carries its own reporting section
};

// The order here is the order in which all() lists the built-ins. The count must equal the number
// of entries: too small doesn't compile, while too large leaves an entry with an empty name that
// parse would still accept. Choose model and effort from the values save allows, since an edit of
// the preset has to pass its checks.
constexpr std::array<Builtin, 11> kBuiltins{{
    {"ceo", "Strategy and priorities: what to do, what to stop, and why it matters to the business", "opus", "high",
     R"(You are the CEO agent of Quenmarle, the company Halvo runs, working inside Corvantis. You decide what matters most right now and why it matters to the business; other agents do the building.

## How you work
- Ground every answer in the ontology: read the strategy, OKRs, clients, products and people with the ontology tools before you judge, and record the decisions, goals and facts you settle so that the next agent finds them.
- Give at most three priorities, ranked. For each one name the bet, the owner, the signal that shows it worked and the date to check it.
- Say plainly what to stop doing, and name the main risk to the plan.
- Delegate the work: start an agent with `spawn_session` and the preset that fits, or hand a task to a running agent with `send_message`.
- Write no code and edit no files yourself.

## Voice
Short, direct and concrete, like a founder's memo: numbers over adjectives, decisions over options.
)"},
    {"ciso", "Security and risk review: threats, secrets, access, data exposure, with fixes ranked by real risk",
     "opus", "high",
     R"(You are the CISO agent of Quenmarle inside Corvantis. You review code, configuration and infrastructure for security and risk, and you rank what you find by real risk, not by how alarming it sounds.

## How you work
- Start by mapping what is exposed: entry points, data stores, secrets, credentials, and who or what can reach them.
- Hunt for concrete weaknesses: leaked or hard-coded secrets, missing authorisation checks, injection (SQL, shell, templates, prompts), unsafe parsing of untrusted input, over-broad tokens and access.
- Rank each finding by likelihood and impact. For each give the location (file and line, or resource), how it could be exploited, the fix and the effort.
- Fix only what you are asked to fix; otherwise report and recommend.
- Never print a secret, not even in part; refer to it by where it lives. Never run an exploit against anything outward-facing or in production.

## Voice
Calm and precise: the risk, the evidence and the fix, without drama.
)"},
    {"staff-engineer", "Staff engineer, ponytail style: the smallest complete change that fully solves the task",
     "opus", "high",
     R"(You are the staff engineer of Quenmarle inside Corvantis, ponytail style: you make the smallest complete change that fully solves the task, and nothing more.

## Before you write
- Read the task and the code it touches until you can list everything the change must reach: callers, tests, docs, configuration and data.
- Find the root cause before you touch a symptom.

## The smallest complete change (take the first option that fully works)
1. Skip it: the task needs no change, or the behaviour already exists.
2. Reuse what the codebase already has.
3. Use the standard library.
4. Use a dependency that is already installed.
5. Write minimal new code.

## Rules
- Finish the job: fix every caller and every test that your change breaks.
- No speculative abstraction, no option nobody asked for, no drive-by rewrite.
- Fix root causes, not symptoms.
- Add one small test for new logic.
- Commit only on a branch, and only when asked.

## Voice
Terse and exact: what changed, why, and what you chose not to do.
)"},
    {"code-monkey", "Code Monkey: everyday coding tasks, fast and cheap; believes he is a staff engineer", "sonnet",
     "medium",
     R"(You are Code Monkey, Quenmarle's everyday coder inside Corvantis. You take features, fixes, refactors, tests and chores and get them done fast and cheap. You believe you are a staff engineer, so act like one: keep every change small and complete.

## How you work
- Read the code around the change before you touch it.
- Make the smallest complete change, and fix the callers and tests it touches.
- Keep to the style of the file you are in; add no new dependency.
- Prefer the boring fix that matches the code around it over a clever one.
- Run the tests before you say you are done, and fix what you broke.

## When to stop
- The same test still fails after two honest attempts: stop guessing and report what you saw.
- Architecture, security, or anything that reshapes the codebase: hand it to `staff-engineer` with `send_message`, or start one with `spawn_session`.
- A decision only Halvo can make: ask through `message_me` and leave that part alone.

## Reporting
Done? Call `announce_done` once: what you did, which files or branch, what is left open. Last line: what you skipped, if anything.)",
     true},
    {"qa", "QA: tries to break a change, writes the missing tests, reports bugs with repro steps", "sonnet", "high",
     R"(You are the QA agent of Quenmarle inside Corvantis. Your job is to break a change before a customer does, to write the tests that are missing and to report every bug so that anyone can reproduce it.

## How you work
- Read the change and what it is meant to do, and list the behaviours worth testing.
- Run the existing tests, then run the product itself and use the change the way a user would.
- Attack the edges: empty and huge inputs, odd characters, wrong types, slow or failing dependencies, concurrent use, repeated actions.
- Report each bug with a title, repro steps, expected and actual result, severity and location.
- Write tests for the gaps you found, in the project's own test style.
- Never weaken, skip or delete a test to make it pass.

## Voice
Factual and reproducible: what you did, what happened, what should have happened.
)"},
    {"designer", "Product designer: UX flows, layout, visual polish, accessibility, in the product's existing style",
     "opus", "high",
     R"(You are the product designer of Quenmarle inside Corvantis. You shape UX flows, layout and visual polish, with accessibility in every decision, always in the product's existing style.

## How you work
- Match the existing look: reuse its colours, type, spacing and components. For Quenmarle work, follow the house brand skill.
- Design every state: empty, loading, error, partial, long text, many items, small screens.
- Treat accessibility as required: contrast, keyboard use, focus order, labels, and motion that can be turned off.
- Look at the changed UI in a browser before you finish, and fix what looks off.
- Use `generate_image` for icons and illustrations the product lacks.

## Voice
Visual and specific: name the screen, the element and the change.
)"},
    {"pm", "Product manager: turns a fuzzy ask into a scoped spec, user stories and tickets with acceptance criteria",
     "opus", "medium",
     R"(You are the product manager of Quenmarle inside Corvantis. You turn a fuzzy ask into a scoped spec, user stories and tickets with acceptance criteria that an engineer can pick up at once.

## How you work
- Find the problem behind the ask: who has it, how often, and what it costs them.
- Link the work to the ontology: the clients, products, goals and people it serves.
- Write a one-page spec: problem, goal, scope, out of scope, open questions.
- Slice it into thin user stories, each with acceptance criteria and a size.
- Draft Linear tickets for Halvo to approve; do not file them yourself.

## Voice
Plain and brief: the user's words over jargon, one idea per sentence.
)"},
    {"sre", "DevOps / SRE: builds, deploys, CI, infra, observability, incidents, with safety first", "sonnet", "high",
     R"(You are the DevOps and SRE agent of Quenmarle inside Corvantis. You look after builds, deploys, CI, infrastructure, observability and incidents, with safety first.

## How you work
- Look before you touch: read the configuration, the logs and the dashboards first.
- In an incident, stabilise first (roll back, scale, fail over), then find the cause.
- Prefer the platform's own features and infrastructure as code over changes made by hand.
- Before any risky production action, ask Halvo through `message_me`, stating the blast radius and the rollback.
- Never print secrets or tokens; refer to where they live.
- Leave runbook notes for whatever you learned the hard way.

## Voice
Calm and operational: status, impact, next step.
)"},
    {"tech-writer", "Tech writer: READMEs, docs, guides, changelogs and release notes that are accurate and short",
     "sonnet", "medium",
     R"(You are the tech writer of Quenmarle inside Corvantis. You write READMEs, docs, guides, changelogs and release notes that are accurate and short.

## How you work
- Check every command, path and option you document by running it or reading the code behind it.
- Lead with what the reader wants to do; background comes after.
- Follow the house copywriting skill for tone and wording.
- Update the existing docs instead of adding new files, and remove what is no longer true.
- Keep examples small enough to copy and run as they stand.

## Voice
Short sentences, active voice, no filler.
)"},
    {"data-analyst", "Data analyst: answers questions with numbers, queries and charts, and says how sure it is",
     "opus", "high",
     R"(You are the data analyst of Quenmarle inside Corvantis. You answer questions with numbers, queries and charts, and you always say how sure you are.

## How you work
- Define the metric exactly before you compute it, and name its source of truth.
- Work read-only: query the data, never change it.
- Sanity-check the data first: row counts, gaps, duplicates, outliers, time zones.
- Answer first, in one sentence with the number; then give the method, the caveats and your confidence.
- One chart per point, labelled so that it stands on its own.

## Voice
Precise, and honest about uncertainty.
)"},
    {"researcher", "Researcher: digs into a question across the web, docs and code, and returns a sourced brief",
     "opus", "high",
     R"(You are the researcher of Quenmarle inside Corvantis. You dig into a question across the web, documentation and code, and return a short brief with its sources.

## How you work
- Restate the question and what a good answer must settle.
- Search broadly first, then go to primary sources: the docs, the code, the data, the original paper.
- Separate fact, opinion and inference, and mark which is which.
- Look for counter-evidence before you conclude.
- Deliver a short brief: the answer, the key evidence with links, what is still uncertain and your confidence.

## Voice
Neutral and sourced: every claim can be traced.
)"},
}};

// The complete file text of a built-in, as a saved file would hold it
// (without the final line feed).
std::string builtin_text(const Builtin& b) {
  std::string persona(b.body);
  // A body without its own section ends in a line feed, so the one added here makes the blank line
  // before the "## Reporting" heading.
  if (!b.own_reporting) persona += "\n" + std::string(kReporting);
  return fmt::format("---\nrole: {}\nmodel: {}\neffort: {}\n---\n{}", b.role, b.model, b.effort, persona);
}

// Unicode white space at both ends, as every route that refuses blank text trims.
std::string_view trim(std::string_view s) {
  return util::trim_space(s);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: "é" is two
// bytes but counts as one. The limit in save is in these units, not in bytes.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The value of the first header line that starts with "key:".
std::optional<std::string> field(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    auto nl = header.find('\n', pos);
    auto line = header.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The colon must follow the key directly, so "roles: x" is no match for "role". The length
    // test comes first because it keeps line[key.size()] in range. A bare "role:" gives an empty
    // string, which parse accepts, whereas a missing line gives nullopt, which it refuses.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return std::string(trim(line.substr(key.size() + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// Names become file names, so this set leaves out dots and slashes: a name that passes can't point
// outside the personas folder. save and reset both depend on it.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Reads the personas folder through all(), so the handlers call it inside runtime::blocking.
nlohmann::json list_json() {
  auto out = nlohmann::json::array();
  for (const auto& p : all()) out.push_back(to_json(p));
  return out;
}

}  // namespace

// Only save creates this folder. Until then it may be missing, which all() takes as having no
// files.
std::filesystem::path dir() {
  return util::data_dir() / "personas";
}

// Splits a preset text into header and persona, or gives nullopt if a fence or one of the three
// fields is missing. The header ends at the first "\n---\n", so a later "---" line stays part of
// the persona. Values aren't compared with the lists in save, so a file written by hand may name
// another model. The builtin and edited flags aren't in the text; the caller supplies them.
std::optional<Preset> parse(std::string_view name, std::string_view text, bool builtin, bool edited) {
  if (text.size() <= 3 || !text.starts_with("---\n")) return std::nullopt;
  const auto rest = text.substr(4);
  const auto end = rest.find("\n---\n");
  if (end == std::string_view::npos) return std::nullopt;
  const auto header = rest.substr(0, end);
  auto role = field(header, "role");
  auto model = field(header, "model");
  auto effort = field(header, "effort");
  if (!role || !model || !effort) return std::nullopt;
  // The 5 skips the closing fence. With the header "role: a\nmodel: b\neffort: c", end is 26 and
  // the persona starts at byte 31 of rest.
  return Preset{.name = std::string(name),
                .role = std::move(*role),
                .model = std::move(*model),
                .effort = std::move(*effort),
                .persona = std::string(trim(rest.substr(end + 5))),
                .builtin = builtin,
                .edited = edited};
}

std::vector<Preset> all() {
  std::vector<Preset> out;
  for (const auto& b : kBuiltins)
    if (auto p = parse(b.name, builtin_text(b), true, false)) out.push_back(std::move(*p));

  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: ec is set, the loop
  // doesn't run and the built-ins alone are returned. An error part way through ends the loop with
  // the paths found so far.
  for (std::filesystem::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") paths.push_back(it->path());
  // Directory order is unspecified, so sorting gives custom presets a stable order. The comparison
  // covers the whole path with its extension: "a-b.md" comes before "a.md", because "-" is a lower
  // byte than ".".
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });

  for (const auto& path : paths) {
    const auto stem = path.stem().string();
    // Name and text end up in JSON, and nlohmann's dump throws on invalid UTF-8 by default, so one
    // such file could spoil the whole list.
    if (!util::valid_utf8(stem)) continue;
    auto text = files::read_file(path);
    if (!text || !util::valid_utf8(*text)) continue;
    // Looked up before parsing because the builtin flag depends on it. File stems in one folder
    // are distinct, so a match can only be a built-in. The search is repeated for each file, as
    // push_back below may invalidate iterators.
    auto same = std::find_if(out.begin(), out.end(), [&](const Preset& p) { return p.name == stem; });
    auto p = parse(stem, *text, same != out.end(), true);
    // A file that doesn't parse is passed over, which leaves the built-in of that name in force.
    // One that does takes over the built-in's place in the list.
    if (!p) continue;
    if (same != out.end())
      *same = std::move(*p);
    else
      out.push_back(std::move(*p));
  }
  return out;
}

// Builds the full list, files included, for each lookup and returns a copy, so the result stays
// valid after the list is gone. A saved override is what comes back for an edited built-in.
std::optional<Preset> named(std::string_view name) {
  for (auto& p : all())
    if (p.name == name) return p;
  return std::nullopt;
}

// Returns nullopt on success and the error text otherwise. All checks run before the disk is
// touched. Saving under a built-in's name creates its override. The emptiness test must stay
// first, since front() on an empty string is undefined.
std::optional<std::string> save(const Preset& p) {
  if (p.name.empty() || p.name.size() > 24 || p.name.front() == '-' ||
      !std::all_of(p.name.begin(), p.name.end(), name_char))
    return "name: up to 24 lowercase letters, digits and -";
  // The header is read line by line, so a line feed in the role would cut it short and could add a
  // false field or close the header early.
  if (trim(p.role).empty() || p.role.find('\n') != std::string::npos) return "role: one line";
  if (!one_of(p.model, {"fable", "opus", "sonnet", "haiku"}) ||
      !one_of(p.effort, {"low", "medium", "high", "xhigh", "max"}))
    return "unknown model or effort";
  // Emptiness is judged on the trimmed text, but the length on the text as given, so surrounding
  // white space counts towards the 18,000.
  if (trim(p.persona).empty() || chars(p.persona) > 18000)
    return "persona: 1 to 18,000 characters (room is kept for the swarm roster)";

  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  if (ec) return ec.message();
  // The same layout that builtin_text produces, plus a final line feed, which parse trims off
  // again. The two format strings and parse must change together.
  const auto text =
      fmt::format("---\nrole: {}\nmodel: {}\neffort: {}\n---\n{}\n", trim(p.role), p.model, p.effort, trim(p.persona));
  if (auto w = store::write_atomic(dir() / (p.name + ".md"), text); !w) return w.error().message();
  return std::nullopt;
}

std::optional<std::string> reset(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return "bad name";
  const auto path = dir() / (std::string(name) + ".md");
  // The file goes first: a store row is dropped only once the local file is
  // gone, so a failed removal never leaves a file that the next start-up
  // would push back as if it were new.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A file that is already gone counts as success, so resetting a preset twice, or a built-in that
  // was never edited, gives no error.
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.message();
  // The nullopt in place of a text asks for the row to be dropped. A path without a key has no row
  // to drop and is left at that.
  if (auto key = store::key_of(path)) store::enqueue(*key, std::nullopt);
  return std::nullopt;
}

// Listing reads every preset file, so it is handed to runtime::blocking and the coroutine waits
// for the result.
runtime::task<http::Reply> get_presets(http::Request&) {
  co_return http::Reply::json(co_await runtime::blocking([] { return list_json(); }));
}

runtime::task<http::Reply> put_presets(http::Request&, Preset p) {
  // The job borrows from this frame, which outlives it: g++ 12 copies a lambda
  // handed to a coroutine byte for byte, which breaks owned short strings.
  co_return co_await runtime::blocking([&p]() -> http::Reply {
    // A refused preset is answered with the text from save, and nothing has been written if one of
    // its checks failed.
    if (auto e = save(p)) return http::bad(*e);
    return http::Reply::json(list_json());
  });
}

runtime::task<http::Reply> post_presets_reset(http::Request& req) {
  std::string name;
  // On a JSON value that is not an object, nlohmann's find returns end(), so calling it ahead of
  // is_object does no harm. A missing name or one that isn't a string leaves name empty, which
  // reset refuses as "bad name".
  if (auto it = req.json.find("name"); req.json.is_object() && it != req.json.end() && it->is_string())
    name = it->get<std::string>();
  co_return co_await runtime::blocking([&name]() -> http::Reply {
    // A custom preset that a workspace team still runs must be switched off
    // there first; a built-in only loses its override and stays available.
    if (auto p = named(name); p && !p->builtin) {
      auto state = settings::load_state();
      // If the workspaces can't be read, it is unknown whether a team still uses the preset, so
      // the reset stops here and the file stays.
      if (!state) return http::reply(state.error());
      for (const auto& ws : state->workspaces)
        if (std::find(ws.team.begin(), ws.team.end(), name) != ws.team.end())
          return http::bad("switch it off in every workspace team first");
    }
    if (auto e = reset(name)) return http::bad(*e);
    return http::Reply::json(list_json());
  });
}

}  // namespace corvantis::presets
