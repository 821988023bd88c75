/*
 * Serves the requests that open Claude Code sessions in terminal tabs, both new and resumed, and
 * lists the folders to start one in. A new session goes through plan(), which checks the body and
 * settles the folders, then register_name(), then one launch_tab() call per folder. Registration
 * follows the checks because a taken name has to be given back when the start fails. Resuming
 * finds the session's transcript, takes the folder from it and opens a short script that runs the
 * CLI there. File lookups go through runtime::blocking, so the coroutines only wait for them.
 */
#include "app/launch_routes.hpp"

#include <algorithm>

#include "coordination/flows.hpp"
#include "core/files.hpp"
#include "core/util.hpp"
#include "overview/history.hpp"
#include "platform/proc.hpp"
#include "platform/terminal.hpp"
#include "services/gitstate.hpp"
#include "services/gitstate_names.hpp"
#include "sessions/local_api.hpp"
#include "sessions/registry.hpp"
#include "sessions/spawn.hpp"

namespace corvantis::launch {
namespace {

namespace fs = std::filesystem;

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: only C3 counts, so the result is 1.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Accepts relative names such as "feature/x-1". Two dots in a row are refused anywhere, so "a..b"
// fails as well as "../a". An empty name passes.
bool valid_worktree(std::string_view w) {
  if (w.size() > 80 || w.starts_with('-') || w.starts_with('.') || w.starts_with('/') ||
      w.find("..") != std::string_view::npos)
    return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/';
  });
}

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed since std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The folders of the agent's known projects, in ascending byte order.
std::vector<std::string> project_folders() {
  // Stays empty when the config is not an object or holds no "projects" object. The sorted order
  // decides which clone plan() picks when several folders share an origin.
  std::vector<std::string> out;
  auto config = proc::claude_config();
  auto projects = config.is_object() ? config.find("projects") : config.end();
  if (!config.is_object() || projects == config.end() || !projects->is_object()) return out;
  for (const auto& [key, value] : projects->items()) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

// The four characters from a UUID let the same flow run more than once: a name part of "release"
// gives something like "flow.release-3f2a".
std::string orchestrator_name(const flows::Flow& f) {
  return "flow." + name_part(f.name) + "-" + util::new_uuid().substr(0, 4);
}

// The canonical folder of a path (relative to the server's folder), when it
// is a directory.
std::optional<fs::path> directory(const std::string& path) {
  // The system would stop reading the path at a NUL byte and name another
  // folder than the one asked for.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // canonical() resolves symlinks and fails on a path that does not exist; the error_code forms
  // turn that into an empty result instead of an exception.
  std::error_code ec;
  auto canon = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canon, ec)) return std::nullopt;
  return canon;
}

// What plan() settled. On success `dirs` has at least one entry, which post_local_new() relies on
// for its reply, and at most one of `chat` and `cloud` is set. `worktree` can be present but
// empty, when the request sent a blank one.
struct Plan {
  std::vector<std::string> dirs;
  std::optional<std::string> worktree;
  std::optional<flows::Flow> flow;
  bool chat = false;
  bool cloud = false;
};

