#include "agents/onto_tools.hpp"

#include <initializer_list>

namespace onto {
namespace {

using json = nlohmann::json;

json entity_type() {
  return {{"type", "string"}, {"description", "Entity type name (e.g. \"Person\", \"Key Result\") or its table name"}};
}
json record_id() {
  return {{"type", "string"}, {"description", "Record id (uuid)"}};
}
json column_values() {
  return {{"type", "object"}, {"description", "Column values; see ontology_schema for each entity's fields"}};
}

json tool(std::string_view name, std::string_view description, json properties,
          std::initializer_list<std::string_view> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    schema["required"] = json::array();
    for (auto r : required) schema["required"].push_back(r);
  }
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

json tools() {
  return json::array({
      tool("ontology_schema",
           "Describe the company ontology in Supabase: every entity type (strategy, OKRs, work, people, org units, "
           "products, external relationships, business model) with its definition, fields and allowed links. Pass "
           "entity for just one. Call this first.",
           {{"entity", entity_type()}}, {}),
      tool("ontology_list",
           "List records of one entity type, sorted by name. search matches inside the name; where filters by exact "
           "field values (null matches empty).",
           {{"entity", entity_type()},
            {"search", {{"type", "string"}}},
            {"where", column_values()},
            {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}}}},
           {"entity"}),
      tool("ontology_get",
           "Get one record with all its fields and its many-to-many links (each with link_id, direction, kind, and the "
           "other record's entity, id and name).",
           {{"entity", entity_type()}, {"id", record_id()}}, {"entity", "id"}),
      tool("ontology_create", "Create a record. fields.name is required. Returns the new record with its id.",
           {{"entity", entity_type()}, {"fields", column_values()}}, {"entity", "fields"}),
      tool("ontology_update", "Change some fields of a record. Pass null to clear a field.",
           {{"entity", entity_type()}, {"id", record_id()}, {"fields", column_values()}}, {"entity", "id", "fields"}),
      tool("ontology_delete", "Delete a record and its links. Fields in other records that pointed to it are cleared.",
           {{"entity", entity_type()}, {"id", record_id()}}, {"entity", "id"}),
      tool("ontology_link",
           "Add a many-to-many link, e.g. Person \"member of\" Team. Only the link kinds listed in ontology_schema are "
           "allowed, in their stated direction.",
           {{"from_entity", entity_type()},
            {"from_id", record_id()},
            {"kind", {{"type", "string"}}},
            {"to_entity", entity_type()},
            {"to_id", record_id()}},
           {"from_entity", "from_id", "kind", "to_entity", "to_id"}),
      tool("ontology_unlink", "Remove a link by the link_id that ontology_get shows.", {{"link_id", record_id()}},
           {"link_id"}),
  });
}

// Placeholder until the store client is wired in.
std::expected<json, std::string> call(std::string_view name, const json&) {
  return std::unexpected("unknown tool " + std::string(name));
}

}  // namespace onto
