/*
 * Answers questions about the company model from one embedded JSON schema: which entities exist,
 * which table and fields each has, and how they link. The source is parsed on first use and kept
 * for the life of the process, and the entity list, links and instruction text derived from it are
 * cached the same way. A malformed schema ends the process through defect(), whereas bad input
 * from an agent comes back as an error text. Requests usually pass through entity() first, whose
 * result then feeds the field checks and descriptions.
 */
#include "agents/onto_model.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "core/util.hpp"

namespace corvantis::onto {
namespace {

// Columns every entity has besides those in ONTO_FIELDS. check_column() accepts all of them, but
// record_fields() refuses the four that are set automatically, which leaves name, description and
// status for writing.
constexpr std::string_view kBase[] = {"id", "name", "description", "status", "created_by", "created_at", "updated_at"};

// For faults in the schema itself, which no caller could handle. It never returns, so code after a
// failed check can rely on the shape that was checked.
[[noreturn]] void defect(const std::string& text) {
  logs::line(text);
  std::abort();
}

// The schema's source, parsed once per kind of JSON object.
template <class Json>
const Json& source() {
  // Each JSON type gets its own parsed copy: nlohmann::json sorts the keys, ordered_json keeps
  // them as written in the source. Parsing runs without exceptions, so a syntax error shows up as
  // a discarded value.
  static const Json v = [] {
    auto out = Json::parse(schema_source(), nullptr, false);
    if (out.is_discarded() || !out.is_object()) defect("ui/js/00-schema.json isn't a JSON object");
    return out;
  }();
  return v;
}

// Gives a reference into the static copy held by source(), so it stays valid and costs no copying.
// A missing name is a defect, never an empty value.
template <class Json>
const Json& member(std::string_view name) {
  const auto& all = source<Json>();
  const auto it = all.find(std::string(name));
  if (it == all.end()) defect(fmt::format("{} missing from ui/js/00-schema.json", name));
  return *it;
}

const char* kPreamble =
    "Corvantis ontology: Halvo's company model (Quenmarle) lives in Supabase and is reachable from any folder "
    "with the ontology_* tools. Before answering or acting on anything about the company's strategy, OKRs, "
    "projects, people, teams, products, clients or business model, look it up there (ontology_list / "
    "ontology_get), and record new facts the user tells you (ontology_create / ontology_update / "
    "ontology_link). Call ontology_schema once for fields and allowed links. Entity types by group:\n";

// Folds only A to Z, whatever the locale; other bytes must match exactly. The lambda takes
// unsigned char so that bytes above 127 don't turn negative.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Looks at both ends of every link, so each entity shows its outgoing links with "to" and its
// incoming ones with "from". A link from an entity to itself is listed twice, once each way.
// Indexing t[0] to t[2] relies on the check in links().
nlohmann::json detail_of(const Entity& e) {
  nlohmann::json f = nlohmann::json::array();
  for (const auto& [name, type] : fields(e.table)) f.push_back({{"name", name}, {"type", type}});
  nlohmann::json l = nlohmann::json::array();
  for (const auto& t : links()) {
    if (t[0] == e.name) l.push_back({{"kind", t[1]}, {"to", t[2]}});
    if (t[2] == e.name) l.push_back({{"kind", t[1]}, {"from", t[0]}});
  }
  return {{"entity", e.name},           {"table", e.table}, {"group", e.group},
          {"definition", e.definition}, {"fields", f},      {"links", l}};
}

}  // namespace

const nlohmann::json& constant(std::string_view name) {
  return member<nlohmann::json>(name);
}
const nlohmann::ordered_json& constant_ordered(std::string_view name) {
  return member<nlohmann::ordered_json>(name);
}

const nlohmann::json& table_overrides() {
  return constant("ONTO_TABLE");
}

const nlohmann::json& field_map() {
  return constant("ONTO_FIELDS");
}

// Checks every link once, on first use, so readers may take three texts for granted: source
// entity, kind, target entity.
const nlohmann::json& links() {
  static const auto v = [] {
    auto l = constant("ONTO_LINKS");
    if (!l.is_array()) defect("ONTO_LINKS in ui/js/00-schema.json isn't an array");
    for (const auto& t : l)
      if (!t.is_array() || t.size() != 3 || !t[0].is_string() || !t[1].is_string() || !t[2].is_string())
        defect("ONTO_LINKS in ui/js/00-schema.json holds a link that isn't three texts");
    return l;
  }();
  return v;
}

// Flattens the groups into one list. The members of a group end up next to each other, which
// instructions() relies on, and both groups and names come in sorted key order because
// nlohmann::json sorts. A definition that isn't text doesn't stop the load.
const std::vector<Entity>& entities() {
  static const auto v = [] {
    const auto onto = constant("ONTO");
    if (!onto.is_object()) defect("ONTO in ui/js/00-schema.json isn't an object");
    std::vector<Entity> out;
    for (const auto& [group, members] : onto.items()) {
      if (!members.is_object()) defect(fmt::format("ONTO group {} in ui/js/00-schema.json isn't an object", group));
      for (const auto& [name, def] : members.items())
        out.push_back({name, table_of(name), group, util::text_or_empty(def)});
    }
    return out;
  }();
  return v;
}

// An override in ONTO_TABLE wins; otherwise the name is lowercased, each run of other characters
// becomes one underscore, and a plural ending is added. "Key Result" gives "key_results".
std::string table_of(std::string_view entity) {
  const auto& over = table_overrides();
  if (over.is_object()) {
    auto it = over.find(std::string(entity));
    if (it != over.end() && it->is_string()) return it->get<std::string>();
  }
  std::string out;
  for (unsigned char c : entity) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (!out.ends_with('_')) {
      out += '_';
    }
  }
  // A final y after a consonant becomes "ies": "company" gives "companies", while "day" gives
  // "days". The size test keeps the look at the letter before it within bounds.
  if (out.size() >= 2 && out.back() == 'y' &&
      std::string_view("aeiou").find(out[out.size() - 2]) == std::string_view::npos) {
    out.pop_back();
    out += "ies";
  } else {
    out += 's';
  }
  return out;
}

