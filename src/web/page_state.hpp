#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The page's own state per workspace (open tabs, skin, drafts…), kept in
// ~/.corvantis/ui.json so that it survives restarts and follows the
// operator between browsers.
namespace corvantis::page_state {

// The file: each workspace's state by the workspace's id.
using Pages = std::map<std::string, nlohmann::json>;

// The body of PUT "/api/ui": a null value removes its key.
struct UiPut {
  std::string ws;
  std::map<std::string, nlohmann::json> values;
};
BOOST_DESCRIBE_STRUCT(UiPut, (), (ws, values))

// Reads a body as UiPut: an object with `ws` and `values`, or the two as a
// two-element array in that order. The error text on a wrong shape.
std::optional<std::string> read_body(const nlohmann::json& j, UiPut& out);

// The page-state file never grows past this many bytes.
inline constexpr std::size_t kMaxBytes = 1'048'576;

// ~/.corvantis/ui.json
std::filesystem::path ui_path();

// GET "/api/ui"
runtime::task<http::Reply> get_ui(http::Request& req);
// PUT "/api/ui"
runtime::task<http::Reply> put_ui(http::Request& req);

}  // namespace corvantis::page_state
