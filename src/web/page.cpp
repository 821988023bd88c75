/*
 * Answers requests for the dashboard page, its logos and photos, and a version string. The file
 * handlers match the requested name against a fixed list before looking it up among the embedded
 * assets, and both an unlisted name and a missing asset end in a 404. The version alone looks at
 * the disk, joining an id made once per process with the newest time among the page's sources.
 */
#include "web/page.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "web/assets.hpp"

namespace corvantis::page {
namespace {

struct PageFile {
  std::string_view name;
  std::string_view content_type;
};

// The browser client of the ontology app is served from here, never from a
// CDN: a script from elsewhere would run with the rights of this origin.
constexpr std::array<PageFile, 4> kPageFiles{{
    {"index.html", "text/html; charset=utf-8"},
    {"app.css", "text/css; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"supabase.js", "text/javascript; charset=utf-8"},
}};

constexpr std::array<std::string_view, 7> kSkins{"quenmarle", "halloween", "nature", "clean",
                                                 "dark",      "synthwave", "neon"};
// Full names with their extension, unlike the skins, which are listed without one.
constexpr std::array<std::string_view, 3> kPhotos{"quenmarle.jpg", "halloween.jpg", "nature.jpg"};

// One day in seconds. A changed image may go unnoticed by a browser for that long, whereas page
// files are sent with no-cache and so are checked again before each use.
constexpr std::string_view kDayCache = "max-age=86400";

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An embedded image; absent only when the build left it out.
const assets::Asset* image(const std::string& asset) {
  return assets::find(asset);
}

// Made on the first call and then fixed, so the version changes with a restart even when no file
// did.
const std::string& boot() {
  static const std::string id = util::new_uuid();
  return id;
}

}  // namespace

http::Reply ui_reply(std::string_view name) {
  for (const auto& f : kPageFiles) {
    if (f.name != name) continue;
    const auto* a = assets::find(name);
    if (!a) break;
    return http::Reply::lasting(a->bytes, std::string(f.content_type)).with_header("Cache-Control", "no-cache");
  }
  return http::Reply::text(404, "no such file");
}

std::int64_t stamp(const std::filesystem::path& source_dir) {
  // The served script and stylesheet are joined from section files at build
  // time, so every source of the page counts, not only the served names.
  std::vector<std::filesystem::path> sources{source_dir / "ui" / "index.html"};
  for (const char* folder : {"js", "css"}) {
    std::error_code ec;
    // A missing folder sets ec and the loop never runs; the other sources still count.
    for (std::filesystem::directory_iterator it(source_dir / "ui" / folder, ec), end; !ec && it != end;
         it.increment(ec))
      sources.push_back(it->path());
  }
  std::int64_t newest = 0;
  for (const auto& path : sources) {
    // Files without a readable time are skipped. Times of 100, 300 and 200 give 300, so a change
    // to an older file shows once its time passes the newest.
    if (const auto ms = files::mtime_ms(path)) newest = std::max(newest, *ms);
  }
  return newest;
}

runtime::task<http::Reply> get_index(http::Request&) {
  co_return ui_reply("index.html");
}

runtime::task<http::Reply> get_ui_by_name(http::Request& req) {
  co_return ui_reply(req.param("name"));
}

runtime::task<http::Reply> get_logo_by_skin(http::Request& req) {
  // With or without the extension the skin is the same: "dark.png" is reduced to "dark", checked
  // against the list, then looked up as "logo/dark.png".
  std::string_view skin = req.param("skin");
  while (skin.ends_with(".png")) skin.remove_suffix(4);
  if (listed(kSkins, skin))
    if (const auto* a = image("logo/" + std::string(skin) + ".png"))
      co_return http::Reply::lasting(a->bytes, "image/png").with_header("Cache-Control", std::string(kDayCache));
  co_return http::Reply::text(404, "no such skin");
}

runtime::task<http::Reply> get_photo_by_name(http::Request& req) {
  const auto& name = req.param("name");
  if (listed(kPhotos, name))
    if (const auto* a = image("photo/" + name))
      co_return http::Reply::lasting(a->bytes, "image/jpeg").with_header("Cache-Control", std::string(kDayCache));
  co_return http::Reply::text(404, "no such photo");
}

runtime::task<http::Reply> get_dev_version(http::Request&) {
  // Walking the folders is blocking file work, so it is handed to runtime::blocking instead of
  // running in the coroutine itself.
  const auto newest = co_await runtime::blocking([] { return stamp(util::source_dir()); });
  co_return http::Reply::json(nlohmann::json{{"dev", false}, {"version", boot() + ":" + std::to_string(newest)}});
}

}  // namespace corvantis::page
