/*
 * Starts a throwaway PostgreSQL cluster, runs a Python REST server over it and reads back the
 * requests that server logged. The cluster must be up first, because the REST server is started
 * with its socket folder and port. Supabase joins the two, then creates the store table; its
 * members are destroyed in reverse order, the REST server before the database.
 */
#include "support/postgrest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/paths.hpp"

namespace corvantis::testing_support {
namespace {

std::string pg_bin(const std::string& name) {
  const std::filesystem::path dir = "/usr/lib/postgresql/15/bin";
  if (std::filesystem::exists(dir / name)) return (dir / name).string();
  return name;
}

// initdb and pg_ctl refuse to run as root, so {"initdb", "-D"} becomes {"runuser", "-u",
// "postgres", "--", "initdb", "-D"}; the "--" keeps runuser from taking -D as its own option.
std::vector<std::string> as_user(bool postgres, std::vector<std::string> argv) {
  if (!postgres) return argv;
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

void check(const RunResult& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

}  // namespace

Postgres::Postgres() {
  // psql may stop reading its input at the first error.
  std::signal(SIGPIPE, SIG_IGN);
  // A short path: a socket's path must stay under about 100 bytes.
  std::string tmpl = "/tmp/cvpg-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  as_postgres_ = ::geteuid() == 0;
  if (as_postgres_) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) throw std::runtime_error("no postgres user");
    ::chmod(dir_.c_str(), 0755);
    // mkdtemp made the folder for root alone; the postgres user must own it to create the data,
    // log and socket there.
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  check(run(as_user(as_postgres_, {pg_bin("initdb"), "-D", dir_ + "/data", "-A", "trust", "-U", "postgres", "--no-sync",
                                   "-E", "UTF8", "--locale=C"}),
            {}, {}, 120000),
        "initdb");
  // With -w, pg_ctl returns success only once the server accepts connections, and its 60 s limit
  // ends before run's 90 s, so it can report its own failure. With no listen address, the port
  // only names the socket file.
  check(run(as_user(as_postgres_, {pg_bin("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60", "-o",
                                   "-k " + dir_ + " -c listen_addresses= -p " + kPort + " -c fsync=off", "start"}),
            {}, {}, 90000),
        "pg_ctl start");
}

Postgres::~Postgres() {
  run(as_user(as_postgres_, {pg_bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "stop"}), {}, {}, 30000);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ON_ERROR_STOP turns an SQL error into a nonzero exit status, which sql() relies on to throw.
RunResult Postgres::psql(const std::string& sql) const {
  return run(
      {"psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p", kPort, "-U", "postgres", "-d", "postgres"},
      {}, sql, 120000);
}

std::string Postgres::sql(const std::string& text) const {
  auto r = psql(text);
  check(r, "psql");
  return r.out;
}

Postgrest::Postgrest(const Postgres& db) {
  const auto log = (tmp_.path() / "requests.log").string();
  std::ofstream(log).close();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(CORVANTIS_FAKES) + "/postgrest/server.py";
  try {
    server_ = Child({"/usr/bin/python3", script, "--host", db.socket_dir(), "--port", Postgres::kPort, "--log", log},
                    {}, {-1, out[1], -1});
  } catch (const std::exception&) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("could not start the REST test server");
  }
  ::close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends at the first newline, at end of file or after 30 s. The parent's write end is closed by
  // now, so a server that dies early gives end of file at once.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    auto n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!line.starts_with("LISTENING ")) throw std::runtime_error("the REST test server did not start: " + line);
  // "LISTENING 40123\n" leaves "40123\n", and stoi stops at the newline.
  port_ = static_cast<unsigned short>(std::stoi(line.substr(10)));
}

Postgrest::~Postgrest() = default;

std::vector<nlohmann::json> Postgrest::requests() const {
  std::ifstream in(tmp_.path() / "requests.log");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Only whole lines: the server may be writing the next one.
  std::vector<nlohmann::json> out;
  // For "{}\n\n{" the newlines at 2 and 3 give one object: the empty second line fails nl > at,
  // and the last "{" has no newline.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
  return out;
}

Supabase::Supabase() : db(), rest(db) {
  db.sql(
      "create table public.corvantis_store (key text primary key, value jsonb not null, updated_ms bigint not "
      "null);\n");
}

std::map<std::string, std::string> Supabase::env(const std::string& secret) const {
  return {{"SUPABASE_URL", rest.base()}, {"SUPABASE_SECRET", secret}};
}

}  // namespace corvantis::testing_support
