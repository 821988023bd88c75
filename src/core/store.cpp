#include "core/store.hpp"

#include <date/date.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>

#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/supabase.hpp"
#include "core/util.hpp"

namespace corvantis::store {
namespace {

constexpr std::string_view kTable = "corvantis_store";

// The mirrored files besides the personas, in the order the pull pushes them.
constexpr std::string_view kFiles[] = {"state.json",     "ui.json",       "todos.json",
                                       "bus.json",       "whatsapp.json", "session-titles.json",
                                       "questions.json", "flows.json"};

}  // namespace

void State::Queue::push(Item item) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
  if (!started_) {
    started_ = true;
    runtime::submit([this] { work(); });
  }
  cv_.notify_one();
}

void State::Queue::work() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !items_.empty(); });
      item = std::move(items_.front());
      items_.pop_front();
    }
    send(item);
  }
}

void State::Queue::send(const Item& item) {
  std::expected<nlohmann::json, std::string> r;
  if (item.value) {
    nlohmann::json row{{"key", item.key}, {"updated_ms", item.stamp_ms}, {"value", *item.value}};
    r = supabase::rest_now("POST", kTable, {}, row, request_limit());
  } else {
    r = supabase::rest_now("DELETE", kTable, {{"key", "eq." + item.key}}, std::nullopt, request_limit());
  }
  if (!r) logs::line("supabase {}: {}", item.key, r.error());
}

namespace {

bound::Bound<State> bound_state;

State::Queue& queue() {
  return bound_state->queue;
}

std::atomic<bool>& switched_on() {
  static std::atomic<bool> on{false};
  return on;
}

// Removes the fields that never leave this machine. A settings file that is
// not an object is not sent at all, so nothing local can slip through.
bool scrub_state(nlohmann::json& v) {
  if (!v.is_object()) return false;
  v.erase("calendars");
  v.erase("linear_key");
  if (auto ws = v.find("workspaces"); ws != v.end() && ws->is_array())
    for (auto& w : *ws)
      if (w.is_object()) {
        w.erase("gemini_key");
        w.erase("folder");
      }
  return true;
}

std::optional<Reader> reader_of(const std::string& key) {
  auto& r = bound_state->readers;
  std::lock_guard lock(r.mu);
  auto it = r.by_key.find(key);
  if (it == r.by_key.end()) return std::nullopt;
  return it->second;
}

// The value a mirrored file's text is sent as, or why it is not sent: it is
// not JSON, its owner would set it aside, or it is a settings file that is
// not an object.
std::expected<nlohmann::json, std::string> value_of(const std::string& key, std::string_view bytes) {
  if (key.ends_with(".md")) return std::string(bytes);
  if (auto read = reader_of(key)) return (*read)(bytes);
  auto parsed = json_read::parse(bytes, false);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (key == "state.json" && !scrub_state(*parsed)) return std::unexpected(std::string("not an object"));
  return std::move(*parsed);
}

void queue_file(const std::filesystem::path& path, std::string_view bytes, std::optional<std::int64_t> stamp) {
  auto key = key_of(path);
  if (!key) return;
  auto value = value_of(*key, bytes);
  if (value) enqueue(std::move(*key), std::move(*value), stamp);
}

struct Row {
  nlohmann::json value;
  std::int64_t updated_ms = 0;
};

// Why a pulled row is not written; `row_refused` when this build does not
// read the row itself (a newer build elsewhere may have written it), as
// opposed to a local failure.
struct Unwritten {
  std::string why;
  bool row_refused = true;
};
std::unexpected<Unwritten> refused(std::string why) {
  return std::unexpected(Unwritten{std::move(why), true});
}

std::expected<std::string, Unwritten> row_bytes(std::string_view key, const nlohmann::json& value);

std::map<std::string, Row> remote_rows(const nlohmann::json& reply) {
  std::map<std::string, Row> rows;
  if (!reply.is_array()) return rows;
  const auto dir = root();
  for (const auto& el : reply) {
    std::string key;
    if (el.is_object())
      if (auto k = el.find("key"); k != el.end() && k->is_string()) key = k->get<std::string>();
    if (key.find("..") != std::string::npos || key_of(dir / key) != key) continue;
    Row row;
    if (auto v = el.find("value"); v != el.end()) row.value = *v;
    if (auto u = el.find("updated_ms"); u != el.end() && u->is_number_integer() &&
                                        (u->is_number_unsigned() ? u->get<std::uint64_t>() <= INT64_MAX : true))
      row.updated_ms = u->get<std::int64_t>();
    rows.insert_or_assign(std::move(key), std::move(row));
  }
  return rows;
}

std::vector<std::string> local_names() {
  std::vector<std::string> names(std::begin(kFiles), std::end(kFiles));
  std::error_code ec;
  std::filesystem::directory_iterator it(root() / "personas", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (util::valid_utf8(name)) names.push_back("personas/" + name);
  }
  return names;
}

void push_pass(std::map<std::string, Row>& rows, bool remote_wins) {
  const auto dir = root();
  for (const auto& name : local_names()) {
    const auto path = dir / name;
    auto mtime = files::mtime_ms(path);
    if (!mtime) continue;
    auto content = files::read_file(path);
    if (!content) continue;
    auto row = rows.find(name);
    if (row != rows.end() && (remote_wins || row->second.updated_ms >= *mtime)) continue;
    auto key = key_of(path);
    if (!key) continue;
    auto value = value_of(*key, *content);
    // What its owner would set aside is not sent, and its row stays for the
    // pull, which puts it in the file's place.
    if (!value && reader_of(*key)) continue;
    if (value) enqueue(std::move(*key), std::move(*value), mtime);
    if (row != rows.end()) rows.erase(row);
  }
}

State::PullHooks& pull_hooks() {
  return bound_state->pull_hooks;
}

void pulled(const std::string& key) {
  std::vector<std::function<void()>> due;
  {
    auto& h = pull_hooks();
    std::lock_guard lock(h.mu);
    for (auto [it, end] = h.by_key.equal_range(key); it != end; ++it) due.push_back(it->second);
  }
  for (auto& fn : due) fn();
}

// Why the owner's reader would set the local file aside; none when it would
// read it, or when the file cannot be read (it is then left alone).
std::optional<std::string> damage(const std::filesystem::path& path, const Reader& read) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  auto value = read(*text);
  if (value) return std::nullopt;
  return std::move(value.error());
}

