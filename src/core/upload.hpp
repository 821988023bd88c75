#pragma once
#include <optional>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// Pasted images: stored under ~/.corvantis/uploads so that a message to a
// local session can name the file (its socket carries only text).
namespace corvantis::upload {

inline constexpr std::size_t kMaxImage = 10 * 1024 * 1024;
inline constexpr std::size_t kRouteLimit = 11 * 1024 * 1024;

// The file extension of an accepted content type (exactly as sent), or none.
std::optional<std::string_view> extension(std::string_view content_type);

// POST /api/upload (raw body)
runtime::task<http::Reply> post_upload(http::Request& req);

}  // namespace corvantis::upload
