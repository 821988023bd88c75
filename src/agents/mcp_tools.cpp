#include "agents/mcp_tools.hpp"

namespace mcp {

nlohmann::json tools() { return nlohmann::json::array(); }

nlohmann::json call(const std::string&, const nlohmann::json& params) {
  std::string name;
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = n->get<std::string>();
  }
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "unknown tool " + name}}})},
          {"isError", true}};
}

}  // namespace mcp
