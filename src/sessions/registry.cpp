#include "sessions/registry.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/os.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "sessions/spawn.hpp"
#include "sessions/titles.hpp"
#include "sessions/transcript.hpp"

namespace corvantis::registry {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using util::member;

using util::text_or_empty;

// How long after a write a registry file may still be changing.
constexpr auto kSettling = std::chrono::seconds(2);

// One registry file. The agent rewrites its file in place, so a read can
// catch it empty or half-written: a file that was written a moment ago is
// read again a few times before it counts as unreadable. An old damaged
// file costs one read.
std::optional<json> read_entry(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto text = files::read_file(path);
    if (!text) return std::nullopt;
    if (util::valid_utf8(*text)) {
      auto entry = json_read::parse_or_discard(*text);
      if (!entry.is_discarded()) return entry;
    }
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec || attempt == 5 || fs::file_time_type::clock::now() - written > kSettling) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bound::Bound<State> bound_state;

State& seen_files() {
  return *bound_state;
}

bool same_file(const struct stat& a, const struct stat& b) {
  const auto at = os::modified(a), bt = os::modified(b);
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && at.tv_sec == bt.tv_sec &&
         at.tv_nsec == bt.tv_nsec;
}

bool settled(const struct stat& st) {
  return std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(os::modified(st).tv_sec) > kSettling;
}

std::optional<Entry> listable(const std::optional<json>& text) {
  if (!text) return std::nullopt;
  auto entry = record::from_json<Entry>(*text);
  if (!entry || (entry->entrypoint && *entry->entrypoint != "cli") || !entry->pid) return std::nullopt;
  return entry;
}

struct Candidate {
  Entry entry;
  std::string path;
  bool gone = false;  // its process was found gone before, and the file is unchanged
};

// Registry files that name a listable session with an integer pid, in
// listing order; the liveness test comes after.
std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  std::error_code ec;
  fs::directory_iterator it(util::home() / ".claude/sessions", ec);
  if (ec) return out;
  auto& seen = seen_files();
  std::unordered_map<std::string, Seen> next;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".json") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string key = path.string();
    std::optional<Seen> kept;
    {
      std::lock_guard hold(seen.lock);
      auto known = seen.files.find(key);
      if (known != seen.files.end() && same_file(known->second.st, st) && settled(st)) kept = known->second;
    }
    Seen now = kept ? std::move(*kept) : Seen{.st = st, .entry = listable(read_entry(path))};
    if (now.entry) out.push_back(Candidate{*now.entry, key, now.gone});
    next.emplace(std::move(key), std::move(now));
  }
  std::lock_guard hold(seen.lock);
  // What the next listing may trust: this one's files, and what another
  // listing meanwhile learnt of them.
  for (auto& [key, s] : next)
    if (auto known = seen.files.find(key); known != seen.files.end() && same_file(known->second.st, s.st))
      s.gone = s.gone || known->second.gone;
  seen.files = std::move(next);
  return out;
}

void mark_gone(const std::string& path) {
  auto& seen = seen_files();
  std::lock_guard hold(seen.lock);
  if (auto known = seen.files.find(path); known != seen.files.end()) known->second.gone = true;
}

// The spawn registry as the matching reads it, read once per listing: the
// file as it is (what a match returns), and each record's members (one that
// is no object has none).
struct Spawned {
  const spawn::Registry& raw;
  std::map<std::string, spawn::SpawnRecord> views;
  explicit Spawned(const spawn::Registry& r) : raw(r) {
    for (const auto& [key, rec] : r)
      views.emplace(key, record::from_json<spawn::SpawnRecord>(rec).value_or(spawn::SpawnRecord{}));
  }
};

std::optional<json> match_spawn(const Spawned& spawned, const Entry& entry, const LiveNames& live);

LocalSession local_session(const Entry& entry, const Spawned& spawned, const json& titles, const LiveNames& live) {
  const auto sid = entry.sessionId.value_or("");
  const auto found = transcript::located_tail(sid);
  const std::optional<fs::path> path = found ? std::optional(found->first) : std::nullopt;
  const json tail = found ? found->second : json();
  const bool orchestrator = is_orchestrator(entry.name);
  static const json none;
  const auto title = titles.is_object() ? titles.find(sid) : titles.end();
  const json& titled = titles.is_object() && title != titles.end() ? *title : none;
  LocalSession s;
  const auto copy = [&s](auto field, const json& v) { record::set(s, field, v); };
  const auto from = [&entry](auto field) { return record::raw(entry, field); };
  copy(&LocalSession::id, from(&Entry::sessionId));
  copy(&LocalSession::pid, from(&Entry::pid));
  copy(&LocalSession::cwd, from(&Entry::cwd));
  copy(&LocalSession::name, from(&Entry::name));
  copy(&LocalSession::model, member(tail, "model"));
  copy(&LocalSession::effort, member(tail, "effort"));
  copy(&LocalSession::status, from(&Entry::status));
  copy(&LocalSession::kind, from(&Entry::kind));
  copy(&LocalSession::version, from(&Entry::version));
  copy(&LocalSession::started, from(&Entry::startedAt));
  copy(&LocalSession::updated, from(&Entry::updatedAt));
  copy(&LocalSession::doing, member(tail, "doing"));
  copy(&LocalSession::last_task, member(tail, "last_task"));
  copy(&LocalSession::human, orchestrator ? json(kOrchestratorTitle) : member(titled, "human"));
  copy(&LocalSession::desc, orchestrator ? json() : member(titled, "label"));
  copy(&LocalSession::ask, member(tail, "ask"));
  copy(&LocalSession::spawned, match_spawn(spawned, entry, live).value_or(json()));
  copy(&LocalSession::subagents, path ? transcript::subagents(*path) : json::array());
  return s;
}

