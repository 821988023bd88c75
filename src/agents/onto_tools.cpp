/*
 * Turns the agents' ontology tool calls into blocking requests on Supabase tables. call picks a
 * handler by name, the handler checks its arguments against the schema in onto_model, and store
 * sends the request. Problems travel back as error strings in std::expected, and a handler stops
 * at the first one. Links are rows of the relationships table, holding an id and a table name for
 * each end. Nothing is kept between calls, and a handler that needs several requests sends them
 * one by one, so their order decides what remains when a later one fails.
 */
#include "agents/onto_tools.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>

#include "agents/onto_model.hpp"
#include "core/supabase.hpp"
#include "core/util.hpp"

namespace corvantis::onto {
namespace {

using json = nlohmann::json;

using Result = std::expected<json, std::string>;

// Reads one argument without throwing: args that are not an object, a missing key and an explicit
// null all come out as JSON null. Handlers therefore can't tell an omitted argument from a null
// one.
json arg(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? json() : *it;
}

// Handlers pass each id argument through here before it goes into a filter string. The "or"
// filters below are built from commas and parentheses, so an id holding those would change what
// the filter means.
std::expected<std::string, std::string> record_id(const json& args, const char* key) {
  return uuid(arg(args, key), key);
}

Result store(std::string_view method, std::string_view table, const supabase::Pairs& query,
             const std::optional<json>& body = std::nullopt) {
  return supabase::rest_now(method, table, query, body);
}

Result by_id(const Entity& e, const std::string& id) {
  return store("GET", e.table, {{"id", "eq." + id}});
}

// Builds operator and value of a PostgREST filter. Null needs is.null, because eq compares as SQL
// does and never matches an empty column. Strings go in bare, since dumping them would add JSON
// quotes: "Open" gives eq.Open, 5 gives eq.5.
std::string filter_value(const json& v) {
  if (v.is_null()) return "is.null";
  if (v.is_string()) return "eq." + v.get<std::string>();
  return "eq." + util::dump(v);
}

Result list_records(const json& args) {
  auto e = entity(arg(args, "entity"));
  if (!e) return std::unexpected(e.error());
  auto l = arg(args, "limit");
  std::uint64_t limit = 50;
  // Anything but a non-negative integer keeps the default: -1, 2.5 and "20" all give 50, while
  // 9999 is cut to 500. The sign is tested first because -1 read as unsigned would be huge and end
  // up as 500.
  if (l.is_number_unsigned() || (l.is_number_integer() && l.get<std::int64_t>() >= 0))
    limit = std::min<std::uint64_t>(l.get<std::uint64_t>(), 500);
  supabase::Pairs query = {{"select", "*"}, {"order", "name"}, {"limit", std::to_string(limit)}};
  if (auto search = arg(args, "search"); search.is_string() && !search.get<std::string>().empty()) {
    auto text = search.get<std::string>();
    // These characters have a meaning in PostgREST filters, where * is the ilike wildcard, so they
    // become spaces: a search for "a*b" is sent as ilike.*a b*.
    for (auto& c : text)
      if (c == '(' || c == ')' || c == '*' || c == ',') c = ' ';
    query.emplace_back("name", "ilike.*" + text + "*");
  }
  if (auto where = arg(args, "where"); where.is_object()) {
    for (const auto& [key, value] : where.items()) {
      // The key becomes a query parameter of its own, beside select, order and limit, so it has to
      // pass as a column first. One bad key fails the whole call before a request is sent.
      if (auto ok = check_column(*e, key); !ok) return std::unexpected(ok.error());
      query.emplace_back(key, filter_value(value));
    }
  }
  return store("GET", e->table, query);
}

// Maps the table name stored in a link back to its entity. The pointer refers into the list that
// entities() returns by reference; null means no such table.
const Entity* entity_of_table(const json& type) {
  if (!type.is_string()) return nullptr;
  for (const auto& e : entities())
    if (e.table == type.get<std::string>()) return &e;
  return nullptr;
}

// The name of a linked record; null when the lookup fails or finds none.
json name_of(const Entity& e, const json& id) {
  auto rows = store("GET", e.table, {{"select", "name"}, {"id", "eq." + util::text_or_empty(id)}});
  if (!rows || !rows->is_array() || rows->empty()) return nullptr;
  auto name = arg(rows->front(), "name");
  return name.is_string() ? name : json();
}

// Describes a link as seen from the record (e, id). Id and table must both match the from side to
// count as "out", so a record linked to itself is listed as "out". If the other end's table is
// unknown, entity and name are null but the id is kept.
json link_entry(const json& row, const Entity& e, const std::string& id) {
  const bool out = arg(row, "from_id") == json(id) && arg(row, "from_type") == json(e.table);
  const json type = arg(row, out ? "to_type" : "from_type");
  const json other = arg(row, out ? "to_id" : "from_id");
  const Entity* other_entity = entity_of_table(type);
  return {{"link_id", arg(row, "id")},
          {"direction", out ? "out" : "in"},
          {"kind", arg(row, "kind")},
          {"entity", other_entity ? json(other_entity->name) : json()},
          {"id", other},
          {"name", other_entity ? name_of(*other_entity, other) : json()}};
}

Result get_record(const json& args) {
  auto e = entity(arg(args, "entity"));
  if (!e) return std::unexpected(e.error());
  auto id = record_id(args, "id");
  if (!id) return std::unexpected(id.error());
  auto rows = by_id(*e, *id);
  if (!rows) return rows;
  auto record = first(*rows);
  if (!record) return record;
  auto links = store(
      "GET", "relationships",
      {{"or", fmt::format("(and(from_type.eq.{0},from_id.eq.{1}),and(to_type.eq.{0},to_id.eq.{1}))", e->table, *id)}});
  if (!links) return links;
  // Each link to a known entity costs one more request for its name: a record with 10 such links
  // takes 12 requests in all.
  json entries = json::array();
  if (links->is_array())
    for (const auto& row : *links) entries.push_back(link_entry(row, *e, *id));
  return json{{"record", *record}, {"links", std::move(entries)}};
}

Result create_record(const json& args) {
  auto e = entity(arg(args, "entity"));
  if (!e) return std::unexpected(e.error());
  auto fields = record_fields(*e, arg(args, "fields"));
  if (!fields) return fields;
  auto name = arg(*fields, "name");
  if (!name.is_string() || util::blank(name.get<std::string>())) return std::unexpected("fields.name is required");
  auto rows = store("POST", e->table, {}, *fields);
  if (!rows) return rows;
  return first(*rows);
}

Result update_record(const json& args) {
  auto e = entity(arg(args, "entity"));
  if (!e) return std::unexpected(e.error());
  auto id = record_id(args, "id");
  if (!id) return std::unexpected(id.error());
  auto fields = record_fields(*e, arg(args, "fields"));
  if (!fields) return fields;
  // Nothing to change: the store would answer an empty list, which reads as
  // a missing record. Answer the record as it stands.
  auto rows = fields->empty() ? by_id(*e, *id) : store("PATCH", e->table, {{"id", "eq." + *id}}, *fields);
  if (!rows) return rows;
  return first(*rows);
}

Result delete_record(const json& args) {
  auto e = entity(arg(args, "entity"));
  if (!e) return std::unexpected(e.error());
  auto id = record_id(args, "id");
  if (!id) return std::unexpected(id.error());
  // The record goes before its links, so a delete that fails or finds no row leaves the links in
  // place. The link filter then matches the id alone, on either end.
  auto rows = store("DELETE", e->table, {{"id", "eq." + *id}});
  if (!rows) return rows;
  auto deleted = first(*rows);
  if (!deleted) return deleted;
  auto links = store("DELETE", "relationships", {{"or", fmt::format("(from_id.eq.{0},to_id.eq.{0})", *id)}});
  if (!links)
    return std::unexpected(fmt::format("{} {} was deleted, but its links were not: {}", e->name, *id, links.error()));
  return deleted;
}

// A rule is a [from, kind, to] triple, compared exactly and in that direction. The names come from
// the resolved entities, so it doesn't matter whether the caller gave a table name or another
// letter case.
bool allowed(const Entity& from, const std::string& kind, const Entity& to) {
  for (const auto& rule : links())
    if (rule.is_array() && rule.size() == 3 && rule[0] == json(from.name) && rule[1] == json(kind) &&
        rule[2] == json(to.name))
      return true;
  return false;
}

// A link to a record that is not there would dangle; refuse it.
std::expected<void, std::string> exists(const Entity& e, const std::string& id) {
  auto rows = store("GET", e.table, {{"select", "id"}, {"id", "eq." + id}});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->is_array() || rows->empty()) return std::unexpected(fmt::format("no such record: {} {}", e.name, id));
  return {};
}

Result link_records(const json& args) {
  auto from = entity(arg(args, "from_entity"));
  if (!from) return std::unexpected(from.error());
  auto to = entity(arg(args, "to_entity"));
  if (!to) return std::unexpected(to.error());
  auto kind = arg(args, "kind");
  if (!kind.is_string()) return std::unexpected("kind is required");
  auto from_id = record_id(args, "from_id");
  if (!from_id) return std::unexpected(from_id.error());
  auto to_id = record_id(args, "to_id");
  if (!to_id) return std::unexpected(to_id.error());
  const auto k = kind.get<std::string>();
  // This check needs no request, so it comes before the two lookups; the insert runs only once all
  // three have passed.
  if (!allowed(*from, k, *to))
    return std::unexpected(
        fmt::format("{} can't be linked \"{}\" to {}; see ontology_schema for allowed links", from->name, k, to->name));
  if (auto ok = exists(*from, *from_id); !ok) return std::unexpected(ok.error());
  if (auto ok = exists(*to, *to_id); !ok) return std::unexpected(ok.error());
  // The type columns hold table names, not entity names: get_record filters on them and
  // entity_of_table maps them back.
  auto rows = store(
      "POST", "relationships", {},
      json{{"from_id", *from_id}, {"from_type", from->table}, {"kind", k}, {"to_id", *to_id}, {"to_type", to->table}});
  if (!rows) return rows;
  return first(*rows);
}

// Takes the id of the relationships row, which get_record reports as link_id, not the id of either
// linked record.
Result unlink_record(const json& args) {
  auto id = record_id(args, "link_id");
  if (!id) return std::unexpected(id.error());
  auto rows = store("DELETE", "relationships", {{"id", "eq." + *id}});
  if (!rows) return rows;
  return first(*rows);
}

json entity_type() {
  return {{"type", "string"}, {"description", "Entity type name (e.g. \"Person\", \"Key Result\") or its table name"}};
}
json id_property() {
  return {{"type", "string"}, {"description", "Record id (uuid)"}};
}
json column_values() {
  return {{"type", "object"}, {"description", "Column values; see ontology_schema for each entity's fields"}};
}

// Nested braces become a JSON object when every inner list is a pair starting with a string, which
// is how the properties below are written. An empty required list is left out of the schema.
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

// The names must match the comparisons in call, or a listed tool is answered as unknown. The
// maximum of 500 for limit repeats the cap in list_records, so change both together.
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
           {{"entity", entity_type()}, {"id", id_property()}}, {"entity", "id"}),
      tool("ontology_create", "Create a record. fields.name is required. Returns the new record with its id.",
           {{"entity", entity_type()}, {"fields", column_values()}}, {"entity", "fields"}),
      tool("ontology_update", "Change some fields of a record. Pass null to clear a field.",
           {{"entity", entity_type()}, {"id", id_property()}, {"fields", column_values()}}, {"entity", "id", "fields"}),
      tool("ontology_delete", "Delete a record and its links. Fields in other records that pointed to it are cleared.",
           {{"entity", entity_type()}, {"id", id_property()}}, {"entity", "id"}),
      tool("ontology_link",
           "Add a many-to-many link, e.g. Person \"member of\" Team. Only the link kinds listed in ontology_schema are "
           "allowed, in their stated direction.",
           {{"from_entity", entity_type()},
            {"from_id", id_property()},
            {"kind", {{"type", "string"}}},
            {"to_entity", entity_type()},
            {"to_id", id_property()}},
           {"from_entity", "from_id", "kind", "to_entity", "to_id"}),
      tool("ontology_unlink", "Remove a link by the link_id that ontology_get shows.", {{"link_id", id_property()}},
           {"link_id"}),
  });
}

std::expected<json, std::string> call(std::string_view name, const json& args) {
  if (name == "ontology_schema") return schema(args);
  if (name == "ontology_list") return list_records(args);
  if (name == "ontology_get") return get_record(args);
  if (name == "ontology_create") return create_record(args);
  if (name == "ontology_update") return update_record(args);
  if (name == "ontology_delete") return delete_record(args);
  if (name == "ontology_link") return link_records(args);
  if (name == "ontology_unlink") return unlink_record(args);
  return std::unexpected("unknown tool " + std::string(name));
}

}  // namespace corvantis::onto
