#include "agents/setup_sql.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/onto_model.hpp"

namespace corvantis::setup_sql {
namespace {

struct Column {
  std::string name;
  std::string type;  // the schema's type: text, numeric, date, bool, ref:…, enum:…
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // beyond the shared ones
};

// The columns that the first section already creates inline; the rest come
// from the second section's add-column statements.
const std::map<std::string, std::set<std::string>>& inline_columns() {
  static const std::map<std::string, std::set<std::string>> v{
      {"company_okrs", {"period"}},
      {"department_okrs", {"period", "department_id"}},
      {"product_okrs", {"period", "product_id"}},
      {"personal_okrs", {"period", "person_id"}},
      {"objectives", {"goal_id"}},
      {"key_results", {"objective_id", "target", "current"}},
      {"metrics", {"kind", "unit"}},
      {"win_conditions", {"objective_id"}},
      {"programs", {"start_date", "end_date"}},
      {"initiatives", {"work_mission_id"}},
      {"projects", {"initiative_id", "start_date", "end_date"}},
      {"milestones", {"project_id", "due_date"}},
      {"tasks", {"project_id", "assignee_id", "due_date"}},
      {"subtasks", {"task_id", "assignee_id"}},
      {"people", {"email", "position_id", "level_id", "team_id"}},
      {"positions", {"department_id", "filled"}},
      {"allocations", {"person_id", "percent"}},
      {"departments", {"company_id"}},
      {"teams", {"department_id"}},
      {"applications", {"product_id"}},
      {"services", {"product_id"}},
      {"features", {"user_story_id", "product_id"}},
      {"requirements", {"feature_id"}},
      {"clients", {"segment_id"}},
      {"revenue_streams", {"segment_id"}},
  };
  return v;
}

// Entity tables in the order the schema lists the entities.
std::vector<Table> schema_tables() {
  const auto& onto = onto::constant_ordered("ONTO");
  const auto& fields = onto::constant_ordered("ONTO_FIELDS");
  std::vector<Table> out;
  for (const auto& [group, members] : onto.items())
    for (const auto& [entity, definition] : members.items()) {
      Table t{onto::table_of(entity), {}};
      if (auto f = fields.find(t.name); f != fields.end())
        for (const auto& pair : *f) t.columns.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
      out.push_back(std::move(t));
    }
  return out;
}

bool is_link(const Column& c) {
  return c.type.starts_with("ref:");
}
std::string linked(const Column& c) {
  return c.type.substr(4);
}

std::string sql_type(const Column& c) {
  if (is_link(c)) return "uuid";
  if (c.type == "numeric" || c.type == "date") return c.type;
  if (c.type == "bool") return "boolean";
  return "text";
}

// The column's type with the check of an enumerated one.
std::string definition(const Column& c) {
  auto out = c.name + " " + sql_type(c);
  if (c.type.starts_with("enum:")) {
    std::string values;
    std::string_view rest = std::string_view(c.type).substr(5);
    while (!rest.empty()) {
      auto bar = rest.find('|');
      values += (values.empty() ? "'" : ", '") + std::string(rest.substr(0, bar)) + "'";
      rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    }
    out += fmt::format(" check ({} in ({}))", c.name, values);
  }
  return out;
}

constexpr std::string_view kTouch = R"(function public.touch_updated_at()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
  new.updated_at = now();
  return new;
end;
$$;

)";

std::string entity_table(std::string_view create, const Table& t, const std::vector<Column>& own) {
  std::string out = fmt::format("{} public.{} (\n", create, t.name);
  out += "  id uuid primary key default gen_random_uuid(),\n";
  out += "  name text not null,\n";
  out += "  description text,\n";
  out += "  status text,\n";
  for (const auto& c : own) out += "  " + definition(c) + ",\n";
  out += "  created_by uuid default auth.uid(),\n";
  out += "  created_at timestamptz not null default now(),\n";
  out += "  updated_at timestamptz not null default now()\n";
  out += ");\n\n";
  return out;
}

std::string relationships(std::string_view create) {
  return fmt::format(R"({} public.relationships (
  id uuid primary key default gen_random_uuid(),
  from_type text not null,
  from_id uuid not null,
  to_type text not null,
  to_id uuid not null,
  kind text not null default 'related',
  created_by uuid default auth.uid(),
  created_at timestamptz not null default now()
);

)",
                     create);
}

