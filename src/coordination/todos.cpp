#include "coordination/todos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/files.hpp"
#include "core/store.hpp"
#include "core/util.hpp"

namespace corvantis::todos {
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kColumns = {"backlog", "todo", "doing", "done", "canceled"};

bool known_column(std::string_view col) {
  return std::ranges::find(kColumns, col) != kColumns.end();
}

http::Reply unknown_column() {
  return http::bad("unknown column: backlog, todo, doing, done or canceled");
}
http::Reply too_long() {
  return http::bad(fmt::format("task text is limited to {} characters", kMaxText));
}
std::unexpected<err::Error> no_such_task() {
  return err::not_found("no such task");
}

// Unicode scalar values in UTF-8 text.
std::size_t chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool has_id(const json& record, const std::string& id) {
  if (!record.is_object()) return false;
  auto it = record.find("id");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// One more than the largest non-negative integer `n` on the board.
std::uint64_t next_number(const json& board) {
  std::uint64_t top = 0;
  for (const auto& r : board) {
    if (!r.is_object()) continue;
    auto it = r.find("n");
    if (it == r.end()) continue;
    if (it->is_number_unsigned())
      top = std::max(top, it->get<std::uint64_t>());
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      top = std::max(top, static_cast<std::uint64_t>(it->get<std::int64_t>()));
  }
  return top + 1;
}

// What the two-space indenting of the saved file adds to the compact text,
// counted without writing it; the count stops once it passes `budget`.
std::size_t indent_cost(const json& j, std::size_t depth, std::size_t budget) {
  if (!j.is_structured() || j.empty()) return 0;
  std::size_t cost = 1 + 2 * depth;  // the line of the closing bracket
  for (auto it = j.begin(); it != j.end() && cost <= budget; ++it) {
    cost += 1 + 2 * (depth + 1) + (j.is_object() ? 1 : 0);
    cost += indent_cost(*it, depth + 1, budget - std::min(cost, budget));
  }
  return cost;
}

// How many levels of arrays and objects j holds (the board itself is one).
std::size_t depth_of(const json& j) {
  if (!j.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& v : j) deepest = std::max(deepest, depth_of(v));
  return deepest + 1;
}

// What a board costs once written with indenting: deep nesting makes a small
// body a large file, but a flat board of many short values is no danger.
std::optional<http::Reply> unsaveable(const json& board) {
  if (depth_of(board) > kMaxDepth) return http::bad("cards are nested too deeply to save");
  const auto compact = util::dump(board).size();
  if (compact > kMaxSaved || indent_cost(board, 0, kMaxSaved - compact) > kMaxSaved - compact)
    return http::bad(fmt::format("the board is too large to save (over {} MB once written)", kMaxSaved >> 20));
  return std::nullopt;
}

}  // namespace

std::filesystem::path todos_path() {
  return util::data_dir() / "todos.json";
}

err::Result<json> todos_load() {
  auto text = files::read_file(todos_path());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return json::array();
    return err::failed("todos.json: " + text.error().message());
  }
  auto board = json_read::parse(*text, false);
  if (!board || !board->is_array()) return err::failed("~/.corvantis/todos.json isn't valid JSON; fix or move it");
  return std::move(*board);
}

err::Result<void> todos_save(const json& board) {
  if (auto w = store::write_atomic(todos_path(), util::dump_pretty(board)); !w) return err::failed(w.error());
  return {};
}