// An entity name matches in any case, a table name only exactly: "project" finds an entity called
// Project, but "PROJECTS" doesn't match the table "projects". The result is a copy of the cached
// entry.
std::expected<Entity, std::string> entity(const nlohmann::json& arg) {
  if (!arg.is_string()) return std::unexpected("entity is required");
  const auto& text = arg.get_ref<const std::string&>();
  for (const auto& e : entities())
    if (ascii_iequal(text, e.name) || text == e.table) return e;
  return std::unexpected(fmt::format("unknown entity {}; call ontology_schema for the list", text));
}

// A table without a field list gives an empty result, not an error, so such an entity has only the
// columns of kBase.
std::vector<std::pair<std::string, std::string>> fields(std::string_view table) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto& map = field_map();
  if (!map.is_object()) return out;
  auto it = map.find(std::string(table));
  if (it == map.end() || !it->is_array()) return out;
  for (const auto& pair : *it) {
    // A missing or non-text half of a pair reads as an empty text; the entry is kept either way.
    auto text = [&](std::size_t i) {
      return pair.is_array() && pair.size() > i && pair[i].is_string() ? pair[i].get<std::string>() : std::string{};
    };
    out.emplace_back(text(0), text(1));
  }
  return out;
}

std::expected<void, std::string> check_column(const Entity& e, std::string_view column) {
  for (auto b : kBase)
    if (b == column) return {};
  for (const auto& [name, type] : fields(e.table))
    if (name == column) return {};
  return std::unexpected(fmt::format("{} has no field {}", e.name, column));
}

// All or nothing: the first key that is refused rejects the whole record, and otherwise the value
// comes back unchanged. The automatic columns are tested first because check_column() would let
// them through.
std::expected<nlohmann::json, std::string> record_fields(const Entity& e, const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("fields must be an object");
  for (const auto& [key, v] : value.items()) {
    if (key == "created_by" || key == "created_at" || key == "updated_at" || key == "id")
      return std::unexpected(fmt::format("{} is set automatically", key));
    if (auto ok = check_column(e, key); !ok) return std::unexpected(ok.error());
  }
  return value;
}

// Accepts 36 characters, each a hex digit or a hyphen. arg is used only to name the argument in
// the error.
std::expected<std::string, std::string> uuid(const nlohmann::json& value, std::string_view arg) {
  auto fail = [&] { return std::unexpected(fmt::format("{} must be a record id (uuid)", arg)); };
  if (!value.is_string()) return fail();
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 36) return fail();
  for (unsigned char c : s)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return fail();
  // The store writes ids in lower case; an id an agent wrote in upper case
  // must still find its row and its links.
  std::string id = s;
  for (auto& c : id)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

// Takes the single record out of a list of rows; an empty list and a value that is no list give
// the same error.
std::expected<nlohmann::json, std::string> first(const nlohmann::json& rows) {
  if (!rows.is_array() || rows.empty()) return std::unexpected("no such record");
  return rows.front();
}

// A null "entity" counts as missing and gives the full list. Any other value goes to entity(), so
// a number is answered with "entity is required".
std::expected<nlohmann::json, std::string> schema(const nlohmann::json& args) {
  const nlohmann::json* arg = nullptr;
  if (args.is_object()) {
    auto it = args.find("entity");
    if (it != args.end() && !it->is_null()) arg = &*it;
  }
  if (!arg) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& e : entities()) all.push_back(detail_of(e));
    return nlohmann::json{{"note",
                           "Every entity also has id, name (required), description, status, created_at, updated_at. "
                           "ref:<table> fields hold the id of a record in that table. Links are many-to-many and "
                           "go through ontology_link."},
                          {"entities", all}};
  }
  auto e = entity(*arg);
  if (!e) return std::unexpected(e.error());
  return detail_of(*e);
}

std::string instructions() {
  static const std::string v = [] {
    std::string out = kPreamble;
    const auto& all = entities();
    for (std::size_t i = 0; i < all.size();) {
      // The outer loop doesn't advance i itself; the inner one does, and it runs at least once
      // because the entry matches its own group. Each group thus becomes one line, such as "-
      // People: Person, Team".
      const auto& group = all[i].group;
      std::string names;
      for (; i < all.size() && all[i].group == group; ++i) names += (names.empty() ? "" : ", ") + all[i].name;
      out += fmt::format("- {}: {}\n", group, names);
    }
    return out;
  }();
  return v;
}

}  // namespace corvantis::onto
