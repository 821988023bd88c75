#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// Premade agents (personas): the built-ins overlaid by the saved files.
namespace corvantis::presets {

struct Preset {
  std::string name;
  std::string role;
  std::string model;
  std::string effort;
  std::string persona;
  bool builtin = false;
  bool edited = false;

  static constexpr bool sorted_keys = true;
  static constexpr std::array field_rules{described::Field{"builtin", described::opt},
                                          described::Field{"edited", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Preset, (), (name, role, model, effort, persona, builtin, edited))

// The full list: built-ins overlaid by the persona files.
std::vector<Preset> all();

// The first preset whose name equals `name` exactly, or none.
std::optional<Preset> named(std::string_view name);

// ~/.corvantis/personas
std::filesystem::path dir();

// One preset from the text of a preset file (front matter with role, model
// and effort, then the persona), or none when the text is not one.
std::optional<Preset> parse(std::string_view name, std::string_view text, bool builtin, bool edited);

// Checks a preset and writes its file (mirrored to the store); an error text
// when it is refused or cannot be written.
std::optional<std::string> save(const Preset& p);

// Removes a preset file and queues the deletion of its store row; an error
// text when the name is bad or the file cannot be removed.
std::optional<std::string> reset(std::string_view name);

// The JSON object of one preset; keys in ascending order.
using described::to_json;

// GET "/api/presets"
runtime::task<http::Reply> get_presets(http::Request& req);
// PUT "/api/presets"
runtime::task<http::Reply> put_presets(http::Request& req, Preset p);
// POST "/api/presets/reset"
runtime::task<http::Reply> post_presets_reset(http::Request& req);

}  // namespace corvantis::presets
