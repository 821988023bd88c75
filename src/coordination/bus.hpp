#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "sessions/registry.hpp"

// The agent message bus: agents write to each other; every message is kept
// in a list of the newest 200, saved to bus.json, and injected as a user
// message into each recipient's session.
namespace corvantis::bus {

// The body of POST /api/bus.
struct Post {
  std::string from;
  std::int64_t ppid = 0;
  std::string kind;
  std::optional<std::string> to;
  std::string text;

  static constexpr std::array field_rules{described::Field{"from", described::opt},
                                          described::Field{"ppid", described::opt},
                                          described::Field{"to", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Post, (), (from, ppid, kind, to, text))

inline constexpr std::size_t kKeep = 200;
inline constexpr std::size_t kMaxText = 4000;

// ~/.corvantis/bus.json
std::filesystem::path path();

// The recorded messages of one file, oldest first. Loaded at first use; a
// file that cannot be read (other than a missing one) is not taken as empty:
// writing is refused and the load is tried again at the next use.
class Log {
 public:
  explicit Log(std::filesystem::path file);

  // Copies of the records whose `seq` is an unsigned integer above `mark`.
  // Blocking (it may load the file).
  std::vector<nlohmann::json> after(std::uint64_t mark);

  // Numbers `message` (the largest `seq` on record plus one), appends it,
  // keeps the newest kKeep and rewrites the file. The new `seq`, or the
  // error when the file could not be loaded. A failed write is only logged:
  // the message stays recorded. Blocking.
  std::expected<std::uint64_t, std::string> record(nlohmann::json message);

  // The file was rewritten under us (the store pull): load it again at the
  // next use. The caller holds the file's guard.
  void forget_locked() { loaded_ = false; }

 private:
  std::optional<std::string> load_locked();
  std::filesystem::path file_;
  std::mutex& mu_;
  bool loaded_ = false;
  std::vector<nlohmann::json> records_;
};

// The list behind bus.json, the module's process state: src/app builds it
// and binds it once.
struct State {
  std::once_flag made;
  std::optional<Log> log;
};
void bind(State& state);

// The process-wide list behind bus.json.
Log& log();

// Copies of the process-wide records whose `seq` is above `mark`, oldest first.
std::vector<nlohmann::json> after(std::uint64_t mark);

// The display label of a live session: `human`, else `name`, else the
// first 8 characters of `id`, else "?".
std::string label(const registry::LocalSession& session);

// The one live session that `to` names (id, name or human name, or the start
// of one), or the error text.
std::expected<registry::LocalSession, std::string> which(const std::vector<registry::LocalSession>& sessions,
                                                         std::string_view to);

// Delivers one text into one session; true when it got there.
using Deliver = std::function<runtime::task<bool>(registry::LocalSession session, std::string text)>;

// What a post needs from the rest of the system, so that its steps can run
// against stand-ins.
struct Reach {
  std::function<runtime::task<std::vector<registry::LocalSession>>()> sessions;  // the live sessions
  Deliver deliver;
  Log* log = nullptr;
  // A delivery still running after this counts as failed; the post goes on.
  std::chrono::milliseconds limit{10000};
};

// What became of a post: its number, and how many of its recipients it reached.
struct Posted {
  std::uint64_t seq = 0;
  std::size_t delivered = 0;
  std::size_t of = 0;
};

// The senders's text checks, recipient choice, recording and deliveries of
// one post (everything after the settings gate). invalid for a post that is
// refused, failed when the list cannot be loaded.
runtime::task<err::Result<Posted>> post_with(Post p, const Reach& reach);

// The text injected into each recipient.
std::string compose(std::string_view kind, const registry::LocalSession& sender, std::string_view text);

// "since" of GET /api/bus: digits with an optional leading "+"; anything
// else, or a value beyond 64 bits, is 0.
std::uint64_t parse_since(std::string_view s);

// POST /api/bus
runtime::task<http::Reply> post_bus(http::Request& req, Post p);
// GET /api/bus?since=
runtime::task<http::Reply> get_bus(http::Request& req);
// GET /api/bus/agents
runtime::task<http::Reply> get_bus_agents(http::Request& req);

}  // namespace corvantis::bus
