#include "agents/setup_sql.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

#include "agents/onto_model.hpp"
#include "support/postgrest.hpp"

using namespace corvantis;

namespace {

using testing_support::Postgres;

// What a Supabase project has before the text runs.
constexpr const char* kPrelude =
    "create schema if not exists auth;\n"
    "create or replace function auth.uid() returns uuid language sql stable as $$ select "
    "nullif(current_setting('request.jwt.claim.sub', true), '')::uuid $$;\n"
    "create role authenticated;\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string sql_type(const std::string& t) {
  if (t.starts_with("ref:")) return "uuid";
  if (t == "numeric" || t == "date") return t;
  if (t == "bool") return "boolean";
  return "text";
}

// (table, column, type) of every column the schema gives each entity table.
std::set<std::tuple<std::string, std::string, std::string>> expected_columns() {
  std::set<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : onto::entities()) {
    for (auto [c, t] :
         std::initializer_list<std::pair<const char*, const char*>>{{"id", "uuid"},
                                                                    {"name", "text"},
                                                                    {"description", "text"},
                                                                    {"status", "text"},
                                                                    {"created_by", "uuid"},
                                                                    {"created_at", "timestamp with time zone"},
                                                                    {"updated_at", "timestamp with time zone"}})
      out.emplace(e.table, c, t);
    for (const auto& [field, type] : onto::fields(e.table)) out.emplace(e.table, field, sql_type(type));
  }
  return out;
}

TEST(SetupSql, TheSameTextEveryTime) {
  const auto a = setup_sql::text();
  EXPECT_EQ(a, setup_sql::text());
  EXPECT_TRUE(a.ends_with("\n"));
  EXPECT_TRUE(a.ends_with(setup_sql::section_two()));
  EXPECT_LT(setup_sql::section_two().size(), a.size());
}

