#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The store mirror (`store`; `sync` is taken by the C library).
// Mirrored files under ~/.corvantis are queued for the Supabase table
// corvantis_store whenever they are written, and reconciled with it at start.
namespace corvantis::store {

// How the owner of a mirrored JSON file reads its text: the value, or why
// it would set the file aside as damaged.
using Reader = std::function<std::expected<nlohmann::json, std::string>(std::string_view text)>;

// The module's process state: src/app builds it and binds it once; the
// mirror's worker uses it until the process ends.
struct State {
  struct Item {
    std::string key;
    std::optional<nlohmann::json> value;  // none: delete the row
    std::int64_t stamp_ms = 0;
  };

  // The mirror queue: unbounded, first in first out, drained by one worker
  // that is started with it and runs for the life of the process.
  class Queue {
   public:
    void push(Item item);

   private:
    [[noreturn]] void work();
    static void send(const Item& item);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    bool started_ = false;
  } queue;

  // The owners' hooks by key (on_pulled).
  struct PullHooks {
    std::mutex mu;
    std::multimap<std::string, std::function<void()>> by_key;
  } pull_hooks;

  // The owners' readers by key (read_with).
  struct Readers {
    std::mutex mu;
    std::map<std::string, Reader> by_key;
  } readers;
};
void bind(State& state);

// Queues one local file for the store when it is one of the mirrored files,
// reading its current content. Never fails, never waits for the network.
void mirror(const std::filesystem::path& path);
// The same with the bytes just written to it.
void mirror(const std::filesystem::path& path, std::string_view bytes);

// files::write_local followed by store::mirror of the written file.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// ~/.corvantis
std::filesystem::path root();

// The file's key in the store ("state.json", "personas/a.md"), or none when
// the file is not mirrored.
std::optional<std::string> key_of(const std::filesystem::path& path);

// Queues a row to store (a value) or delete (none), stamped with stamp_ms,
// the time the file was written (now when not given). Items are sent one at
// a time, in order. Dropped until the server has switched the mirror on, and
// while no project is set up.
void enqueue(std::string key, std::optional<nlohmann::json> value, std::optional<std::int64_t> stamp_ms = {});

// Switches the mirror on; only the server does, so other modes never start
// the worker.
void start_mirror();

// The bytes to write locally for a pulled row. For "state.json" the local
// calendars, linear key and each matching workspace's folder and Gemini key
// are put back; a row that then is not a valid settings record is refused.
std::expected<std::string, std::string> to_bytes(std::string_view key, const nlohmann::json& value);

// The time limit of every store request of the worker and of the pull after
// onboarding (CORVANTIS_STORE_TIMEOUT_MS, default 30 s).
std::chrono::milliseconds request_limit();

// Owners that hold a mirrored file's content in memory register here: fn
// runs right after the pull has rewritten that file, while the pull still
// holds the file's guard (files::guard), so no writer can put the old content
// back in between. fn must not take that guard; it only marks the copy stale.
void on_pulled(std::string key, std::function<void()> fn);

// src/app hands over each owner's reader before the start's pull; a key
// without one is read as any JSON. What its reader would set aside is never
// mirrored either way: a write or the push does not send it, the pull does
// not write such a row (it says so, once per pull), and a local file so
// damaged is set aside by the pull when a good row can take its place,
// whatever their times. No row is ever emptied or deleted for it.
void read_with(std::string key, Reader reader);

// The reader of a file that its owner reads with files::read_cache<T>: the
// value, or why read_cache would set the file aside.
template <class T>
std::expected<nlohmann::json, std::string> cache_reader(std::string_view text) {
  auto parsed = json_read::parse(text, !json_read::is_json_value<T>);
  if (!parsed) return std::unexpected(parsed.error().message);
  if constexpr (!std::is_same_v<T, nlohmann::json>) {
    T out{};
    if (auto e = json_read::convert(*parsed, out)) return std::unexpected(*e);
  }
  return std::move(*parsed);
}

// Reconciles ~/.corvantis with the store: rows newer than their files are
// written locally, newer or row-less files are queued. With remote_wins every
// row is written. The one fetch is the only wait and carries the limit, so a
// slow store can only cut the pull before anything changed.
runtime::task<void> restore(bool remote_wins, std::chrono::milliseconds limit);

}  // namespace corvantis::store
