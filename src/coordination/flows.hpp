#pragma once
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/presets.hpp"
#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The operator's multi-step workflows, kept whole in ~/.corvantis/flows.json,
// and the system prompt of the session that orchestrates one.
namespace corvantis::flows {

struct Node {
  std::string id;
  std::optional<std::string> agent;
  std::optional<std::string> preset;
  std::string note;
  double x = 0;
  double y = 0;

  static constexpr std::array field_rules{
      described::Field{"agent", described::opt}, described::Field{"preset", described::opt},
      described::Field{"note", described::opt},  described::Field{"x", described::opt},
      described::Field{"y", described::opt},
  };
};
BOOST_DESCRIBE_STRUCT(Node, (), (id, agent, preset, note, x, y))

// [from, to] or [from, to, from_side, to_side]
using Edge = std::vector<std::string>;

struct Flow {
  std::string id;
  std::string name;
  std::vector<Node> nodes;
  std::vector<Edge> edges;

  static constexpr std::array field_rules{described::Field{"nodes", described::opt},
                                          described::Field{"edges", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Flow, (), (id, name, nodes, edges))

// The stored form: keys in declared order, absent agent or preset as null.
using described::to_json;

std::filesystem::path path();

// The stored flows; none when the file is missing or cannot be read. A
// damaged file is moved aside first. Blocking.
std::vector<Flow> stored();

// 1 to 40 characters, each an ASCII letter, digit, "-" or "_".
bool validate(std::string_view id);

// The first refusal of a list about to be stored, or none.
std::optional<std::string> check(const std::vector<Flow>& list);

// The first stored flow with that id, or the invalid error "unknown flow".
err::Result<Flow> named(std::string_view id);

// The orchestrator's system prompt for a flow run by the session `session`
// in the first of `dirs`.
std::string persona(const Flow& flow, std::string_view session, const std::vector<std::string>& dirs);
// The same with the presets given (their roles name the steps).
std::string render(const Flow& flow, std::string_view session, std::string_view dir,
                   const std::vector<presets::Preset>& known);

// GET and PUT "/api/flows"
runtime::task<http::Reply> get_flows(http::Request& req);
runtime::task<http::Reply> put_flows(http::Request& req, std::vector<Flow> list);

}  // namespace corvantis::flows
