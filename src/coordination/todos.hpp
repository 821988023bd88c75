#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The todo board shared by the operator and the agents: one file,
// todos.json, read afresh on every request (readers of one version of it
// share one reading) and rewritten whole on every change.
namespace corvantis::todos {

// The board as GET last answered it, with the file's stamp at the time. A
// large board costs many times its size while it is read, parsed and
// written out, so concurrent readers queue here (no thread is held) and
// share one reading per version of the file instead of each making its own;
// the stamp is checked on every request, so each still sees the file as it
// stands. The module's process state: src/app builds it and binds it once.
struct State {
  runtime::AsyncMutex lock;
  std::optional<files::Stamp> stamp;
  std::shared_ptr<const std::string> body;
};
void bind(State& state);

struct TodoAdd {
  std::string text;
  std::string col = "todo";

  static constexpr std::array field_rules{described::Field{"col", described::opt}};
};
BOOST_DESCRIBE_STRUCT(TodoAdd, (), (text, col))

struct TodoUpdate {
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> col;
  std::optional<std::uint8_t> pri;

  static constexpr std::array field_rules{described::Field{"text", described::opt},
                                          described::Field{"col", described::opt},
                                          described::Field{"pri", described::opt}};
};
BOOST_DESCRIBE_STRUCT(TodoUpdate, (), (id, text, col, pri))

struct TodoDelete {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(TodoDelete, (), (id))

inline constexpr std::size_t kMaxCards = 2000;
inline constexpr std::size_t kMaxText = 2000;
// A saved board nests at most this many levels (the board and its cards
// count) and its file, indented, is at most this large.
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxSaved = 16 * 1024 * 1024;

// ~/.corvantis/todos.json
std::filesystem::path todos_path();

// The board for a change: a missing file is an empty board; any other
// failure is an error, so a damaged board is never replaced. Blocking.
err::Result<nlohmann::json> todos_load();

// Writes the board (indented) and queues the mirror. Blocking.
err::Result<void> todos_save(const nlohmann::json& board);

runtime::task<http::Reply> get_todos(http::Request& req);
runtime::task<http::Reply> post_todos_add(http::Request& req, TodoAdd body);
runtime::task<http::Reply> post_todos_update(http::Request& req, TodoUpdate body);
runtime::task<http::Reply> post_todos_delete(http::Request& req, TodoDelete body);
runtime::task<http::Reply> put_todos(http::Request& req);

}  // namespace corvantis::todos
