/*
 * Serves the settings record over HTTP: a read loads it and returns it as JSON, and a write
 * replaces the record as a whole. A write first passes `check`, which tests the rules of the whole
 * record and hands each workspace to `check_workspace`; the first message returned refuses the
 * save before anything reaches the disk. An accepted record is written locally, then queued for
 * the store under the same file lock, and only after that does the team task start. Disk work runs
 * through `runtime::blocking`, away from the event loop.
 */
#include "app/settings_routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/presets.hpp"
#include "agents/team.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "services/gitstate.hpp"

namespace corvantis::settings {
namespace {

// Takes the whole record besides the workspace, since a repeated id shows only against the others.
// The returned text goes to the client as the reason for the refusal, so it names the offending
// value where there is one.
std::optional<std::string> check_workspace(const State& s, const Workspace& w) {
  if (w.id.empty() || util::blank(w.name)) return "workspace id and name are required";
  // The count includes `w` itself, so `w` must be an element of `s.workspaces`: a unique id counts
  // 1 and passes, while two workspaces sharing "a" count 2 and are refused.
  if (std::ranges::count_if(s.workspaces, [&](const Workspace& o) { return o.id == w.id; }) > 1)
    return "duplicate workspace id " + w.id;
  // A workspace without a folder is valid, and an empty string counts as none.
  if (w.folder && !w.folder->empty()) {
    // With an error code, `is_directory` returns false instead of throwing, so a path that can't
    // be examined is refused like a missing one.
    std::error_code ec;
    // A NUL byte would end the path early and name another folder.
    if (w.folder->find('\0') != std::string::npos || !std::filesystem::is_directory(*w.folder, ec))
      return "folder does not exist: " + *w.folder;
  }
  for (const auto& repo : w.repos)
    if (!gitstate::valid_repo(repo)) return "repo must look like owner/name: " + repo;
  for (const auto& name : w.team)
    if (!presets::named(name)) return "unknown team preset " + name;
  for (const auto& url : w.cyrus)
    if (!url.starts_with("https://") && !url.starts_with("http://")) return "cyrus url must be http(s): " + url;
  return std::nullopt;
}

}  // namespace

// Stops at the first failure, in the order workspace list, active id, each workspace, calendar
// feeds; a record with several mistakes reports them one save at a time. Call it off the event
// loop, because the folder test reads the disk.
std::optional<std::string> check(const State& s) {
  if (s.workspaces.empty()) return "need at least one workspace";
  // Runs before the ids themselves are checked: an empty `active` can match a workspace with an
  // empty id here, and `check_workspace` then refuses that id.
  if (std::ranges::none_of(s.workspaces, [&](const Workspace& w) { return w.id == s.active; }))
    return "active workspace does not exist";
  for (const auto& w : s.workspaces)
    if (auto e = check_workspace(s, w)) return e;
  // The message quotes at most the feed's first 40 characters, so a long address isn't repeated in
  // full.
  for (const auto& feed : s.calendars)
    if (!feed.starts_with("https://"))
      return fmt::format("calendar feed must be an https URL: {}", util::first_chars(feed, 40));
  return std::nullopt;
}

runtime::task<http::Reply> get_state(http::Request&) {
  auto s = co_await runtime::blocking([] { return load_state(); });
  if (!s) co_return http::reply(s.error());
  co_return http::Reply::json(to_json(*s));
}

// Takes `s` by value so that the coroutine's frame holds the record across its suspensions; both
// blocking lambdas refer to it, and the reply is built from it at the end.
runtime::task<http::Reply> put_state(http::Request&, State s) {
  // The folder test touches the disk, so the checks run off the event loop.
  auto refused = co_await runtime::blocking([&] { return check(s); });
  if (refused) co_return http::bad(*refused);
  auto saved = co_await runtime::blocking([&]() -> std::expected<void, std::error_code> {
    const auto path = state_path();
    // Serialized once, before the lock is taken: the disk and the store get the same bytes, and
    // other writers of this file don't wait for the conversion.
    const auto bytes = to_file(s);
    // Held across the write and the queueing, so the store sees saves in the
    // order they reached the disk.
    std::lock_guard lock(files::guard(path));
    auto r = files::write_local(path, bytes);
    // Queued only after the local write succeeded; otherwise the store could receive a record that
    // this machine failed to keep.
    if (r) store::mirror(path, bytes);
    return r;
  });
  if (!saved) co_return http::err500(saved.error());
  // Started only once the new record is on disk, and not awaited, so the reply neither waits for
  // the team work nor reports its outcome.
  runtime::spawn(team::ensure(), "team");
  // Answers with the record this request saved rather than reading the file again, which another
  // save may have replaced by now.
  co_return http::Reply::json(to_json(s));
}

}  // namespace corvantis::settings