// The row's value as a file, as it came: kept for the operator.
std::string row_text(std::string_view key, const nlohmann::json& value) {
  if (key.ends_with(".md") && value.is_string()) return value.get<std::string>();
  return util::dump_pretty(value);
}

// Keeps a row's value beside the file as `<file>.damaged-row-<the row's UTC
// time>`, once: a copy of the same value already there is the one kept.
// The name of the copy, or the error.
std::expected<std::filesystem::path, std::string> keep_row(const std::filesystem::path& path, const Row& row,
                                                           const std::string& text) {
  const std::chrono::sys_seconds at{std::chrono::seconds(row.updated_ms / 1000)};
  const auto base = path.string() + ".damaged-row-" + date::format("%Y%m%dT%H%M%SZ", at);
  for (int n = 1; n <= 100; ++n) {
    const std::filesystem::path target = n == 1 ? base : base + "-" + std::to_string(n);
    auto there = files::read_file(target);
    if (there && *there == text) return target;
    if (there) continue;
    if (there.error() != std::errc::no_such_file_or_directory) return std::unexpected(there.error().message());
    if (auto w = files::write_local(target, text); !w) return std::unexpected(w.error().message());
    return target;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists).message());
}

// A row this build refuses, where the local file is good: the row's value
// is kept beside the file, and only then the file is queued over the row,
// stamped with its own time, so that the refusal does not come back at
// every start. False when the local file is missing or not good either:
// nothing is done and the row stays.
bool push_over(const std::string& key, const std::filesystem::path& path, const Row& row, const std::string& why) {
  auto content = files::read_file(path);
  auto mtime = files::mtime_ms(path);
  if (!content || !mtime) return false;
  auto value = value_of(key, *content);
  if (!value || (key == "state.json" && !settings::parse(*content))) return false;
  auto kept = keep_row(path, row, row_text(key, row.value));
  if (!kept) {
    logs::line("restore {}: {}; it cannot be kept beside the file ({}), so the store keeps it", key, why, kept.error());
    return true;
  }
  enqueue(key, std::move(*value), mtime);
  logs::line("restore {}: {}; kept as {}, and the local file is queued for the store in its place", key, why,
             kept->filename().string());
  return true;
}

void pull_pass(const std::map<std::string, Row>& rows, bool remote_wins) {
  const auto dir = root();
  for (const auto& [key, row] : rows) {
    const auto path = dir / key;
    std::lock_guard lock(files::guard(path));
    const auto read = reader_of(key);
    // A newer local file stays, unless its owner would set it aside: then
    // the row takes its place now rather than after the owner moved it.
    std::optional<std::string> damaged;
    if (!remote_wins)
      if (auto mtime = files::mtime_ms(path); mtime && *mtime >= row.updated_ms) {
        if (read) damaged = damage(path, *read);
        if (!damaged) continue;
      }
    auto bytes = row_bytes(key, row.value);
    if (bytes && read)
      if (auto value = (*read)(*bytes); !value) bytes = refused("a damaged row, not written: " + value.error());
    if (!bytes) {
      if (!bytes.error().row_refused || damaged || !push_over(key, path, row, bytes.error().why))
        logs::line("restore {}: {}", key, bytes.error().why);
      continue;
    }
    if (damaged && !files::set_aside(path, *damaged)) continue;
    if (auto w = files::write_local(path, *bytes); !w)
      logs::line("restore {}: {}", key, w.error().message());
    else
      pulled(key);
  }
}