// Steps that check the body and settle the folders; nothing is written but
// the chats folder.
err::Result<Plan> plan(const NewSession& b) {
  if (!known_model(b.model) || (b.effort && !known_effort(*b.effort))) return err::invalid("unknown model or effort");
  if (util::blank(b.prompt)) return err::invalid("write a first message");
  if (!prompt_fits(b.prompt, b.target == "cloud"))
    return err::invalid("the first message is too long to start a session with (at most 128 KiB)");
  // Counted in characters, not bytes, so accented text gets the same allowance as plain ASCII.
  if (b.persona && chars(*b.persona) > 20000) return err::invalid("instructions are limited to 20,000 characters");
  Plan p;
  if (b.target == "chat") {
    p.chat = true;
  } else if (b.target == "cloud") {
    p.cloud = true;
  } else if (!b.target.empty() && b.target != "local") {
    return err::invalid("unknown target");
  }
  // A chat ignores the folder, worktree and flow of the request: it runs in the chats folder,
  // which is created on first use.
  if (p.chat) {
    std::error_code ec;
    fs::create_directories(chats_dir(), ec);
    if (ec) return err::failed(ec);
    // The folder goes into the JSON reply, and nlohmann's default dump throws on bytes that are
    // not UTF-8.
    if (!util::valid_utf8(chats_dir().string())) return err::invalid("path is not UTF-8");
    p.dirs = {chats_dir().string()};
    return p;
  }
  if (!p.cloud && b.worktree) {
    auto w = std::string(util::trim(*b.worktree));
    if (!w.empty() && !valid_worktree(w)) return err::invalid("worktree name: letters, numbers, - _ . / only");
    p.worktree = w;
  }
  // Listed repos take precedence over `cwd`. Each is matched to a known project folder by its
  // origin, ignoring case, and the first match wins. One repo without a clone refuses the whole
  // request before a tab has opened.
  if (p.cloud && !b.repos.empty()) {
    for (const auto& repo : b.repos) {
      if (!gitstate::valid_repo(repo)) return err::invalid("repo must look like owner/name");
      std::optional<std::string> clone;
      for (const auto& folder : project_folders()) {
        auto origin = origin_repo(folder);
        if (origin && iequal(*origin, repo)) {
          clone = folder;
          break;
        }
      }
      if (!clone)
        return err::invalid("no local clone of " + repo + " found; open Claude Code in it once, or pick a folder");
      p.dirs.push_back(*clone);
    }
    return p;
  }
  // Local sessions and cloud sessions without repos get here. An empty `target` counts as local.
  auto dir = directory(b.cwd);
  if (!dir) return err::invalid("directory does not exist");
  std::error_code ec;
  // Tests only that .git exists, because in a linked worktree it is a file rather than a
  // directory. A blank worktree name is held to this check too.
  if (p.worktree && !fs::exists(*dir / ".git", ec))
    return err::invalid("a new worktree needs the directory to be a git repo");
  if (!util::valid_utf8(dir->string())) return err::invalid("directory path is not UTF-8");
  p.dirs = {dir->string()};
  if (!p.cloud && b.flow) {
    auto f = flows::named(*b.flow);
    if (!f) return std::unexpected(std::move(f.error()));
    p.flow = std::move(*f);
  }
  return p;
}

// The agent name the session is registered under, if any.
std::expected<std::optional<std::string>, http::Reply> register_name(const NewSession& b, const Plan& p) {
  // Chat and cloud sessions stay unregistered even if the request names a preset. For the others a
  // flow decides the name first, then `spawned`, then the preset; with none of them the session
  // has no name.
  if (p.chat || p.cloud) return std::nullopt;
  err::Result<std::string> name;
  if (p.flow) {
    name = spawn::register_spawn(orchestrator_name(*p.flow), "Orchestrator \u00b7 " + p.flow->name);
  } else if (b.spawned) {
    name = spawn::register_spawn(b.name, b.persona);
  } else if (b.preset) {
    // The random ending allows several sessions of one preset side by side, for example
    // "reviewer-3f2a".
    name = spawn::register_spawn(*b.preset + "-" + util::new_uuid().substr(0, 4), b.persona);
  } else {
    return std::nullopt;
  }
  if (!name) return std::unexpected(http::reply(name.error()));
  // Marks attach to the registered name, so they wait until registration has succeeded. The preset
  // mark is also set when a flow or `spawned` chose the name.
  if (b.preset) spawn::mark_spawn(*name, "preset", *b.preset);
  if (p.flow) spawn::mark_spawn(*name, "flow", p.flow->id);
  return *name;
}