std::string foreign_key(const Table& t, const Column& c) {
  return fmt::format(
      "alter table public.{0} add constraint {0}_{1}_fkey foreign key ({1}) references public.{2} (id) on delete "
      "set null;\n",
      t.name, c.name, linked(c));
}

std::string access(const std::string& table, bool rerun, bool entity) {
  std::string out = fmt::format("alter table public.{} enable row level security;\n", table);
  if (rerun) out += fmt::format("drop policy if exists \"authenticated full access\" on public.{};\n", table);
  out += fmt::format(
      "create policy \"authenticated full access\" on public.{} for all to authenticated using (true) with check "
      "(true);\n",
      table);
  if (entity)
    out += fmt::format(
        "create {}trigger touch before update on public.{} for each row execute function "
        "public.touch_updated_at();\n",
        rerun ? "or replace " : "", table);
  return out + "\n";
}

std::string section_one(const std::vector<Table>& tables) {
  std::string out =
      "-- Company ontology: one table per entity type with the shared columns, plus one universal relationships "
      "table.\n"
      "-- Generated from the ontology schema in the dashboard's page script; do not edit by hand.\n\n";
  out += "create ";
  out += kTouch;
  std::vector<std::pair<const Table*, Column>> links;
  for (const auto& t : tables) {
    std::vector<Column> own;
    auto in = inline_columns().find(t.name);
    for (const auto& c : t.columns)
      if (in != inline_columns().end() && in->second.contains(c.name)) {
        own.push_back(c);
        if (is_link(c)) links.emplace_back(&t, c);
      }
    out += entity_table("create table", t, own);
  }
  out += relationships("create table");
  out += "create index relationships_from_type_from_id_idx on public.relationships (from_type, from_id);\n";
  out += "create index relationships_to_type_to_id_idx on public.relationships (to_type, to_id);\n\n";
  for (const auto& [t, c] : links) out += foreign_key(*t, c);
  out += "\n";
  for (const auto& t : tables) out += access(t.name, false, true);
  out += access("relationships", false, false);
  for (const auto& [t, c] : links)
    out += fmt::format("create index {0}_{1}_idx on public.{0} ({1});\n", t->name, c.name);
  return out + "\n";
}

std::string make_section_two(const std::vector<Table>& tables) {
  std::string out = "-- Generated from the dashboard's page script; every statement below is safe to re-run.\n\n";
  out += "create or replace ";
  out += kTouch;
  for (const auto& t : tables) out += entity_table("create table if not exists", t, {});
  out += relationships("create table if not exists");
  out +=
      "create index if not exists relationships_from_type_from_id_idx on public.relationships (from_type, from_id);\n"
      "create index if not exists relationships_to_type_to_id_idx on public.relationships (to_type, to_id);\n"
      "create unique index if not exists relationships_unique_link on public.relationships (from_type, from_id, "
      "kind, to_type, to_id);\n\n";
  for (const auto& t : tables)
    for (const auto& c : t.columns)
      out += fmt::format("alter table public.{} add column if not exists {};\n", t.name, definition(c));
  out += "\n";
  for (const auto& t : tables)
    for (const auto& c : t.columns) {
      if (!is_link(c)) continue;
      out += "do $$ begin\n  " + foreign_key(t, c) + "exception when duplicate_object then null;\nend $$;\n";
      out += fmt::format("create index if not exists {0}_{1}_idx on public.{0} ({1});\n\n", t.name, c.name);
    }
  for (const auto& t : tables) out += access(t.name, true, true);
  out += access("relationships", true, false);
  out +=
      "-- The store holds the system's own state (settings, per-workspace page state, to-dos, message logs, "
      "personas).\n"
      "-- Only the local server writes it, with the secret key: row-level security is on with no policies, so the\n"
      "-- publishable key used in the page cannot read it, and secrets stay on the machine.\n"
      "create table if not exists public.corvantis_store (\n"
      "  key text primary key,\n"
      "  value jsonb not null,\n"
      "  updated_ms bigint not null\n"
      ");\n"
      "alter table public.corvantis_store enable row level security;\n";
  return out;
}

struct Text {
  std::string all;
  std::size_t second = 0;
};

const Text& built() {
  static const Text v = [] {
    const auto tables = schema_tables();
    Text t;
    t.all = section_one(tables);
    t.second = t.all.size();
    t.all += make_section_two(tables);
    return t;
  }();
  return v;
}

}  // namespace

std::string_view text() {
  return built().all;
}

std::string_view section_two() {
  return std::string_view(built().all).substr(built().second);
}

}  // namespace corvantis::setup_sql
