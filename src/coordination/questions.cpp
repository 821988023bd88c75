/*
 * Keeps a session's candidate messages in a JSON file, has a model label them in the background,
 * and serves the records back. A post stores messages not seen before, picks those that still need
 * a label, starts a labelling task unless one is running, and replies without waiting for it, so
 * new labels show up in a later read. File work runs inside runtime::blocking with the cache's
 * mutex held, and load precedes every change and save so that edits apply to the file's current
 * content. bind has to run before the cache or the busy flag is used, as both live in the bound
 * State.
 */
#include "coordination/questions.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <expected>
#include <mutex>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "sessions/oneshot.hpp"

namespace corvantis::questions {
namespace {

using nlohmann::json;
using util::member;

constexpr std::size_t kBatch = 20;

using QCache = State::Cache;

bound::Bound<State> bound_state;

QCache& qcache() {
  return bound_state->cache;
}

std::atomic<bool>& qbusy() {
  return bound_state->busy;
}

// Brings the cache up to date with the file; held under the cache's lock.
// A damaged file is set aside and the cache starts empty; one that cannot be
// read at all is an error, so that a save never replaces it.
std::expected<void, std::string> load(QCache& c) {
  const auto path = qcache_path();
  // Taken before the read: if the file is rewritten in between, the older stamp is kept with the
  // newer content, and the next load simply reads again.
  auto st = files::stamp(path);
  if (c.map && st == c.stamp) return {};
  auto read = files::read_cache<json>(path);
  if (!read) return std::unexpected(read.error());
  // Valid JSON that is not an object also becomes an empty map, so callers can index by uuid.
  c.map = read->is_object() ? std::move(*read) : json::object();
  c.stamp = st;
  return {};
}

void save(QCache& c) {
  const auto path = qcache_path();
  // The new stamp is taken only after a successful write; it lets the next load recognise this
  // write and keep the map instead of parsing the file again.
  if (store::write_atomic(path, util::dump(*c.map))) c.stamp = files::stamp(path);
}

// Decides from the stored record whether the model should see an item. An open item never
// qualifies, while a q of false or a non-null answer is final. A record finished without an answer
// qualifies again only when the item's n has grown: with a stored n of 2, an item with n = 3 is
// sent and one with n = 2 is not.
bool needs_label(const json& cache, const QItem& item) {
  if (!item.closed) return false;
  auto it = cache.find(item.uuid);
  if (it == cache.end()) return true;
  const auto& q = member(*it, "q");
  if (q.is_boolean() && !q.get<bool>()) return false;
  if (!member(*it, "a").is_null()) return false;
  const auto& done = member(*it, "done");
  if (!(done.is_boolean() && done.get<bool>())) return true;
  const auto& n = member(*it, "n");
  // A missing, negative or non-integer n counts as 0, so any item with n of 1 or more is sent
  // again.
  const std::uint64_t had = n.is_number_unsigned() ? n.get<std::uint64_t>()
                            : n.is_number_integer() && n.get<std::int64_t>() >= 0
                                ? static_cast<std::uint64_t>(n.get<std::int64_t>())
                                : 0;
  return had < item.n;
}

json at_of(const QItem& item) {
  return item.at ? json(*item.at) : json();
}

void log_failure(std::string_view text) {
  logs::line("questions: {}", text);
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

std::filesystem::path qcache_path() {
  return util::data_dir() / "questions.json";
}

json session_questions(const json& cache, std::string_view sid) {
  std::vector<json> out;
  if (cache.is_object())
    for (const auto& [uuid, rec] : cache.items()) {
      if (!util::is_text(member(rec, "sid"), sid)) continue;
      json copy = rec;
      copy["uuid"] = uuid;
      out.push_back(std::move(copy));
    }
  // The view points into the record, so it is used only within one comparison.
  auto at = [](const json& r) -> std::string_view {
    const auto& a = member(r, "at");
    return a.is_string() ? std::string_view(a.get_ref<const std::string&>()) : std::string_view();
  };
  // Stable, so records with equal times stay in the map's uuid order.
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return at(a) < at(b); });
  return json(std::move(out));
}

std::string label_prompt(const std::vector<QItem>& items) {
  std::string p =
      "You label messages a user sent to an AI coding assistant.\n"
      "Each ITEM is a question the user asked. Set q = true unless it is clearly not a question.\n"
      "If q is true and REPLIES are given, a = the direct answer to that question taken only from the replies, at "
      "most 3 short sentences; if none of the replies actually answers it (they only acknowledge it, or talk about "
      "other work), a = null. Otherwise a = null.\n"
      "Reply with only a JSON array, one object {\"q\": bool, \"a\": string or null} per item, in order. No other "
      "text.\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    p += "\nITEM " + std::to_string(i + 1) + "\nMESSAGE: " + util::clip(it.text, 700) + "\n";
    // Replies are shown only for closed items, matching haiku_questions, which stores an answer
    // only for those.
    if (it.closed && !it.replies.empty()) {
      std::string joined;
      for (std::size_t k = 0; k < it.replies.size(); ++k) {
        if (k) joined += "\n---\n";
        joined += util::clip(it.replies[k], 1500);
      }
      p += "REPLIES:\n" + joined + "\n";
    }
  }
  return p;
}

