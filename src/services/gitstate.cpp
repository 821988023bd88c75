/*
 * Answers questions about a folder's git state and a branch's pull request by running git and gh
 * as children and condensing what they print. Both lookups check their input, try a cache, run the
 * commands, hand the output to a pure summarize function and store the result. An absent result is
 * stored too, so a failed lookup is not repeated until it has aged out. The two caches live in a
 * State owned elsewhere, so bind has to run before the first lookup. The HTTP handler is a thin
 * layer over the pull-request lookup.
 */
#include "services/gitstate.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "core/bound.hpp"
#include "core/child.hpp"
#include "core/json_read.hpp"
#include "core/parallel.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::gitstate {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// Bytes of 128 and above match none of these ranges, so any non-ASCII letter refuses the whole
// part.
bool valid_part(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bound::Bound<State> bound_state;

Cache<Local>& local_cache() {
  return bound_state->local;
}

Cache<Pr>& pr_cache() {
  return bound_state->pr;
}

milliseconds git_limit() {
  return milliseconds(util::env_ms("CORVANTIS_GIT_MS", 3000));
}
milliseconds gh_limit() {
  return milliseconds(util::env_ms("CORVANTIS_GH_MS", 8000));
}
// The same age serves both ends of the cache: cache_get takes an entry as fresh below it, and
// cache_put drops the entries of other keys that have reached it.
milliseconds local_age() {
  return milliseconds(util::env_ms("CORVANTIS_GIT_CACHE_MS", 20000));
}
milliseconds pr_age() {
  return milliseconds(util::env_ms("CORVANTIS_PR_CACHE_MS", 120000));
}

// An unsigned 32-bit decimal, optionally with a leading "+".
std::optional<std::uint32_t> count(std::string_view s) {
  // from_chars accepts no plus sign, hence the strip by hand. It stops quietly at the first
  // non-digit, so the end check is what refuses "12x"; 4294967296 overflows and gives none as
  // well.
  s = util::trim_space(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text_of(const json& j, const char* key) {
  return util::text_or_empty(util::member(j, key));
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Counts each check once, by its latest run. Entries are first reduced to one per identity, then
// sorted into the three counters.
Checks count_checks(const json& rollup) {
  Checks out;
  if (!rollup.is_array()) return out;
  struct Seen {
    std::string start, outcome;
  };
  std::vector<std::pair<std::string, Seen>> kept;  // in first-seen order
  for (const auto& c : rollup) {
    auto up = [&](const char* k) { return upper(text_of(c, k)); };
    // The NUL keeps workflow "A" with name "BC" apart from workflow "AB" with name "C". Check runs
    // carry a name and commit statuses a context, so joining those two serves both kinds.
    const auto id = up("workflowName") + '\0' + up("name") + up("context");
    const auto start = text_of(c, "startedAt");
    // A check run still going has no conclusion: status IN_PROGRESS becomes PENDING. A commit
    // status has neither field, so its state, such as SUCCESS, is the outcome.
    auto outcome = up("conclusion");
    if (outcome.empty()) {
      const auto status = up("status");
      outcome = !status.empty() && status != "COMPLETED" ? "PENDING" : up("state");
    }
    // A repeated check replaces the kept one unless it started earlier. Start times are compared
    // as text, which works for timestamps of one ISO format: a 09:00 run listed after a 10:00 run
    // is ignored. An entry without a start time replaces the kept one.
    auto it = std::ranges::find(kept, id, &std::pair<std::string, Seen>::first);
    if (it == kept.end()) {
      kept.emplace_back(id, Seen{start, outcome});
    } else if (start.empty() || !(start < it->second.start)) {
      it->second = Seen{start, outcome};
    }
  }
  // An outcome in neither list counts as pending, including an empty one and values GitHub may
  // add.
  static const std::vector<std::string_view> passed = {"SUCCESS", "NEUTRAL", "SKIPPED"};
  static const std::vector<std::string_view> failed = {"FAILURE",   "ERROR",           "CANCELLED",
                                                       "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"};
  for (const auto& [id, seen] : kept) {
    if (std::ranges::find(passed, seen.outcome) != passed.end())
      ++out.passed;
    else if (std::ranges::find(failed, seen.outcome) != failed.end())
      ++out.failed;
    else
      ++out.pending;
  }
  return out;
}

// Vercel's deployment hosts end with this.
constexpr std::string_view kPreviewSuffix = ".vercel.app";

std::optional<std::string> preview_in(std::string_view body) {
  constexpr std::string_view scheme = "https://";
  auto pos = body.find(scheme);
  while (pos != std::string_view::npos) {
    auto piece = body.substr(pos + scheme.size());
    const auto next = piece.find(scheme);
    // Cutting at the next scheme separates two links written with nothing between them.
    if (next != std::string_view::npos) piece = piece.substr(0, next);
    std::size_t end = 0;
    while (end < piece.size()) {
      if (std::string_view("()[]<>\"'|").find(piece[end]) != std::string_view::npos) break;
      if (space_len(piece.substr(end)) > 0) break;
      ++end;
    }
    const auto link = piece.substr(0, end);
    const auto host = link.substr(0, link.find('/'));
    if (!link.empty() && (host.ends_with(kPreviewSuffix) || host.find("preview") != std::string_view::npos))
      return std::string(scheme) + std::string(link);
    // next counts from the start of piece, so it is shifted back to a position in body: pos 0 and
    // next 5 give 8 + 5 = 13.
    pos = next == std::string_view::npos ? next : pos + scheme.size() + next;
  }
  return std::nullopt;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

// Only the first slash splits, so in "a/b/c" the second part is "b/c", which valid_part refuses
// for its slash.
bool valid_repo(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return valid_part(text.substr(0, slash)) && valid_part(text.substr(slash + 1));
}

runtime::task<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit) {
  child::Spec spec;
  spec.argv.push_back(std::move(program));
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Without optional locks, git status does not take the index lock to refresh it, so polling does
  // not get in the way of a git command running in the same folder.
  spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GH_PROMPT_DISABLED", "1"}};
  spec.timeout = limit;
  auto r = co_await child::exec(std::move(spec));
  if (!r || !r->ok()) co_return std::nullopt;
  auto text = proc::lossy_utf8(r->out);
  // Only the end is cut, because a porcelain line may begin with a meaningful space. For " M a"
  // plus a line feed, kept is "M a" at offset 1, so text shrinks to 1 + 3 = 4 bytes and keeps its
  // first space.
  const auto kept = util::trim_space(text);
  // Success without output is an empty string, not none: summarize_local reads the first as a
  // clean tree and the second as no work tree.
  if (kept.empty()) co_return std::string();
  text.resize(static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
  co_return text;
}

std::optional<Local> summarize_local(const std::optional<std::string>& branch,
                                     const std::optional<std::string>& changes,
                                     const std::optional<std::string>& counts,
                                     const std::optional<std::string>& remote) {
  // Status alone decides whether there is a summary. The other commands fail in ordinary folders:
  // on a detached HEAD, without an upstream, or without an origin.
  if (!changes) return std::nullopt;
  Local l;
  l.branch = branch ? *branch : "HEAD";
  util::each_line(*changes, [&](std::string_view line) {
    if (!line.empty()) ++l.dirty;
  });
  if (counts) {
    const auto tab = counts->find('\t');
    // The left side of the rev-list range is the upstream, so its count comes first: "2", a tab
    // and "5" mean 2 behind and 5 ahead. Both must parse, or both stay 0.
    if (tab != std::string::npos) {
      const auto behind = count(std::string_view(*counts).substr(0, tab));
      const auto ahead = count(std::string_view(*counts).substr(tab + 1));
      if (behind && ahead) {
        l.behind = *behind;
        l.ahead = *ahead;
      }
    }
  }
  if (remote) l.repo = parse_remote(*remote);
  return l;
}

runtime::task<std::optional<Local>> local(std::string folder) {
  // `git -C ""` and a relative path would describe the server's own folder.
  if (folder.empty() || !std::filesystem::path(folder).is_absolute()) co_return std::nullopt;
  // The outer optional says whether there was a hit; the inner one may be a remembered none.
  if (auto hit = cache_get(local_cache(), folder, local_age())) co_return *hit;
  using namespace boost::asio::experimental::awaitable_operators;
  const auto limit = git_limit();
  // Named vectors: g++ 12 cannot keep braced string literals alive across a
  // co_await.
  const std::vector<std::vector<std::string>> commands = {{"symbolic-ref", "--short", "-q", "HEAD"},
                                                          {"status", "--porcelain"},
                                                          {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"},
                                                          {"remote", "get-url", "origin"}};
  std::vector<std::vector<std::string>> argv;
  for (const auto& c : commands) {
    argv.push_back({"-C", folder});
    argv.back().insert(argv.back().end(), c.begin(), c.end());
  }
  // The commands run side by side, each under its own limit. run reports a failure as none, so one
  // failed command leaves the others' results intact. The order of the names must match that of
  // commands.
  auto [branch, changes, counts, remote] =
      co_await runtime::on_strand(run("git", argv[0], limit) && run("git", argv[1], limit) &&
                                  run("git", argv[2], limit) && run("git", argv[3], limit));
  auto value = summarize_local(branch, changes, counts, remote);
  cache_put(local_cache(), folder, local_age(), value);
  co_return value;
}

std::optional<Pr> summarize_pr(const json& v) {
  if (!v.is_array() || v.empty()) return std::nullopt;
  const auto& p = v.front();
  const auto& number = util::member(p, "number");
  // The sign is checked first, because converting a negative number to unsigned would wrap to a
  // huge one.
  if (!number.is_number_integer() || (!number.is_number_unsigned() && number.get<std::int64_t>() < 0))
    return std::nullopt;
  Pr out;
  out.number = number.get<std::uint64_t>();
  out.state = upper(text_of(p, "state"));
  // Only an open pull request turns into DRAFT; a draft that was closed stays CLOSED.
  if (out.state == "OPEN" && util::member(p, "isDraft") == json(true)) out.state = "DRAFT";
  out.checks = count_checks(util::member(p, "statusCheckRollup"));
  out.title = text_of(p, "title");
  out.url = text_of(p, "url");
  // Walked from the back, so the last listed comment with a preview link wins.
  const auto& comments = util::member(p, "comments");
  if (comments.is_array())
    for (auto it = comments.rbegin(); it != comments.rend() && !out.preview; ++it) {
      const auto& body = util::member(*it, "body");
      if (body.is_string()) out.preview = preview_in(body.get_ref<const std::string&>());
    }
  return out;
}

runtime::task<std::optional<Pr>> pr(std::string repo, std::string branch) {
  static const std::vector<std::string_view> untracked = {"", "HEAD", "main", "master", "stage"};
  if (std::ranges::find(untracked, branch) != untracked.end()) co_return std::nullopt;
  if (!valid_repo(repo) || !valid_branch(branch)) co_return std::nullopt;
  // Both name checks refuse NUL, so two different pairs cannot share a key.
  const auto key = repo + '\0' + branch;
  if (auto hit = cache_get(pr_cache(), key, pr_age())) co_return *hit;
  std::vector<std::string> args = {
      "pr",      "list", "-R",      repo, "--head", branch,
      "--state", "all",  "--limit", "1",  "--json", "number,title,state,url,isDraft,statusCheckRollup,comments"};
  auto out = co_await run("gh", std::move(args), gh_limit());
  std::optional<Pr> value;
  // A gh failure, unreadable JSON and an empty list all end as none, and are cached alike.
  if (out) {
    const auto parsed = json_read::parse_or_discard(*out);
    if (!parsed.is_discarded()) value = summarize_pr(parsed);
  }
  cache_put(pr_cache(), key, pr_age(), value);
  co_return value;
}

runtime::task<http::Reply> get_code_pr(http::Request& req) {
  const auto repo = req.query.find("repo");
  const auto branch = req.query.find("branch");
  if (repo == req.query.end())
    co_return http::Reply::text(400, "Failed to deserialize query string: missing field `repo`");
  if (branch == req.query.end())
    co_return http::Reply::text(400, "Failed to deserialize query string: missing field `branch`");
  auto found = co_await pr(repo->second, branch->second);
  // None is sent as JSON null.
  co_return http::Reply::json(found ? to_json(*found) : nlohmann::ordered_json());
}

}  // namespace corvantis::gitstate