TEST(SetupSql, BuildsTheOntologyAndTheStoreOnPostgres) {
  Postgres db;
  db.sql(kPrelude);
  auto whole = db.psql(std::string(setup_sql::text()));
  ASSERT_EQ(whole.status, 0) << whole.err;

  // Tables and columns match the page's schema.
  std::set<std::tuple<std::string, std::string, std::string>> have;
  for (const auto& l : lines(db.sql(
           "select table_name, column_name, data_type from information_schema.columns where table_schema = 'public' "
           "and table_name not in ('relationships', 'corvantis_store')"))) {
    auto a = l.find('|'), b = l.rfind('|');
    have.emplace(l.substr(0, a), l.substr(a + 1, b - a - 1), l.substr(b + 1));
  }
  EXPECT_EQ(have, expected_columns());
  EXPECT_EQ(db.sql("select count(*) from information_schema.tables where table_schema = 'public'"), "55\n");
  EXPECT_EQ(db.sql("select string_agg(column_name || ' ' || data_type, ',' order by ordinal_position) from "
                   "information_schema.columns where table_name = 'corvantis_store'"),
            "key text,value jsonb,updated_ms bigint\n");
  EXPECT_EQ(db.sql("select string_agg(column_name, ',' order by ordinal_position) from information_schema.columns "
                   "where table_name = 'relationships'"),
            "id,from_type,from_id,to_type,to_id,kind,created_by,created_at\n");

  // Every link column has its foreign key (on delete set null) and its index.
  std::set<std::string> want_links, have_links;
  for (const auto& e : onto::entities())
    for (const auto& [field, type] : onto::fields(e.table))
      if (type.starts_with("ref:")) want_links.insert(e.table + "." + field + "->" + type.substr(4));
  EXPECT_EQ(want_links.size(), 62u);
  for (const auto& l : lines(db.sql(
           "select c.conrelid::regclass::text || '.' || a.attname || '->' || c.confrelid::regclass::text || ' ' || "
           "c.conname || ' ' || c.confdeltype::text from pg_constraint c join pg_attribute a on a.attrelid = "
           "c.conrelid and "
           "a.attnum = c.conkey[1] where c.contype = 'f'"))) {
    auto first = l.substr(0, l.find(' '));
    have_links.insert(first);
    auto dot = first.find('.'), arrow = first.find("->");
    EXPECT_EQ(l.substr(l.find(' ') + 1),
              first.substr(0, dot) + "_" + first.substr(dot + 1, arrow - dot - 1) + "_fkey n");
  }
  EXPECT_EQ(have_links, want_links);
  EXPECT_EQ(db.sql("select count(*) from pg_indexes where schemaname = 'public' and indexname like '%\\_id\\_idx' "
                   "and tablename <> 'relationships'"),
            "62\n");
  EXPECT_EQ(db.sql("select indexdef like 'CREATE UNIQUE INDEX%' from pg_indexes where indexname = "
                   "'relationships_unique_link'"),
            "t\n");

  // Row-level security everywhere; one policy per table but the store; a touch trigger per entity table.
  EXPECT_EQ(db.sql("select count(*) from pg_class c join pg_namespace n on n.oid = c.relnamespace where "
                   "n.nspname = 'public' and c.relkind = 'r' and not c.relrowsecurity"),
            "0\n");
  EXPECT_EQ(db.sql("select count(*), count(distinct tablename) from pg_policies where policyname = 'authenticated "
                   "full access'"),
            "54|54\n");
  EXPECT_EQ(db.sql("select count(*) from pg_policies where tablename = 'corvantis_store'"), "0\n");
  EXPECT_EQ(db.sql("select count(*) from pg_trigger where tgname = 'touch'"), "53\n");

  // The database fills the shared columns, renews updated_at and holds enumerated columns to their values.
  EXPECT_EQ(db.sql("insert into public.projects (name) values ('p') returning length(id::text), created_at = "
                   "updated_at"),
            "36|t\n");
  auto bad_enum = db.psql("insert into public.projects (name, priority) values ('p', 'someday')");
  EXPECT_NE(bad_enum.status, 0);
  EXPECT_NE(bad_enum.err.find("check constraint"), std::string::npos) << bad_enum.err;
  auto dup = db.psql(
      "insert into public.relationships (from_type, from_id, kind, to_type, to_id) values "
      "('people', gen_random_uuid(), 'has', 'skills', '00000000-0000-0000-0000-000000000001');\n"
      "insert into public.relationships (from_type, from_id, kind, to_type, to_id) select from_type, from_id, kind, "
      "to_type, to_id from public.relationships;\n");
  EXPECT_NE(dup.err.find("relationships_unique_link"), std::string::npos) << dup.err;

  // The second section runs again on top, any number of times; the whole text does not.
  for (int i = 0; i < 2; ++i) {
    auto again = db.psql(std::string(setup_sql::section_two()));
    EXPECT_EQ(again.status, 0) << again.err;
  }
  auto twice = db.psql(std::string(setup_sql::text()));
  EXPECT_NE(twice.status, 0);
  EXPECT_NE(twice.err.find("already exists"), std::string::npos) << twice.err;
  EXPECT_EQ(db.sql("select count(*) from pg_constraint where contype = 'f'"), "62\n");
}

TEST(SetupSql, FirstSectionAloneHasTheTwentySevenLinks) {
  Postgres db;
  db.sql(kPrelude);
  const auto all = setup_sql::text();
  auto first = db.psql(std::string(all.substr(0, all.size() - setup_sql::section_two().size())));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(db.sql("select count(*) from pg_constraint where contype = 'f'"), "27\n");
  EXPECT_EQ(db.sql("select count(*) from pg_indexes where schemaname = 'public' and indexname like '%\\_id\\_idx' "
                   "and tablename <> 'relationships'"),
            "27\n");
  EXPECT_EQ(db.sql("select count(*) from information_schema.tables where table_schema = 'public'"), "54\n");
  // The second section completes such a project.
  auto second = db.psql(std::string(setup_sql::section_two()));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(db.sql("select count(*) from pg_constraint where contype = 'f'"), "62\n");
}

}  // namespace