// The transcript of a session: of the files named for it, the one
// written last.
std::optional<std::pair<fs::path, std::int64_t>> transcript_named(const std::string& id) {
  // Looks for the id's file in each project folder, as the same id may turn up in more than one.
  // On equal times the one found first stays.
  std::optional<std::pair<fs::path, std::int64_t>> best;
  std::error_code ec;
  fs::directory_iterator it(util::home() / ".claude" / "projects", ec);
  if (ec) return best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto candidate = it->path() / (id + ".jsonl");
    std::error_code tec;
    auto t = fs::last_write_time(candidate, tec);
    // Failing to read the time doubles as the existence test: folders without this transcript are
    // passed over here.
    if (tec) continue;
    // The epoch of file_clock depends on the platform, so the time is converted to the system
    // clock before it becomes milliseconds.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
            .count();
    if (!best || ms > best->second) best = std::make_pair(candidate, static_cast<std::int64_t>(ms));
  }
  return best;
}

}  // namespace

// Reads .git/config directly instead of running git. Where .git is a file, as in a linked
// worktree, the read fails and there is no result.
std::optional<std::string> origin_repo(const fs::path& folder) {
  auto text = files::read_file(folder / ".git" / "config");
  if (!text) return std::nullopt;
  // These are views into `text`, which has to stay alive and unchanged while they are used.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  auto section = std::find_if(lines.begin(), lines.end(),
                              [](std::string_view l) { return util::trim(l) == "[remote \"origin\"]"; });
  if (section == lines.end()) return std::nullopt;
  for (auto it = section + 1; it != lines.end(); ++it) {
    // On a blank line find_first_not_of gives npos; the min clamps it to the line's size, since
    // substr would throw on a start beyond the end.
    auto lead = it->substr(std::min(it->size(), it->find_first_not_of(" \t")));
    // The next section header ends the search, so the url of another remote is not taken for
    // origin's.
    if (lead.starts_with('[')) break;
    auto t = util::trim(*it);
    if (!t.starts_with("url")) continue;
    // From "url = X" this leaves " = X", and the loop below strips it down to "X".
    t.remove_prefix(3);
    while (!t.empty() && (t.front() == '=' || t.front() == ' ')) t.remove_prefix(1);
    return gitstate::parse_remote(util::trim(t));
  }
  return std::nullopt;
}

runtime::task<http::Reply> post_local_new(http::Request&, NewSession body) {
  // Capturing by reference works because `body` and `p` live in the coroutine frame, which waits
  // until the blocking call has returned.
  auto check = [&body] { return plan(body); };
  auto p = co_await runtime::blocking(std::move(check));
  if (!p) co_return http::reply(p.error());
  auto reg = [&body, &p] { return register_name(body, *p); };
  auto name = co_await runtime::blocking(std::move(reg));
  if (!name) co_return std::move(name.error());
  // A flow's own persona replaces the one in the request. It contains the registered name, so it
  // can only be built after registration.
  const auto persona =
      p->flow ? std::optional<std::string>(flows::persona(*p->flow, name->value_or(""), p->dirs)) : body.persona;
  // A saved flow may grow past what one argument carries; the page saves it
  // anyway, so the refusal comes here and names the flow, not the
  // instructions of the request (it sent none).
  if (p->flow && !persona_fits(*persona)) {
    // No tab will carry the name registered above, so its record is dropped before the refusal is
    // sent.
    if (*name) {
      auto drop = [n = **name] { spawn::drop_spawn(n); };
      co_await runtime::blocking(std::move(drop));
    }
    co_return http::bad(
        "this flow is too long to start (its orchestrator prompt is over 128 KiB); shorten its steps or notes");
  }
  // Several folders occur only for cloud repos, and those sessions have no name, so two tabs never
  // share one.
  for (std::size_t i = 0; i < p->dirs.size(); ++i) {
    // The values are matched by position and must follow the field order of LaunchSpec.
    LaunchSpec spec{body.model,
                    body.effort,
                    body.prompt,
                    persona,
                    *name,
                    p->dirs[i],
                    p->chat || p->cloud ? std::optional<std::string>() : p->worktree,
                    p->cloud,
                    p->chat};
    const auto started = co_await launch_tab(std::move(spec));
    // The first failure ends the loop and becomes the reply; tabs already opened for earlier
    // folders stay open.
    if (!started) {
      // No tab runs under the name yet: give the name back.
      if (*name && i == 0) {
        auto drop = [n = **name] { spawn::drop_spawn(n); };
        co_await runtime::blocking(std::move(drop));
      }
      co_return http::reply(started.error());
    }
  }
  nlohmann::json reply{{"ok", true},
                       {"cwd", p->dirs.front()},
                       {"dirs", p->dirs},
                       {"name", *name ? nlohmann::json(**name) : nlohmann::json(nullptr)},
                       {"launched", util::now_ms()}};
  co_return http::Reply::json(reply);
}

