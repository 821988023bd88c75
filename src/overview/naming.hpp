#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "sessions/titles.hpp"

// Session titles: the titles file, session id → title record. Automatic
// usernames and descriptions come from the Haiku model; the operator may set
// a title by hand.
namespace corvantis::naming {

// What the titling keeps between passes: each session's transcript length
// when it was last looked at, the sessions being titled now, unusable
// answers in a row, and the titling runs under way. The module's process
// state: src/app builds it and binds it once.
struct State {
  std::mutex m;
  std::map<std::string, std::uint64_t> seen_len;
  std::set<std::string> busy;
  std::map<std::string, int> unusable;  // unusable answers in a row
  std::atomic<int> in_flight{0};        // titling runs under way, at most three
};
void bind(State& state);

// ~/.corvantis/session-titles.json
inline std::filesystem::path titles_path() {
  return titles::path();
}

// The title shown for a session: the first non-empty text of the record's
// "rename", "human" and "label"; none without a record or such a text.
inline std::optional<std::string> title_of(const nlohmann::json& titles, std::string_view id) {
  if (!titles.is_object()) return std::nullopt;
  auto rec = titles.find(id);
  if (rec == titles.end() || !rec->is_object()) return std::nullopt;
  for (const char* key : {"rename", "human", "label"}) {
    auto v = rec->find(key);
    if (v != rec->end() && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return std::nullopt;
}

// Writes the whole map (compact) and queues it for the store; a failed
// write is dropped.
void titles_save(const nlohmann::json& titles);

// False without a name, or when another session's `human` is the name in
// any ASCII case.
bool name_free(const nlohmann::json& titles, std::string_view id, const std::optional<std::string>& name);

// (username, description) from the model's two-line answer.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_naming(std::string_view reply);

// The personality hint for a model and an effort ("" when there is none).
std::string flavor(std::string_view model, std::string_view effort);

// The user messages in the first 128 KiB of a transcript, trimmed and cut to
// 200 characters. Blocking.
std::vector<std::string> user_messages(const std::filesystem::path& transcript);

// Looks at one live session and starts its naming in the background when it
// is due. `titles` is the titles map as the caller read it. Blocking (a
// file-length query, at most one bounded transcript read); never fails.
void maybe_name_session(const nlohmann::json& titles, const std::string& id, std::string_view persona,
                        std::string_view model, std::string_view effort);

// Naming tasks that run now (at most a few at once).
int naming_in_flight();

struct Rename {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Rename, (), (name))

// POST /api/local/{id}/rename
runtime::task<http::Reply> post_local_rename(http::Request& req, Rename body);

}  // namespace corvantis::naming
