#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/described.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "services/gitstate_names.hpp"

// Git and pull-request state of the code agents work on, and the rules for
// repository names that other parts reuse. Answers come from `git` and `gh`
// children and are kept a short while, so that the dashboard's poll does not
// start new processes every time.
namespace corvantis::gitstate {

// True when text is "owner/name": split at the first "/", both sides
// non-empty and made only of ASCII letters, digits, ".", "_" and "-".
bool valid_repo(std::string_view text);

// The local summary of one folder.
struct Local {
  std::string branch;  // "HEAD" when detached
  std::uint64_t dirty = 0;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::optional<std::string> repo;  // "owner/name" of a GitHub origin
  bool operator==(const Local&) const = default;
};
BOOST_DESCRIBE_STRUCT(Local, (), (branch, dirty, ahead, behind, repo))

struct Checks {
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t pending = 0;
  bool operator==(const Checks&) const = default;
};
BOOST_DESCRIBE_STRUCT(Checks, (), (passed, failed, pending))

// The newest pull request of a repository and branch.
struct Pr {
  std::uint64_t number = 0;
  std::string title;
  std::string state;  // OPEN, CLOSED, MERGED or DRAFT
  std::string url;
  Checks checks;
  std::optional<std::string> preview;  // a preview deployment from the comments
  bool operator==(const Pr&) const = default;
};
BOOST_DESCRIBE_STRUCT(Pr, (), (number, title, state, url, checks, preview))

// Local and Pr in declared key order, absent members as null.
using described::to_json;

// A map from key to (time stored, value or its absence), behind a plain lock
// held only for one lookup or one store.
template <class V>
struct Cache {
  std::mutex lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<V>>> entries;
};

// The stored value when the key is there and younger than max_age; none
// (the outer optional) when it is not cached.
template <class V>
std::optional<std::optional<V>> cache_get(Cache<V>& c, const std::string& key, std::chrono::milliseconds max_age) {
  std::lock_guard g(c.lock);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || std::chrono::steady_clock::now() - it->second.first >= max_age) return std::nullopt;
  return it->second.second;
}

// Stores the value, first dropping every entry at or past max_age.
template <class V>
void cache_put(Cache<V>& c, const std::string& key, std::chrono::milliseconds max_age, std::optional<V> value) {
  std::lock_guard g(c.lock);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(c.entries, [&](const auto& e) { return now - e.second.first >= max_age; });
  c.entries.insert_or_assign(key, std::pair{now, std::move(value)});
}

// The folders' summaries and the pull requests as last looked up, the
// module's process state: src/app builds it and binds it once.
struct State {
  Cache<Local> local;
  Cache<Pr> pr;
};
void bind(State& state);

// The child's standard output (lossy UTF-8, trailing white space removed),
// or none when it cannot start, fails, or runs past the limit (then it is
// killed). Never prompts: the git and gh prompts are switched off.
runtime::task<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                              std::chrono::milliseconds limit);

// The summary of a folder from the outputs of the four git commands (branch,
// status --porcelain, rev-list counts, remote URL); none without status.
std::optional<Local> summarize_local(const std::optional<std::string>& branch,
                                     const std::optional<std::string>& changes,
                                     const std::optional<std::string>& counts,
                                     const std::optional<std::string>& remote);

// The git summary of an absolute folder, reused for 20 seconds; none for a
// folder that is not a work tree, and for an empty or relative one (which
// would otherwise describe the server's own folder).
runtime::task<std::optional<Local>> local(std::string folder);

// The newest pull request whose head is the branch, reused for 120 seconds;
// none for the default branches and for names the rules refuse.
runtime::task<std::optional<Pr>> pr(std::string repo, std::string branch);

// The pull request from what `gh pr list --json …` prints.
std::optional<Pr> summarize_pr(const nlohmann::json& v);

// GET /api/code/pr?repo=&branch=
runtime::task<http::Reply> get_code_pr(http::Request& req);

}  // namespace corvantis::gitstate
