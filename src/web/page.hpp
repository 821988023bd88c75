#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

// The dashboard page, its skin images and the version the page watches to
// notice a restarted server. Everything is served from the executable.
namespace corvantis::page {

// The reply for one page file: its bytes, or 404 "no such file".
http::Reply ui_reply(std::string_view name);

// The newest modification time, in milliseconds since the epoch, of the
// page files in a source folder's "ui" folder; 0 when none can be read.
std::int64_t stamp(const std::filesystem::path& source_dir);

// GET "/"
runtime::task<http::Reply> get_index(http::Request& req);
// GET "/ui/{name}"
runtime::task<http::Reply> get_ui_by_name(http::Request& req);
// GET "/logo/{skin}"
runtime::task<http::Reply> get_logo_by_skin(http::Request& req);
// GET "/photo/{name}"
runtime::task<http::Reply> get_photo_by_name(http::Request& req);
// GET "/api/dev/version"
runtime::task<http::Reply> get_dev_version(http::Request& req);

}  // namespace corvantis::page
