#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The company ontology's model: entity types, their tables, extra columns and
// allowed links, read once from the schema's one source (ui/js/00-schema.json,
// embedded at build time), from which the build also writes the page's four
// constants, so the agents' tools and the page share one schema.
namespace corvantis::onto {

// One entity type.
struct Entity {
  std::string name;   // "Key Result"
  std::string table;  // "key_results"
  std::string group;  // "Goals & Objectives"
  std::string definition;
};

// The bytes of ui/js/00-schema.json (a source file the build generates).
std::string_view schema_source();

// The schema's member of that name (ONTO, ONTO_TABLE, ONTO_FIELDS,
// ONTO_LINKS). A missing member is a defect of the shipped schema and stops
// the process.
const nlohmann::json& constant(std::string_view name);
// The same with the members of objects kept in the source's order.
const nlohmann::ordered_json& constant_ordered(std::string_view name);

// Groups in byte order of their names, entities within a group likewise.
const std::vector<Entity>& entities();
const nlohmann::json& table_overrides();  // ONTO_TABLE
const nlohmann::json& field_map();        // ONTO_FIELDS
const nlohmann::json& links();            // ONTO_LINKS

// The table of an entity: the override of ONTO_TABLE, else the name lower-cased,
// runs of other characters turned into "_", then pluralised.
std::string table_of(std::string_view entity);

// The entity a tool argument names (entity name in any ASCII case, or the
// exact table name), or an error text.
std::expected<Entity, std::string> entity(const nlohmann::json& arg);

// (field, type) pairs beyond the base columns.
std::vector<std::pair<std::string, std::string>> fields(std::string_view table);

std::expected<void, std::string> check_column(const Entity& e, std::string_view column);

// The fields object of a create or update, or an error text.
std::expected<nlohmann::json, std::string> record_fields(const Entity& e, const nlohmann::json& value);

// A record id: 36 bytes of hexadecimal digits and "-".
std::expected<std::string, std::string> uuid(const nlohmann::json& value, std::string_view arg);

// The first row of a store answer.
std::expected<nlohmann::json, std::string> first(const nlohmann::json& rows);

// The answer of the ontology_schema tool.
std::expected<nlohmann::json, std::string> schema(const nlohmann::json& args);

// The MCP server's "instructions" text.
std::string instructions();

}  // namespace corvantis::onto