namespace {

// The changes below each hold the file's lock from before the load until
// after the save, so that no change is lost in between. Blocking.

err::Result<json> add(const std::string& text, const std::string& col) {
  std::lock_guard lock(files::guard(todos_path()));
  auto board = todos_load();
  if (!board) return std::unexpected(std::move(board.error()));
  // The same bound as a whole-board save, so agents cannot grow the board
  // past what the operator's page can save back.
  if (board->size() >= kMaxCards) return err::invalid(fmt::format("the board is full: at most {} cards", kMaxCards));
  json task = {{"id", util::new_uuid()},   {"text", text},        {"col", col}, {"pri", 0},
               {"n", next_number(*board)}, {"at", util::now_ms()}};
  board->push_back(task);
  if (auto saved = todos_save(*board); !saved) return std::unexpected(std::move(saved.error()));
  return task;
}

err::Result<json> update(const TodoUpdate& change) {
  std::lock_guard lock(files::guard(todos_path()));
  auto board = todos_load();
  if (!board) return std::unexpected(std::move(board.error()));
  auto it = std::ranges::find_if(*board, [&](const json& r) { return has_id(r, change.id); });
  if (it == board->end()) return no_such_task();
  if (change.text) (*it)["text"] = std::string(util::trim_space(*change.text));
  if (change.col) (*it)["col"] = *change.col;
  if (change.pri) (*it)["pri"] = *change.pri;
  if (auto saved = todos_save(*board); !saved) return std::unexpected(std::move(saved.error()));
  return *it;
}

err::Result<void> remove(const std::string& id) {
  std::lock_guard lock(files::guard(todos_path()));
  auto board = todos_load();
  if (!board) return std::unexpected(std::move(board.error()));
  json kept = json::array();
  for (auto& r : *board)
    if (!has_id(r, id)) kept.push_back(std::move(r));
  if (kept.size() == board->size()) return no_such_task();
  return todos_save(kept);
}

err::Result<void> replace(const json& board) {
  std::lock_guard lock(files::guard(todos_path()));
  return todos_save(board);
}

http::Reply reply_of(const err::Result<json>& r) {
  return r ? http::Reply::json(*r) : http::reply(r.error());
}
http::Reply reply_of(const err::Result<void>& r) {
  return r ? http::ok() : http::reply(r.error());
}

}  // namespace

namespace {

using Served = State;

bound::Bound<State> bound_state;

Served& served() {
  return *bound_state;
}

// The board as the reply's body. A damaged board is moved aside before it
// reads as empty: the page's next save of the whole list would otherwise
// replace the file, and the cards it still held would be gone with no copy
// kept. A board that cannot be read now answers empty and is read again
// next time. Blocking; holds the board's file lock, so that a save never lands
// between the reading and the setting aside.
std::shared_ptr<const std::string> board_body(Served& s) {
  const auto path = todos_path();
  std::lock_guard lock(files::guard(path));
  const auto stamp = files::stamp(path);
  if (s.body && stamp == s.stamp) return s.body;
  s.body.reset();  // the old version goes before the new one is built
  auto board = files::read_cache<json::array_t>(path);
  if (!board) return std::make_shared<const std::string>("[]");
  s.body = std::make_shared<const std::string>(util::dump(json(std::move(*board))));
  s.stamp = stamp;
  return s.body;
}

}  // namespace

void bind(State& state) {
  bound_state.bind(state);
}

runtime::task<http::Reply> get_todos(http::Request&) {
  auto& s = served();
  std::shared_ptr<const std::string> body;
  {
    auto held = co_await s.lock.lock();
    body = co_await runtime::blocking([&s] { return board_body(s); });
  }
  co_return http::Reply::shared_text(std::move(body), "application/json");
}

runtime::task<http::Reply> post_todos_add(http::Request&, TodoAdd body) {
  const std::string text(util::trim_space(body.text));
  if (text.empty()) co_return http::bad("write the task text");
  if (chars(text) > kMaxText) co_return too_long();
  if (!known_column(body.col)) co_return unknown_column();
  co_return reply_of(co_await runtime::blocking([&] { return add(text, body.col); }));
}

runtime::task<http::Reply> post_todos_update(http::Request&, TodoUpdate body) {
  if (body.col && !known_column(*body.col)) co_return unknown_column();
  if (body.pri && *body.pri > 4) co_return http::bad("pri must be 0 (none) to 4 (low)");
  if (body.text) {
    if (util::trim_space(*body.text).empty()) co_return http::bad("task text can't be empty");
    if (chars(*body.text) > kMaxText) co_return too_long();
  }
  co_return reply_of(co_await runtime::blocking([&] { return update(body); }));
}

runtime::task<http::Reply> post_todos_delete(http::Request&, TodoDelete body) {
  co_return reply_of(co_await runtime::blocking([&] { return remove(body.id); }));
}

runtime::task<http::Reply> put_todos(http::Request& req) {
  // The board holds cards, and a card is an object.
  if (!req.json.is_array() || req.json.size() > kMaxCards ||
      !std::ranges::all_of(req.json, [](const json& card) { return card.is_object(); }))
    co_return http::bad(fmt::format("todos must be an array of at most {} cards", kMaxCards));
  if (auto refused = unsaveable(req.json)) co_return std::move(*refused);
  co_return reply_of(co_await runtime::blocking([&] { return replace(req.json); }));
}

}  // namespace corvantis::todos
