/*
 * Reads and extends a Markdown backlog for two HTTP handlers. Adding an idea turns it into one
 * list line, which with_idea places in the text between a locked read and write. File work runs
 * through runtime::blocking, and the path is worked out anew per request.
 */
#include "core/ideas.hpp"

#include <ctime>
#include <mutex>

#include "core/files.hpp"
#include "core/rewrite.hpp"
#include "core/util.hpp"

namespace corvantis::ideas {
namespace {

constexpr std::string_view kFresh = "# Corvantis ideas backlog\n";

std::filesystem::path ideas_path() {
  return util::source_dir() / "IDEAS.md";
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace

// Pure text work: `line` must bring its own newline, since whatever follows is joined straight on.
std::string with_idea(std::string_view md, std::string_view line) {
  constexpr std::string_view kInbox = "## Inbox\n";
  if (auto at = md.find(kInbox); at != std::string_view::npos) {
    // Blank lines after the heading are dropped and one is put back, so they don't pile up: "##
    // Inbox\n\n- a\n" plus "- b\n" gives "## Inbox\n\n- b\n- a\n".
    auto rest = md.substr(at + kInbox.size());
    while (rest.starts_with('\n')) rest.remove_prefix(1);
    return std::string(md.substr(0, at + kInbox.size())) + "\n" + std::string(line) + std::string(rest);
  }
  if (auto at = md.find("\n## "); at != std::string_view::npos)
    return std::string(md.substr(0, at + 1)) + "\n## Inbox\n\n" + std::string(line) + std::string(md.substr(at + 1));
  // For blank text npos becomes length 0, so nothing is kept before the new heading.
  auto end = md.find_last_not_of(" \t\n\r\f\v");
  return std::string(md.substr(0, end == std::string_view::npos ? 0 : end + 1)) + "\n## Inbox\n\n" + std::string(line);
}

runtime::task<http::Reply> get_ideas(http::Request&) {
  // A file that can't be read or isn't UTF-8 shows as empty markdown, not as an error.
  auto text = co_await runtime::blocking([] {
    auto t = files::read_file(ideas_path());
    return t && util::valid_utf8(*t) ? *t : std::string();
  });
  co_return http::Reply::json(nlohmann::json{{"markdown", std::move(text)}});
}

runtime::task<http::Reply> post_ideas(http::Request&, NewIdea idea) {
  std::string text(util::trim_space(idea.text));
  // A line break inside the idea would split its list item.
  for (auto& c : text)
    if (c == '\n') c = ' ';
  if (text.empty() || text.size() > 2000) co_return http::bad("idea must be 1-2000 characters");
  const auto line = "- " + text + " _(added " + today() + ")_\n";
  // Read, change and write under the file's lock, so that two ideas added
  // at once are both kept.
  co_return co_await runtime::blocking([&]() -> http::Reply {
    const auto path = rewrite::through_links(ideas_path());
    // A source folder that is gone is not made anew for one file.
    std::error_code ec;
    // is_directory can be false with no error set, as for a regular file; ENOENT is then reported.
    if (!std::filesystem::is_directory(path.parent_path(), ec))
      return http::err500(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    std::lock_guard lock(files::guard(path));
    auto old = files::read_file(path);
    std::string md;
    if (old) {
      if (!util::valid_utf8(*old)) return http::err500("IDEAS.md isn't UTF-8 text, so it was left alone");
      md = std::move(*old);
    } else if (old.error() == std::errc::no_such_file_or_directory) {
      // Only a missing file starts from the fresh title; other read errors stop here, before
      // existing ideas could be overwritten.
      md = kFresh;
    } else {
      return http::err500("IDEAS.md can't be read, so it was left alone: " + old.error().message());
    }
    if (auto w = rewrite::kept(path, with_idea(md, line)); !w) return http::err500(w.error());
    return http::ok();
  });
}

}  // namespace corvantis::ideas
