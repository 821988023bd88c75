#pragma once
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace corvantis::testing_support {

// A private PostgreSQL 15 cluster for one test process: its own data folder
// and its own socket folder (no TCP port, so parallel tests never meet),
// stopped and removed at the end. Run as the postgres user when the tests
// run as root.
class Postgres {
 public:
  Postgres();
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  const std::string& socket_dir() const { return dir_; }
  static constexpr const char* kPort = "5432";

  // Runs SQL text through psql, stopping at the first error; rows come out
  // unaligned, one per line, fields separated by "|".
  RunResult psql(const std::string& sql) const;
  // The same; throws with psql's message when the text fails.
  std::string sql(const std::string& sql) const;

 private:
  std::string dir_;
  bool as_postgres_ = false;
};

// The PostgREST-compatible test server (tests/fakes/postgrest/server.py)
// over a Postgres cluster, on a free loopback port; logs every request.
class Postgrest {
 public:
  explicit Postgrest(const Postgres& db);
  ~Postgrest();
  Postgrest(const Postgrest&) = delete;
  Postgrest& operator=(const Postgrest&) = delete;

  // What SUPABASE_URL holds: "http://127.0.0.1:{port}".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request so far: {"method", "path", "query", "headers" (lower-case
  // names), "body"}.
  std::vector<nlohmann::json> requests() const;

 private:
  TempDir tmp_;
  Child server_;
  unsigned short port_ = 0;
};

// A stand-in Supabase project: a cluster with the store table, and the REST
// server in front of it.
class Supabase {
 public:
  Supabase();
  Postgres db;
  Postgrest rest;
  // The environment that points Corvantis at this project.
  std::map<std::string, std::string> env(const std::string& secret = "sb_secret_test") const;
};

}  // namespace corvantis::testing_support
