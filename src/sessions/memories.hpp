#pragma once
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// The agent's per-project memories: the Markdown files in the "memory"
// folder of each project folder under ~/.claude/projects, listed, written
// and deleted from the dashboard. Nothing is cached.
namespace corvantis::memories {

// The body of PUT and DELETE /api/memory; also accepted as [dir, file, md].
struct MemoryBody {
  static constexpr bool positional = true;
  std::string dir;
  std::string file;
  std::string md;

  static constexpr std::array field_rules{described::Field{"md", described::opt}};
};
BOOST_DESCRIBE_STRUCT(MemoryBody, (), (dir, file, md))

// The file a body names, inside an existing memory folder, or why it is not
// one (invalid).
err::Result<std::filesystem::path> memory_path(const MemoryBody& b);

// One memory record from a file's name and text (`modified` left null).
nlohmann::ordered_json record(std::string_view project, std::string_view dir, std::string_view file,
                              const std::string& text);

// The index without the lines that link to `file` (its name in
// parentheses), every line ending in "\n".
std::string index_without(std::string_view index, std::string_view file);

// GET /api/memory
runtime::task<http::Reply> get_memory(http::Request& req);
// PUT /api/memory
runtime::task<http::Reply> put_memory(http::Request& req, MemoryBody body);
// DELETE /api/memory
runtime::task<http::Reply> delete_memory(http::Request& req, MemoryBody body);

}  // namespace corvantis::memories
