#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "sessions/launch.hpp"

// The launch routes: a new session's checks name flows and repositories, and
// a resume reads the session's history, so they sit above the launching
// itself (sessions/launch).
namespace corvantis::launch {

// The body of POST "/api/local/new".
struct NewSession {
  std::string cwd;
  std::string model;
  std::optional<std::string> effort;
  std::string prompt;
  std::string target;
  std::vector<std::string> repos;
  std::optional<std::string> worktree;
  std::optional<std::string> persona;
  bool spawned = false;
  std::optional<std::string> preset;
  std::optional<std::string> name;
  std::optional<std::string> flow;

  static constexpr std::array field_rules{
      described::Field{"effort", described::opt},  described::Field{"target", described::opt},
      described::Field{"repos", described::opt},   described::Field{"worktree", described::opt},
      described::Field{"persona", described::opt}, described::Field{"spawned", described::opt},
      described::Field{"preset", described::opt},  described::Field{"name", described::opt},
      described::Field{"flow", described::opt}};
};
BOOST_DESCRIBE_STRUCT(NewSession, (),
                      (cwd, model, effort, prompt, target, repos, worktree, persona, spawned, preset, name, flow))

// "owner/name" of the folder's origin remote on GitHub, or none.
std::optional<std::string> origin_repo(const std::filesystem::path& folder);

// POST "/api/local/new"
runtime::task<http::Reply> post_local_new(http::Request& req, NewSession body);
// Resumes the stopped session with that id in a new tab, in the folder its
// transcript records: conflict while it runs, not_found without a titled
// transcript, invalid when the folder is gone.
runtime::task<err::Result<void>> resume(std::string id);
// POST "/api/local/{id}/resume"
runtime::task<http::Reply> post_local_resume(http::Request& req);
// GET "/api/dirs"
runtime::task<http::Reply> get_dirs(http::Request& req);

}  // namespace corvantis::launch
