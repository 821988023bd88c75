/*
 * Takes an image as a raw request body, checks its declared type and its size, writes it under a
 * fresh name in a folder for the owner alone and answers with the path as JSON.
 */
#include "core/upload.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/util.hpp"

namespace corvantis::upload {

std::optional<std::string_view> extension(std::string_view content_type) {
  if (content_type == "image/png") return "png";
  if (content_type == "image/gif") return "gif";
  if (content_type == "image/jpeg") return "jpg";
  if (content_type == "image/webp") return "webp";
  return std::nullopt;
}

runtime::task<http::Reply> post_upload(http::Request& req) {
  const auto type = req.header("content-type");
  const auto ext = type ? extension(*type) : std::nullopt;
  if (!ext) co_return http::bad("only png, jpeg, gif or webp images");
  // Exactly kMaxImage bytes (10485760) still pass.
  if (req.body.empty() || req.body.size() > kMaxImage) co_return http::bad("image must be under 10 MB");
  // Capturing by reference holds because the coroutine awaits the result: ext and req stay alive
  // until the lambda is done.
  co_return co_await runtime::blocking([&]() -> http::Reply {
    namespace fs = std::filesystem;
    const auto dir = util::data_dir() / "uploads";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The operator's pasted images are nobody else's to read.
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // One test serves both steps, as permissions runs only when create_directories left ec clear.
    if (ec) return http::err500(ec);
    const auto path = dir / (util::new_uuid() + "." + std::string(*ext));
    // Through a temporary sibling: a failed write leaves no partial image.
    if (auto w = files::write_local(path, req.body, 0600); !w) return http::err500(w.error());
    return http::Reply::json(nlohmann::json{{"path", path.string()}});
  });
}

}  // namespace corvantis::upload