runtime::task<void> haiku_questions(std::vector<QItem> items) {
  // Releases the busy flag on every way out, early returns and exceptions included; otherwise no
  // later batch could start.
  struct Clear {
    ~Clear() { qbusy().store(false); }
  } clear;
  auto answer = co_await oneshot::haiku_text(label_prompt(items));
  if (!answer) {
    log_failure(answer.error());
    co_return;
  }
  // Cuts from the first bracket to the last, dropping prose around the array: in 'Sure:
  // [{"q":true}] ok' open is 6 and close is 17, so 12 characters are parsed.
  const auto open = answer->find('[');
  const auto close = answer->rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    log_failure("haiku gave no JSON");
    co_return;
  }
  auto parsed = json_read::parse(std::string_view(*answer).substr(open, close - open + 1), false);
  if (!parsed) {
    log_failure(parsed.error().message);
    co_return;
  }
  const json labels = std::move(*parsed);
  if (!labels.is_array()) {
    log_failure("haiku gave no JSON array");
    co_return;
  }
  // Labels are matched to items by position alone, so a different count would attach answers to
  // the wrong messages. The whole batch is dropped, and its records stay eligible for a later
  // post.
  if (labels.size() != items.size()) {
    log_failure("haiku labelled " + std::to_string(labels.size()) + " of " + std::to_string(items.size()) + " items");
    co_return;
  }
  auto store_labels = [items = std::move(items), labels = std::move(labels)] {
    auto& c = qcache();
    std::lock_guard lock(c.m);
    // The lock was not held while the model worked, so the file may have changed since the items
    // were chosen.
    if (auto loaded = load(c); !loaded) {
      log_failure(loaded.error());
      return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      const auto& label = labels[i];
      auto& rec = (*c.map)[item.uuid];
      // Rebuilds a record that vanished meanwhile; an existing one keeps its other fields, such as
      // dismissed.
      if (!rec.is_object()) rec = json{{"text", util::clip(item.text, 2000)}, {"sid", item.sid}, {"at", at_of(item)}};
      const auto& lq = member(label, "q");
      // A missing or non-boolean q is stored as false, which needs_label treats as final.
      const bool q = lq.is_boolean() && lq.get<bool>();
      rec["q"] = q;
      rec["a"] = q && item.closed ? member(label, "a") : json();
      rec["done"] = q && item.closed;
      rec["n"] = item.n;
    }
    save(c);
  };
  co_await runtime::blocking(std::move(store_labels));
}

runtime::task<http::Reply> post_questions(http::Request&, std::vector<QItem> items) {
  struct Outcome {
    std::expected<json, std::string> reply;
    std::vector<QItem> selected;
  };
  // Borrows items by reference; they live in this coroutine's frame, which waits for the job
  // below.
  auto job = [&items]() -> Outcome {
    const std::string sid = items.empty() ? std::string() : items.front().sid;
    auto& c = qcache();
    std::lock_guard lock(c.m);
    if (auto loaded = load(c); !loaded) return {std::unexpected(loaded.error()), {}};
    auto& map = *c.map;
    bool changed = false;
    for (const auto& item : items) {
      if (item.sid.empty()) continue;
      auto& rec = map[item.uuid];
      // The first stored text wins; posting the same uuid again does not alter the record.
      if (rec.is_object() && !member(rec, "text").is_null()) continue;
      // Carries over label fields from a record that lacks text, with null for absent ones. The
      // new object is fully built before it replaces rec, so these reads still see the old values.
      auto keep = [&](const char* k) { return rec.is_object() && rec.contains(k) ? rec[k] : json(); };
      rec = json{{"text", util::clip(item.text, 2000)},
                 {"sid", item.sid},
                 {"at", at_of(item)},
                 {"q", keep("q")},
                 {"a", keep("a")},
                 {"done", keep("done")},
                 {"n", keep("n")}};
      changed = true;
    }
    if (changed) save(c);
    std::vector<QItem> selected;
    for (const auto& item : items)
      if (selected.size() < kBatch && needs_label(map, item)) selected.push_back(item);
    return {session_questions(map, sid), std::move(selected)};
  };
  auto out = co_await runtime::blocking(job);
  if (!out.reply) co_return http::err500(out.reply.error());
  // The empty check comes first so that the flag is never taken without a task to clear it.
  // exchange lets just one of several concurrent posts start a batch; the others leave their items
  // for a later post.
  if (!out.selected.empty() && !qbusy().exchange(true))
    runtime::spawn(haiku_questions(std::move(out.selected)), "questions");
  co_return http::Reply::json(*out.reply);
}

runtime::task<http::Reply> get_questions(http::Request& req) {
  const auto it = req.query.find("sid");
  const std::string sid = it == req.query.end() ? std::string() : it->second;
  auto job = [&sid]() -> std::expected<json, std::string> {
    auto& c = qcache();
    std::lock_guard lock(c.m);
    if (auto loaded = load(c); !loaded) return std::unexpected(loaded.error());
    return session_questions(*c.map, sid);
  };
  auto r = co_await runtime::blocking(job);
  if (!r) co_return http::err500(r.error());
  co_return http::Reply::json(*r);
}

runtime::task<http::Reply> post_questions_dismiss(http::Request&, Dismiss body) {
  auto job = [&body]() -> http::Reply {
    auto& c = qcache();
    std::lock_guard lock(c.m);
    if (!c.map) return http::Reply::text(404, "no questions yet");
    if (auto loaded = load(c); !loaded) return http::err500(loaded.error());
    // find, unlike indexing, does not create a record for an unknown uuid.
    auto it = c.map->find(body.uuid);
    if (it == c.map->end()) return http::Reply::text(404, "unknown question");
    // A record that is not an object (a hand edit, a pulled copy) is
    // replaced, as posting and labelling replace it, rather than failing.
    if (!it->is_object()) *it = json::object();
    (*it)["dismissed"] = body.dismissed;
    save(c);
    return http::ok();
  };
  co_return co_await runtime::blocking(job);
}

}  // namespace corvantis::questions
