/*
 * Turns the Markdown files in the agent's memory folders into JSON records and applies the
 * dashboard's edits to them. Listing walks the projects folder, while writing and deleting start
 * from memory_path; either way a folder counts only after contained_memory has resolved it to a
 * place below the projects folder. Deleting a memory also drops its lines from the folder's
 * MEMORY.md, under that file's lock. The handlers do their file work in blocking jobs, and the
 * disk holds all the state.
 */
#include "sessions/memories.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.hpp"
#include "core/rewrite.hpp"
#include "core/store.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"
#include "sessions/skills.hpp"

namespace corvantis::memories {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

fs::path projects_dir() {
  return util::home() / ".claude" / "projects";
}

// Whether `path` resolves to somewhere strictly below `root` (a real path).
// Real paths on both sides: an operator whose ~/.claude is itself a link
// keeps their memories, while a project folder linked out of the projects
// folder is never read or written through.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Fails for a path that does not exist, which therefore counts as outside.
  const auto real = fs::canonical(path, ec);
  if (ec) return false;
  // Compared by path components, not by text: below root /h/p, /h/p/a gives "a" and passes, while
  // /h/p2 gives "../p2" and the root itself ".", and both are refused.
  const auto rel = real.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The real path of a project's memory folder when both it and the project
// folder lie inside the projects folder.
std::optional<fs::path> contained_memory(const fs::path& root, const fs::path& project) {
  const auto folder = project / "memory";
  // The project is checked as well as the folder: a project linked elsewhere could hold a "memory"
  // link that leads back inside.
  if (!inside(root, project) || !inside(root, folder)) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return real;
}

// Strips repeated endings too: "a.md.md" becomes "a".
std::string strip_md(std::string name) {
  while (name.ends_with(".md")) name.resize(name.size() - 3);
  return name;
}

// The "type:" line of a leading "---" block.
std::string type_of(std::string_view text) {
  if (!text.starts_with("---")) return "";
  auto block = text.substr(3);
  block = block.substr(0, block.find("\n---"));
  std::string type;
  bool found = false;
  util::each_line(block, [&](std::string_view line) {
    auto t = util::trim_space(line);
    // The walk has no early stop, so `found` makes the first "type:" line win, even when its value
    // is blank.
    if (found || !t.starts_with("type:")) return;
    found = true;
    type = util::trim_space(t.substr(5));
  });
  return type;
}

// The text after a leading "---" block, or the whole text.
std::string body_of(const std::string& text) {
  if (!text.starts_with("---")) return text;
  // Without a closing "---" line there is no block to cut, and the text is returned whole.
  const auto end = text.find("\n---", 3);
  if (end == std::string::npos) return text;
  std::string_view rest(text);
  rest.remove_prefix(end + 4);
  while (rest.starts_with('-')) rest.remove_prefix(1);
  // Trimming serves only to find where the body starts; its trailing whitespace stays. "---\nname:
  // x\n---\n\nHi\n" gives "Hi\n".
  const auto trimmed = util::trim_space(rest);
  rest.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest.data()));
  return std::string(rest);
}

// Keyed by slug, the form project folder names are looked up in, because the listing has the
// folder and wants the path. When two paths share a slug, the one visited later replaces the
// other.
std::map<std::string, std::string> project_paths() {
  std::map<std::string, std::string> out;
  const auto config = proc::claude_config();
  const auto& projects = util::member(config, "projects");
  if (!projects.is_object()) return out;
  for (const auto& [path, value] : projects.items()) out[util::slug(path)] = path;
  return out;
}

// `ec` reports only a folder that cannot be opened; an error during the walk ends it with the
// files found so far.
std::vector<fs::path> memory_files(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> md;
  fs::directory_iterator it(folder, ec);
  if (ec) return md;
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
    if (step) break;
    if (it->path().extension() == ".md") md.push_back(it->path());
  }
  // MEMORY.md, the index of the other files, is listed as a memory only when it is the sole
  // Markdown file.
  const bool only_index =
      std::all_of(md.begin(), md.end(), [](const fs::path& p) { return p.filename() == "MEMORY.md"; });
  if (!only_index) std::erase_if(md, [](const fs::path& p) { return p.filename() == "MEMORY.md"; });
  std::sort(md.begin(), md.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return md;
}

