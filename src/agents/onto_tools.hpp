#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The eight ontology tools. They talk to the Supabase project directly from
// the MCP process, one blocking request after another.
namespace corvantis::onto {

// The eight tool descriptors, ontology_schema first.
nlohmann::json tools();

// Runs one tool whose name begins "ontology_": its answer, or the error
// text the agent sees.
std::expected<nlohmann::json, std::string> call(std::string_view name, const nlohmann::json& args);

}  // namespace corvantis::onto