// Expects an id that has passed valid_local_id, as it becomes part of a file name and goes
// unquoted into the shell script.
runtime::task<err::Result<void>> resume(std::string id) {
  auto find = [id]() -> err::Result<fs::path> {
    // Two processes on one transcript would corrupt it.
    if (registry::local_entry(id)) return err::conflict("this session is running now");
    auto transcript = transcript_named(id);
    if (!transcript) return err::not_found("no transcript for that session");
    // A transcript that cannot be read, or is too large to hold, is none.
    const auto hit = history::read_hit(transcript->first, transcript->second);
    // A transcript without a title is answered like a missing one.
    if (!hit || hit->title.empty()) return err::not_found("no transcript for that session");
    auto dir = directory(hit->cwd);
    if (!dir) return err::invalid("the session's folder no longer exists");
    return *dir;
  };
  // Starts out as an error because the assignment happens inside the try block.
  err::Result<fs::path> dir = std::unexpected(err::Error{});
  try {
    dir = co_await runtime::blocking(std::move(find));
  } catch (const std::exception& e) {
    co_return err::failed(e.what());
  }
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // A fresh UUID for each script keeps two resumes from overwriting each other's file.
  const auto script_file = launch_dir() / (util::new_uuid() + ".sh");
  Files files = [&id, &dir, &script_file](const std::string& claude) {
    auto folder = util::valid_utf8(dir->string()) ? dir->string() : std::string("/");
    // The script stops if the folder cannot be entered, and deletes itself before exec, because
    // exec replaces the shell and nothing after it would run.
    auto script = "cd " + sh_quote(folder) + " || exit 1\nrm -f " + sh_quote(script_file.string()) + "\nexec " +
                  sh_quote(claude) + " --resume " + id + "\n";
    return std::vector<ScriptFile>{{script_file, std::move(script)}};
  };
  auto opened = co_await open_script(std::move(files));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return err::Result<void>{};
}

runtime::task<http::Reply> post_local_resume(http::Request& req) {
  const auto id = req.param("id");
  // Has to come before resume(), which puts the id into a path and a command line.
  if (!local_api::valid_local_id(id)) co_return http::bad("bad session id");
  auto resumed = co_await resume(id);
  co_return resumed ? http::ok() : http::reply(resumed.error());
}

runtime::task<http::Reply> get_dirs(http::Request&) {
  auto work = [] {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    const auto projects = util::home() / ".claude" / "projects";
    for (const auto& key : project_folders()) {
      std::error_code ec;
      // Uses the time of the project's transcript folder, which changes when files are added or
      // removed there. Projects without such a folder, or whose own directory is gone, are left
      // out.
      auto t = fs::last_write_time(projects / util::slug(key), ec);
      if (ec || !fs::is_directory(key, ec)) continue;
      found.emplace_back(t, key);
    }
    // Newest first; being stable, the sort keeps folders with equal times in the byte order of
    // project_folders().
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto out = nlohmann::json::array();
    for (auto& [t, key] : found) out.push_back(std::move(key));
    return out;
  };
  co_return http::Reply::json(co_await runtime::blocking(std::move(work)));
}

}  // namespace corvantis::launch
