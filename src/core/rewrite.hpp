#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

// Rewriting files that are not the server's own (the operator's, the agent
// CLI's) without changing what they are: a linked file stays linked, a
// private one stays private.
namespace corvantis::rewrite {

// The file at the end of path's chain of symbolic links (path itself when it
// is no link), so that a linked file is written through to its target
// instead of being replaced by a plain file.
std::filesystem::path through_links(std::filesystem::path path);

// files::write_local, but a regular file that is there keeps its mode (a new
// file, or one that was a link, gets `mode` before the umask). Links are not
// followed: pass through_links(path) to write through them.
std::expected<void, std::error_code> kept(const std::filesystem::path& path, std::string_view bytes,
                                          unsigned mode = 0666);

}  // namespace corvantis::rewrite
