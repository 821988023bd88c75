#include "web/page_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/sync.hpp"
#include "core/util.hpp"

namespace page_state {
namespace {

using Pages = std::map<std::string, nlohmann::json>;

// The page state's read, change and write, done under the file's lock: a
// damaged file is set aside (kept) and the state starts afresh; one that
// cannot be read at all is left alone, since the write would wipe every
// other workspace's state.
http::Reply apply(const UiPut& put) {
  const auto path = ui_path();
  std::lock_guard lock(files::guard(path));
  auto pages = files::read_cache<Pages>(path);
  if (!pages) return http::err500(pages.error());
  auto& entry = (*pages)[put.ws];
  if (!entry.is_object()) entry = nlohmann::json::object();
  for (const auto& [key, value] : put.values) {
    if (value.is_null())
      entry.erase(key);
    else
      entry[key] = value;
  }
  const auto text = util::dump(nlohmann::json(*pages));
  if (text.size() > kMaxBytes) return http::bad("page state is over 1 MB");
  if (auto w = store::write_atomic(path, text); !w) return http::err500(w.error());
  return http::ok();
}

}  // namespace

void read(json_read::Object& o, UiPut& u) {
  o.req("ws", u.ws);
  o.req("values", u.values);
}

std::optional<std::string> read_body(const nlohmann::json& j, UiPut& out) {
  if (!j.is_array()) return json_read::convert(j, out);
  if (j.size() != 2) return "invalid length " + std::to_string(j.size()) + ", expected struct UiPut with 2 elements";
  if (auto e = json_read::convert(j[0], out.ws)) return "[0]: " + *e;
  if (auto e = json_read::convert(j[1], out.values)) return "[1]: " + *e;
  return std::nullopt;
}

std::filesystem::path ui_path() {
  return util::data_dir() / "ui.json";
}

boost::asio::awaitable<http::Reply> ui_get(http::Request&) {
  co_return co_await runtime::blocking([]() -> http::Reply {
    auto state = settings::load_state();
    if (!state) return std::move(state.error());
    const auto path = ui_path();
    const auto file = files::read_json<nlohmann::json>(path);
    auto data = nlohmann::json::object();
    if (file.is_object())
      if (auto it = file.find(state->active); it != file.end()) data = *it;
    struct stat st {};
    const bool fresh = ::stat(path.c_str(), &st) != 0;
    return http::Reply::json(nlohmann::json{{"ws", state->active}, {"data", data}, {"fresh", fresh}});
  });
}

boost::asio::awaitable<http::Reply> ui_put(http::Request& req) {
  UiPut put;
  if (auto e = read_body(req.json, put))
    co_return http::Reply::text(422, "Failed to deserialize the JSON body into the target type: " + *e);
  // The job borrows `put` from this frame, which outlives it: g++ 12 copies a
  // lambda handed to a coroutine byte for byte, which breaks owned short
  // strings and maps.
  co_return co_await runtime::blocking([&put]() -> http::Reply {
    auto state = settings::load_state();
    if (!state) return std::move(state.error());
    const auto& ws = state->workspaces;
    if (std::none_of(ws.begin(), ws.end(), [&](const auto& w) { return w.id == put.ws; }))
      return http::bad("unknown workspace");
    return apply(put);
  });
}

}  // namespace page_state