std::expected<ojson, std::string> list_all() {
  const auto names = project_paths();
  std::error_code ec;
  fs::directory_iterator it(projects_dir(), ec);
  // No projects folder yet: the agent has not been run, so there is nothing.
  if (ec == std::errc::no_such_file_or_directory) return ojson::array();
  if (ec) return std::unexpected(ec.message());
  const auto root = fs::canonical(projects_dir(), ec);
  if (ec) return std::unexpected(ec.message());
  ojson out = ojson::array();
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step)) {
    if (step) break;
    const auto folder = contained_memory(root, it->path());
    // Also the ordinary case of a project that has no memory folder.
    if (!folder) continue;
    std::error_code mem_ec;
    auto files = memory_files(*folder, mem_ec);
    if (mem_ec) continue;
    // The entry's own name, not the resolved folder's, since memory_path later appends this value
    // to the projects folder.
    const auto dir = proc::lossy_utf8(it->path().filename().string());
    auto mapped = names.find(dir);
    const auto project = mapped == names.end() ? dir : mapped->second;
    for (const auto& f : files) {
      auto text = files::read_file(f);
      // Unreadable, non-UTF-8 and blank files are left out without failing the listing.
      if (!text || !util::valid_utf8(*text) || util::trim_space(*text).empty()) continue;
      auto rec = record(project, dir, proc::lossy_utf8(f.filename().string()), *text);
      if (auto m = files::mtime_ms(f)) rec["modified"] = *m;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

}  // namespace

err::Result<fs::path> memory_path(const MemoryBody& b) {
  // With no "." or "/" allowed, `dir` can only be one plain folder name, never "..".
  const bool dir_ok = !b.dir.empty() && std::all_of(b.dir.begin(), b.dir.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  const auto& f = b.file;
  // The length 3 is given explicitly because the set contains a NUL, where a plain literal would
  // end.
  const bool file_ok = f.size() > 3 && f.ends_with(".md") &&
                       f.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos && !f.starts_with('.');
  if (!dir_ok || !file_ok) return err::invalid("bad memory path");
  std::error_code ec;
  const auto root = fs::canonical(projects_dir(), ec);
  if (ec) return err::invalid("no such memory folder");
  const auto folder = contained_memory(root, projects_dir() / b.dir);
  if (!folder || !fs::is_directory(*folder, ec)) return err::invalid("no such memory folder");
  // The file need not exist: a write may create it, though never its folder.
  return *folder / f;
}

ojson record(std::string_view project, std::string_view dir, std::string_view file, const std::string& text) {
  auto fm = skills::frontmatter(text);
  ojson r;
  r["project"] = project;
  r["dir"] = dir;
  r["file"] = file;
  r["name"] = fm.name ? *fm.name : strip_md(std::string(file));
  r["description"] = fm.description;
  r["type"] = type_of(text);
  r["body"] = body_of(text);
  r["md"] = text;
  // Set here so that the key exists in its place even when no time can be read; the listing
  // overwrites it.
  r["modified"] = nullptr;
  return r;
}

std::string index_without(std::string_view index, std::string_view file) {
  // The parentheses make the match exact: removing "a.md" keeps a line linking to "(ba.md)". "x
  // (a.md)\ny (b.md)" becomes "y (b.md)\n".
  const auto link = "(" + std::string(file) + ")";
  std::string out;
  bool first = true;
  util::each_line(index, [&](std::string_view line) {
    if (line.find(link) != std::string_view::npos) return;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  });
  out += '\n';
  return out;
}

runtime::task<http::Reply> get_memory(http::Request&) {
  auto list = co_await runtime::blocking([] { return list_all(); });
  if (!list) co_return http::err500(list.error());
  co_return http::Reply::json(*list);
}

runtime::task<http::Reply> put_memory(http::Request&, MemoryBody body) {
  co_return co_await runtime::blocking([&]() -> http::Reply {
    auto path = memory_path(body);
    if (!path) return http::reply(path.error());
    // The agent CLI's file keeps its mode; a link in the memory folder is
    // replaced, never followed out of it.
    if (auto w = rewrite::kept(*path, body.md); !w) return http::err500(w.error());
    return http::ok();
  });
}

runtime::task<http::Reply> delete_memory(http::Request&, MemoryBody body) {
  co_return co_await runtime::blocking([&]() -> http::Reply {
    auto path = memory_path(body);
    if (!path) return http::reply(path.error());
    // unlink, unlike a generic remove, refuses a folder: only files are
    // memories, and an empty folder named like one is no memory to lose.
    if (::unlink(path->c_str()) != 0) return http::err500(std::error_code(errno, std::generic_category()));
    // The deleted file was the index itself, so there are no lines left to drop.
    if (body.file == "MEMORY.md") return http::ok();
    const auto index = path->parent_path() / "MEMORY.md";
    // Held from the read to the rewrite, so that an edit made under the same guard is not
    // overwritten with older text.
    std::lock_guard lock(files::guard(index));
    auto text = files::read_file(index);
    // The memory is already gone by now, so a missing or undecodable index still counts as
    // success.
    if (!text || !util::valid_utf8(*text)) return http::ok();
    if (auto w = rewrite::kept(index, index_without(*text, body.file)); !w) return http::err500(w.error());
    return http::ok();
  });
}

}  // namespace corvantis::memories
