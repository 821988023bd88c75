/*
 * Builds the overview of one workspace that the page polls for. poll loads the settings, picks the
 * workspace, and runs the outside fetches and the local work side by side; each fills its own
 * shared struct, which poll reads only after both have finished, then merges into a Snapshot for
 * to_json. A failed outside fetch becomes an error in its own section, while unusable settings or
 * an exception that reaches poll fail the whole request. The bound State holds the settings cache
 * and the folder locks, so bind must come before the first poll.
 */
#include "overview/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/outside.hpp"
#include "core/parallel.hpp"
#include "core/settings.hpp"
#include "core/util.hpp"
#include "overview/cloud.hpp"
#include "overview/naming.hpp"
#include "platform/proc.hpp"
#include "services/cyrus.hpp"
#include "services/gitstate.hpp"
#include "services/usage.hpp"
#include "sessions/launch.hpp"
#include "sessions/registry.hpp"
#include "sessions/skills.hpp"

namespace corvantis::snapshot {
namespace {

using nlohmann::json;
using util::member;

// Git lookups of one poll that run at once: each is four `git` children.
constexpr std::size_t kGitWorkers = 4;

using util::text_or_empty;

json error_object(const std::string& text) {
  return json{{"error", text}};
}

namespace asio = boost::asio;

using runtime::wait_all;

// What the outside fetches of one poll give.
struct Outside {
  // These start as errors, so that a fetch which never stored its result is not taken for a
  // success without data.
  std::expected<json, std::string> usage = std::unexpected(std::string());
  std::expected<json, std::string> cloud = std::unexpected(std::string());
  json cyrus = json::array();
  std::expected<json, std::string> tasks = std::unexpected(std::string());
};

// What the local work of one poll gives.
struct Local {
  std::vector<Row> sessions;  // the workspace's
  json skills = json::array();
  // Memory in MB, then CPU; none when the process table gave no figure for the whole machine.
  std::optional<std::pair<double, double>> machine;
};

// The forecast is added only to usage that was fetched; otherwise the first error is passed on.
// Like its siblings, the task holds a share of the result, which therefore outlives a poll that is
// gone.
runtime::task<void> fetch_usage(outside::Client client, std::string token, std::shared_ptr<Outside> out) {
  auto u = co_await usage::usage(client, std::move(token));
  if (u) u = co_await usage::with_forecast(std::move(*u));
  out->usage = std::move(u);
}

runtime::task<void> fetch_cloud(outside::Client client, std::string token, std::shared_ptr<Outside> out) {
  out->cloud = co_await cloud::cloud(client, std::move(token));
}

runtime::task<void> fetch_cyrus(outside::Client client, std::vector<std::string> urls, std::shared_ptr<Outside> out) {
  out->cyrus = co_await cyrus::cyrus(client, std::move(urls));
}

runtime::task<void> fetch_tasks(settings::State state, std::shared_ptr<Outside> out) {
  out->tasks = co_await cyrus::cyrus_tasks(std::move(state));
}

runtime::task<void> fetch_outside(settings::State state, std::vector<std::string> urls, std::shared_ptr<Outside> out) {
  const outside::Client client{std::chrono::milliseconds(util::env_ms("CORVANTIS_SNAPSHOT_FETCH_MS", 8000))};
  // Reading the token may block, so it goes to the blocking pool; usage and cloud share the one
  // token.
  auto token = co_await runtime::blocking([] { return proc::oauth_token(); });
  const auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Job<void>> jobs;
  // Without a token only the two sections that need it fail, both with the token's error. The
  // Cyrus fetches run regardless.
  if (token) {
    jobs.push_back(runtime::job(ex, fetch_usage(client, *token, out)));
    jobs.push_back(runtime::job(ex, fetch_cloud(client, *token, out)));
  } else {
    out->usage = std::unexpected(token.error());
    out->cloud = std::unexpected(token.error());
  }
  jobs.push_back(runtime::job(ex, fetch_cyrus(client, std::move(urls), out)));
  jobs.push_back(runtime::job(ex, fetch_tasks(std::move(state), out)));
  // The jobs need no lock among themselves, because each writes a different member of the result.
  co_await wait_all(std::move(jobs));
}

bound::Bound<State> bound_state;

State::Settings& state_cache() {
  return bound_state->settings;
}

runtime::task<err::Result<settings::State>> current_state() {
  auto& c = state_cache();
  // A stat is all a poll costs while nothing changed; the read goes to the
  // blocking pool.
  const auto now = files::stamp(settings::state_path());
  if (now) {
    std::lock_guard g(c.m);
    if (c.state && c.stamp == now) co_return *c.state;
  }
  // The lock is not held across this wait. Two polls that both find the cache stale may therefore
  // both read the file, and each then decides for itself what to cache.
  auto state = co_await runtime::blocking([] { return settings::load_state(); });
  std::lock_guard g(c.m);
  // Cached only if the stamp is the same before and after the read: a state read while the file
  // was being changed might match neither version.
  if (state && now && files::stamp(settings::state_path()) == now) {
    c.stamp = now;
    c.state = *state;
  } else {
    // With nothing cached the next poll reads the file again, so a failure does not stick.
    c.state.reset();
  }
  co_return state;
}

// Work shared by the git workers: found[i] answers folders[i], and the counter gives each index to
// exactly one worker, so the slots are written without a lock.
struct GitWork {
  std::vector<std::string> folders;  // distinct
  std::vector<std::optional<gitstate::Local>> found;
  std::atomic<std::size_t> next{0};
};

runtime::task<void> git_worker(std::shared_ptr<GitWork> work) {
  for (;;) {
    // The counter runs past the end on purpose. With three folders, indexes 0 to 2 do work, and a
    // worker that draws 3 or more stops.
    const auto i = work->next.fetch_add(1);
    if (i >= work->folders.size()) co_return;
    // One git lookup per folder at a time, whoever asks: a second poll
    // waiting here then finds the first one's answer in the git cache.
    auto held = co_await bound_state->folders.lock(work->folders[i]);
    work->found[i] = co_await gitstate::local(work->folders[i]);
  }
}

// Two phases: everything that reads files and processes runs as one blocking job, then the git
// lookups run as coroutines over the rows it produced.
runtime::task<void> local_work(settings::Workspace ws, std::shared_ptr<Local> out) {
  auto job = [ws, out] {
    // One read of the titles serves the listing and the titles below.
    const auto titles = files::read_json<json>(naming::titles_path());
    auto all = registry::sessions(titles);
    out->skills = skills::skills();
    const auto chats = launch::chats_dir().string();
    std::vector<registry::LocalSession> selected;
    for (auto& rec : all) {
      // A session spawned for this workspace's team is shown wherever it runs; the others must
      // match the filters by their folder, an unknown folder counting as empty text.
      const bool team = rec.spawned && rec.spawned->team == ws.id;
      if (!team && !util::matches(ws.filters, {rec.cwd.value_or("")})) continue;
      selected.push_back(std::move(rec));
    }
    // Pid 0 asks for the whole machine's load, so that one query serves the machine and the
    // sessions alike.
    std::vector<std::int64_t> pids{0};
    for (const auto& rec : selected)
      if (rec.pid) pids.push_back(*rec.pid);
    const auto usage = proc::proc_usage(pids);
    if (auto m = usage.find(0); m != usage.end()) out->machine = m->second;
    for (auto& rec : selected) {
      Row row;
      if (rec.pid)
        if (auto u = usage.find(*rec.pid); u != usage.end()) row.load = u->second;
      row.chat = rec.cwd == chats;
      const bool orchestrator = registry::is_orchestrator(rec.name);
      // The orchestrator has a fixed title and is never sent to the automatic naming below.
      if (orchestrator)
        row.title = std::string(registry::kOrchestratorTitle);
      else if (rec.id)
        row.title = naming::title_of(titles, *rec.id);
      // Naming only starts here and ends in the background. The title set above comes from the map
      // read earlier, so a new name shows in a later poll.
      if (!orchestrator && rec.id)
        naming::maybe_name_session(titles, *rec.id, rec.spawned ? rec.spawned->persona.value_or("") : "",
                                   rec.model.value_or(""), rec.effort.value_or(""));
      // The move comes last because everything above still reads the record.
      row.session = std::move(rec);
      out->sessions.push_back(std::move(row));
    }
  };
  co_await runtime::blocking(std::move(job));

  // Git state: the same answers as looking each session up in turn, with a
  // few folders at once and each folder once.
  auto work = std::make_shared<GitWork>();
  {
    std::set<std::string> seen;
    for (const auto& row : out->sessions)
      if (auto f = row.folder(); seen.insert(f).second) work->folders.push_back(std::move(f));
  }
  // Sized before any worker starts, since growing the vector later would move slots that workers
  // are writing to.
  work->found.resize(work->folders.size());
  const auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Job<void>> workers;
  // No more workers than folders: two folders start two, ten folders start four, and no folder
  // starts none.
  for (std::size_t i = 0; i < std::min(kGitWorkers, work->folders.size()); ++i)
    workers.push_back(runtime::job(ex, git_worker(work)));
  co_await wait_all(std::move(workers));
  std::map<std::string, const std::optional<gitstate::Local>*> by_folder;
  for (std::size_t i = 0; i < work->folders.size(); ++i) by_folder[work->folders[i]] = &work->found[i];
  // Each row's folder went into the list above, so the lookup finds an entry, and sessions in the
  // same folder share one answer. The pointers stay valid because this coroutine still holds the
  // work.
  for (auto& row : out->sessions) row.git = *by_folder[row.folder()];
}

// The cloud sessions whose title or repositories the workspace's filters
// match, or the fetch's error.
json cloud_of(const std::expected<json, std::string>& cloud, const std::vector<std::string>& filters) {
  if (!cloud) return error_object(cloud.error());
  json shown = json::array();
  for (const auto& rec : *cloud) {
    // A missing title counts as empty text and repository entries that are not strings are
    // ignored; a record that matches is shown whole.
    std::vector<std::string> fields{text_or_empty(member(rec, "title"))};
    const auto& repos = member(rec, "repos");
    if (repos.is_array())
      for (const auto& r : repos)
        if (r.is_string()) fields.push_back(r.get<std::string>());
    if (util::matches(filters, fields)) shown.push_back(rec);
  }
  return shown;
}

// Gives each Cyrus server its agent-server tasks; the tasks' error, else null.
json with_tasks(json& cyrus, const std::expected<json, std::string>& tasks) {
  // On an error the servers are left as they are, without a "tasks" key, and the error is returned
  // to be shown beside them.
  if (!tasks) return tasks.error();
  // Taken once, so that all servers' tasks are judged against the same moment.
  const auto now = std::chrono::system_clock::now();
  if (cyrus.is_array())
    for (auto& server : cyrus)
      server["tasks"] = registry::attach_tasks(*tasks, now, util::lower(text_or_empty(member(server, "name"))));
  return json();
}

std::optional<Machine> machine_of(const std::optional<std::pair<double, double>>& load) {
  if (!load) return std::nullopt;
  return Machine{.mem_mb = static_cast<std::int64_t>(std::llround(load->first)),
                 .cpu = load->second,
                 .total_mb = proc::total_mem_mb(),
                 .cores = runtime::cores()};
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

json to_json(const Snapshot& s) {
  json local = json::array();
  for (const auto& row : s.local) local.push_back(to_json(row));
  json sys;
  // Without a reading "sys" stays null, so the key is present either way.
  if (s.sys)
    sys = {{"mem_mb", s.sys->mem_mb},
           {"cpu", s.sys->cpu},
           {"total_mb", s.sys->total_mb ? json(*s.sys->total_mb) : json()},
           {"cores", s.sys->cores}};
  return json{{"workspace", s.workspace}, {"usage", s.usage}, {"local", std::move(local)},    {"sys", std::move(sys)},
              {"cloud", s.cloud},         {"cyrus", s.cyrus}, {"cyrus_error", s.cyrus_error}, {"skills", s.skills}};
}

json to_json(const Row& row) {
  auto out = record::to_json(row.session);
  // Without a load both keys are left out, whereas a missing title is sent as null. CPU keeps one
  // decimal: 12.34 becomes 123.4, rounds to 123 and is sent as 12.3.
  if (row.load) {
    out["mem_mb"] = static_cast<std::int64_t>(std::llround(row.load->first));
    out["cpu"] = std::round(row.load->second * 10) / 10;
  }
  out["chat"] = row.chat;
  out["title"] = row.title ? json(*row.title) : json();
  if (row.git) out["git"] = gitstate::to_json(*row.git);
  return out;
}

runtime::task<err::Result<Snapshot>> poll(std::optional<std::string> ws_id) {
  auto state = co_await current_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The settings route never saves an empty list, but a hand-edited file may
  // hold one.
  if (state->workspaces.empty()) co_return err::failed("state.json has no workspace; add one in Settings");
  // The first workspace is the default, and an id that matches none falls back to it too, without
  // an error. The reply names the workspace used.
  auto ws = state->workspaces.front();
  if (ws_id)
    for (const auto& w : state->workspaces)
      if (w.id == *ws_id) {
        ws = w;
        break;
      }

  // The results are shared with the tasks that fill them. The tasks run to
  // their end even when the poll's page went away: what they leave in the
  // caches serves the next poll.
  auto outside_ptr = std::make_shared<Outside>();
  auto local_ptr = std::make_shared<Local>();
  auto& outside_result = *outside_ptr;
  auto& local = *local_ptr;
  // The outside requests overlap each other and the local work.
  const auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Job<void>> both;
  both.push_back(runtime::job(ex, fetch_outside(*state, ws.cyrus, outside_ptr)));
  both.push_back(runtime::job(ex, local_work(ws, local_ptr)));
  try {
    co_await wait_all(std::move(both));
  } catch (const std::exception& e) {
    // An exception from either side costs the whole poll, but reaches the caller as an ordinary
    // failed result.
    co_return err::failed(e.what());
  }

  // Moving out of the shared results is fine here, as both tasks have finished and nothing else
  // will read them.
  Snapshot shown{
      .workspace = ws.id,
      .usage = outside_result.usage ? std::move(*outside_result.usage) : error_object(outside_result.usage.error()),
      .local = std::move(local.sessions),
      .sys = machine_of(local.machine),
      .cloud = cloud_of(outside_result.cloud, ws.filters),
      .cyrus = std::move(outside_result.cyrus),
      .cyrus_error = json(),
      .skills = std::move(local.skills)};
  // Done after the snapshot is built because it edits the servers in place, and by now they live
  // in the snapshot.
  shown.cyrus_error = with_tasks(shown.cyrus, outside_result.tasks);
  co_return shown;
}

runtime::task<http::Reply> get_snapshot(http::Request& req) {
  std::optional<std::string> ws;
  if (auto it = req.query.find("ws"); it != req.query.end()) ws = it->second;
  auto shown = co_await poll(std::move(ws));
  co_return shown ? http::Reply::json(to_json(*shown)) : http::reply(shown.error());
}

}  // namespace corvantis::snapshot