// Whether a process runs (or may: one of another user counts).
bool running(std::int64_t pid) {
  return pid > 0 && pid <= INT32_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

std::optional<json> match_spawn(const Spawned& spawned, const Entry& entry, const LiveNames& live) {
  if (!entry.sessionId) return std::nullopt;
  const auto& sid = *entry.sessionId;
  const json sid_j = sid;
  // A record is another session's to keep only while that session runs
  // under the record's name: two live sessions under one name would
  // otherwise take it from each other on every listing. One that took it by
  // process or by time without the name gives it up to the named session.
  const auto held_by_other = [&](const std::string& key, const spawn::SpawnRecord& rec) {
    return rec.sid && *rec.sid != sid && live.contains({*rec.sid, key});
  };
  if (entry.name) {
    if (auto it = spawned.raw.find(*entry.name); it != spawned.raw.end()) {
      const auto& rec = spawned.views.at(it->first);
      if (rec.sid == sid) return it->second;
      if (!held_by_other(it->first, rec)) {
        spawn::mark_spawn(it->first, "sid", sid_j);
        return it->second;
      }
    }
  }
  // By process: a record that knows the pid its launch started belongs to
  // that session alone, however close together sessions started. A listing
  // that ran before the pid was written may have given it to another
  // session by time: the process is the better witness, so its id replaces.
  // The launch's process may also be a `claude` wrapper that runs the agent
  // as its child rather than in its place: then it is an ancestor. That
  // weaker witness takes only a record no other session holds, so a pid
  // reused by some shell never draws an old record away.
  const auto& pid = entry.pid;
  std::optional<std::vector<std::int64_t>> above;
  const auto launched = [&](const spawn::SpawnRecord& rec) {
    if (!rec.pid || !pid) return false;
    if (*rec.pid == *pid) return true;
    if (rec.sid && rec.sid != sid) return false;
    if (!above) above = proc::ancestors(*pid);
    return std::find(above->begin(), above->end(), *rec.pid) != above->end();
  };
  for (const auto& [key, rec] : spawned.views) {
    if (held_by_other(key, rec) || !launched(rec)) continue;
    if (rec.sid != sid) spawn::mark_spawn(key, "sid", sid_j);
    return spawned.raw.at(key);
  }
  // By id, whatever the record's pid: a session that comes back (resumed)
  // runs under a new process and keeps its id.
  for (const auto& [key, rec] : spawned.views)
    if (rec.sid == sid) return spawned.raw.at(key);
  const auto& started = entry.startedAt;
  if (spawned.raw.empty() || !started) return std::nullopt;
  for (const auto& [key, rec] : spawned.views) {
    if (!record::raw(rec, &spawn::SpawnRecord::sid).is_null()) continue;
    if (rec.pid && running(*rec.pid)) continue;  // waits for its own process
    if (!rec.at) continue;
    const auto diff = *started - *rec.at;
    if (diff >= 0 && diff < 120000) {
      spawn::mark_spawn(key, "sid", sid_j);
      return spawned.raw.at(key);
    }
  }
  return std::nullopt;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::vector<Entry> session_entries() {
  auto found = candidates();
  std::vector<std::int64_t> pids;
  for (const auto& c : found)
    if (!c.gone && c.entry.procStart) pids.push_back(*c.entry.pid);
  // Every start time in one pass for the whole listing: listings run on
  // every dashboard poll.
  const auto started = proc::start_times(pids);
  std::vector<Entry> out;
  for (auto& c : found) {
    const auto& start = c.entry.procStart;
    if (c.gone || !start) continue;
    const auto pid = *c.entry.pid;
    const auto it = started.find(pid);
    if (it != started.end() && it->second.matches(*start))
      out.push_back(std::move(c.entry));
    else if (it != started.end() || (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
      // Only when sure: another process has the pid now, or none has it.
      // A start that could not be read this time is asked about again.
      mark_gone(c.path);
  }
  return out;
}

std::vector<LocalSession> sessions() {
  return sessions(files::read_json<json>(titles::path()));
}

std::vector<LocalSession> sessions(const json& titles) {
  const auto spawned = files::read_json<spawn::Registry>(spawn::spawned_path());
  const auto entries = session_entries();
  LiveNames live;
  for (const auto& e : entries)
    if (e.sessionId && e.name) live.emplace(*e.sessionId, *e.name);
  std::vector<LocalSession> list;
  list.reserve(entries.size());
  const Spawned matching(spawned);
  for (const auto& e : entries) list.push_back(local_session(e, matching, titles, live));
  std::stable_sort(list.begin(), list.end(), [](const LocalSession& a, const LocalSession& b) {
    return a.updated.value_or(0) > b.updated.value_or(0);
  });
  std::set<std::string> keep;
  for (const auto& s : list)
    if (s.id) keep.insert(*s.id);
  transcript::prune_tails(keep);
  return list;
}

runtime::task<std::vector<LocalSession>> live() {
  try {
    co_return co_await runtime::blocking([] { return sessions(); });
  } catch (const std::exception&) {
    co_return std::vector<LocalSession>{};
  }
}

json to_json(const std::vector<LocalSession>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(record::to_json(s));
  return out;
}

std::optional<LocalSession> caller(const std::vector<LocalSession>& sessions, std::string_view id, std::int64_t pid) {
  for (const auto& s : sessions) {
    if (!id.empty() && s.id == id) return s;
    if (pid > 0 && s.pid == pid) return s;
  }
  return std::nullopt;
}

std::map<std::string, Status> statuses(const std::set<std::string>& ids) {
  std::map<std::string, Status> out;
  if (ids.empty()) return out;
  std::map<std::string, Candidate> newest;
  for (auto& c : candidates()) {
    const auto& sid = c.entry.sessionId;
    if (!sid || !ids.contains(*sid)) continue;
    const auto at = c.entry.statusUpdatedAt;
    if (!at) continue;
    const bool asking = c.entry.status == "waiting" && c.entry.waitingFor == "permission prompt";
    // A file left behind by an earlier run of the same session is older.
    const auto key = *sid;
    auto [it, fresh] = out.try_emplace(key, Status{*at, asking});
    if (!fresh && *at <= it->second.at) continue;
    it->second = Status{*at, asking};
    newest.insert_or_assign(key, std::move(c));
  }
  std::vector<std::int64_t> pids;
  for (const auto& [sid, c] : newest)
    if (!c.gone) pids.push_back(*c.entry.pid);
  const auto started = proc::start_times(pids);
  for (const auto& [sid, c] : newest) {
    const auto pid = *c.entry.pid;
    const auto& start = c.entry.procStart;
    const auto found = started.find(pid);
    if (c.gone)
      out[sid].ended = true;
    else if (found != started.end())
      out[sid].ended = start && !found->second.matches(*start);
    else
      // Only when sure, as for the listing: no process has the pid now.
      out[sid].ended = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return out;
}

err::Result<Entry> local_entry(std::string_view id) {
  // The id is matched first, so only the wanted session's process is asked about.
  for (auto& [e, path, gone] : candidates()) {
    if (e.sessionId != id || gone) continue;
    if (proc::started_at(*e.pid, e.procStart)) return std::move(e);
  }
  return err::not_found("session is not running");
}

std::optional<json> spawn_entry(const spawn::Registry& spawned, const json& entry, const LiveNames& live) {
  return match_spawn(Spawned(spawned), record::from_json<Entry>(entry).value_or(Entry{}), live);
}

json attach_tasks(const json& tasks, std::chrono::system_clock::time_point now, std::string_view name_lower) {
  json out = json::array();
  if (name_lower.empty() || !tasks.is_array()) return out;
  static const std::set<std::string> ongoing = {"active", "pending", "stopping", "awaitingInput"};
  for (const auto& t : tasks) {
    const auto agent = util::lower(text_or_empty(member(t, "agent")));
    if (!agent.starts_with(name_lower)) continue;
    const auto& updated = member(t, "updated");
    if (!updated.is_string()) continue;
    const auto at = util::rfc3339(updated.get<std::string>());
    if (!at) continue;
    const auto& status = member(t, "status");
    const bool long_lived = status.is_string() && ongoing.contains(status.get<std::string>());
    const auto limit = std::chrono::seconds(long_lived ? 259200 : 43200);
    // In milliseconds: a time far from now would overflow nanoseconds.
    if (std::chrono::time_point_cast<std::chrono::milliseconds>(now) - *at < limit) out.push_back(t);
  }
  return out;
}

}  // namespace corvantis::registry