// Puts this machine's calendars, Linear key and each matching workspace's
// folder and Gemini key back into a pulled settings value.
std::expected<std::string, Unwritten> merge_state(nlohmann::json value) {
  if (!value.is_object()) return refused("not a settings record: the row is not an object");
  nlohmann::json local;
  auto text = files::read_file(root() / "state.json");
  if (text) {
    // A damaged local file holds nothing worth keeping; the row replaces it.
    local = json_read::parse(*text, false).value_or(nlohmann::json());
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    // Without the local file the local-only fields would be lost.
    return std::unexpected(Unwritten{text.error().message(), false});
  }
  auto present = [](const nlohmann::json& obj, const char* k) -> const nlohmann::json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(k);
    return it != obj.end() && !it->is_null() ? &*it : nullptr;
  };
  for (const char* k : {"calendars", "linear_key"})
    if (auto* v = present(local, k)) value[k] = *v;
  const nlohmann::json* local_ws = present(local, "workspaces");
  if (auto ws = value.find("workspaces"); ws != value.end() && ws->is_array() && local_ws && local_ws->is_array()) {
    for (auto& w : *ws) {
      const nlohmann::json none;
      const auto& id = w.is_object() && w.contains("id") ? w["id"] : none;
      for (const auto& lw : *local_ws) {
        const auto& lid = lw.is_object() && lw.contains("id") ? lw["id"] : none;
        if (lid != id) continue;
        if (w.is_object())
          for (const char* k : {"gemini_key", "folder"})
            if (auto* v = present(lw, k)) w[k] = *v;
        break;
      }
    }
  }
  auto bytes = util::dump_pretty(value);
  if (auto s = settings::parse(bytes); !s) return refused("not a settings record: " + s.error());
  return bytes;
}

// The bytes of a pulled row, or why it is not written.
std::expected<std::string, Unwritten> row_bytes(std::string_view key, const nlohmann::json& value) {
  if (key.ends_with(".md") && value.is_string()) return value.get<std::string>();
  if (key == "state.json") return merge_state(value);
  return util::dump_pretty(value);
}

}  // namespace

std::filesystem::path root() {
  return util::data_dir();
}

std::optional<std::string> key_of(const std::filesystem::path& path) {
  const auto base = root();
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::string key;
  for (; p != path.end(); ++p) {
    if (!key.empty()) key += '/';
    key += p->string();
  }
  if (!util::valid_utf8(key)) return std::nullopt;
  for (auto f : kFiles)
    if (key == f) return key;
  if (key.size() > 8 && key.starts_with("personas/") && key.ends_with(".md")) return key;
  return std::nullopt;
}

void mirror(const std::filesystem::path& path) {
  if (!switched_on() || !key_of(path)) return;
  // The time first: if the file changes in between, the row is stamped older
  // than the file, which the next start pushes again, never the other way.
  auto stamp = files::mtime_ms(path);
  auto bytes = files::read_file(path);
  if (bytes) queue_file(path, *bytes, stamp);
}

void mirror(const std::filesystem::path& path, std::string_view bytes) {
  if (!switched_on()) return;
  queue_file(path, bytes, files::mtime_ms(path));
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto r = files::write_local(path, bytes);
  // The file is read back rather than the bytes taken: when two writers
  // race, the last item queued then carries the file's final content.
  if (r) mirror(path);
  return r;
}

void enqueue(std::string key, std::optional<nlohmann::json> value, std::optional<std::int64_t> stamp_ms) {
  // Without a project there is nowhere to send to: the start has said so
  // once, and every write need not say it again.
  if (!switched_on() || !supabase::configured()) return;
  queue().push({std::move(key), std::move(value), stamp_ms.value_or(util::now_ms())});
}

void bind(State& state) {
  bound_state.bind(state);
}

void start_mirror() {
  switched_on() = true;
}

std::expected<std::string, std::string> to_bytes(std::string_view key, const nlohmann::json& value) {
  auto bytes = row_bytes(key, value);
  if (!bytes) return std::unexpected(std::move(bytes.error().why));
  return std::move(*bytes);
}

void read_with(std::string key, Reader reader) {
  auto& r = bound_state->readers;
  std::lock_guard lock(r.mu);
  r.by_key.insert_or_assign(std::move(key), std::move(reader));
}

void on_pulled(std::string key, std::function<void()> fn) {
  auto& h = pull_hooks();
  std::lock_guard lock(h.mu);
  h.by_key.emplace(std::move(key), std::move(fn));
}

std::chrono::milliseconds request_limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_STORE_TIMEOUT_MS", 30000));
}

runtime::task<void> restore(bool remote_wins, std::chrono::milliseconds limit) {
  supabase::Pairs query{{"select", "key,value,updated_ms"}};
  auto reply = co_await supabase::rest("GET", std::string(kTable), std::move(query), std::nullopt, limit);
  if (!reply) {
    logs::line("supabase sync off: {}", reply.error());
    co_return;
  }
  co_await runtime::blocking([&] {
    auto rows = remote_rows(*reply);
    push_pass(rows, remote_wins);
    pull_pass(rows, remote_wins);
  });
}

}  // namespace corvantis::store
