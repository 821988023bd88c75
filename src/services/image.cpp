/*
 * Makes images through Gemini, saves them to disk, and serves image files back over HTTP. For a
 * new image, generate first runs prepare on the blocking pool, so that bad input, a missing key or
 * an unwritable folder is found before the remote call. It then sends the request, picks the image
 * out of the answer, decodes it and writes it, again on the blocking pool. Reference images and
 * served files pass the same checks of extension, size and first bytes. Settings are loaded anew
 * for each generation.
 */
#include "services/image.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/outside.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"

namespace corvantis::image {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Order matters: generate takes the first extension listed for a type, so image/jpeg is saved as
// "jpg", while mime_of accepts both spellings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKinds{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
}};

std::chrono::milliseconds gemini_limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_GEMINI_MS", 120000));
}

// Whole components of `folder` are a prefix of those of `path`.
bool inside(const fs::path& path, const fs::path& folder) {
  // Comparing components rather than text keeps "/work/app2" out of "/work/app". Nothing is
  // normalised here, so prepare refuses ".." before asking.
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool has_dotdot(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// An empty folder has no components, so inside would accept every path for it.
bool usable(const std::optional<std::string>& folder) {
  return folder && !folder->empty();
}

// The operating system reads a path only up to its first NUL byte, so a path
// holding one names another file than every check here looked at.
bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// The first bytes of a PNG, JPEG, GIF or WebP file. A path's extension is
// only its name: a link named like an image may point at any file.
bool looks_like_image(std::string_view bytes) {
  using namespace std::string_view_literals;
  // Bytes 4 to 7 of a WebP file hold a length that varies, so they are skipped. The size test
  // comes first because substr throws when it starts past the end.
  return bytes.starts_with("\x89PNG\r\n\x1a\n"sv) || bytes.starts_with("\xFF\xD8\xFF"sv) ||
         bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv) ||
         (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv);
}

// What the network step needs from the pool job. The key stays out of the body because it travels
// as a header.
struct Ready {
  std::string key;
  std::string model;
  ojson body;
};

// Steps before the call to Gemini, all on the blocking pool (settings,
// reference files, the probe in the output folder).
err::Result<Ready> prepare(const Gen& g) {
  const fs::path out(g.out);
  if (util::trim_space(g.prompt).empty() || !out.is_absolute() || has_nul(g.out))
    return err::invalid("need a prompt and an absolute out path");
  // Must come before the inside checks: "/work/app/../x" would match "/work/app" component by
  // component.
  if (has_dotdot(out)) return err::invalid("out can't contain ..");
  // A folder would get a hidden ".png" in it, or a sibling "<folder>.png".
  if (!out.has_filename() || out.filename() == ".") return err::invalid("out must name a file, not a folder");
  auto state = settings::load_state();
  if (!state) return std::unexpected(std::move(state.error()));
  // The file written is `out` with its extension replaced or added: that
  // path, not `out`, must stay inside (`<home>` itself would give
  // `<home>.png` beside it). Every image extension gives the same answer.
  const auto written = fs::path(out).replace_extension("png");
  bool allowed = inside(written, util::home());
  // One matching folder is enough; a workspace without a folder neither allows nor forbids
  // anything.
  for (const auto& w : state->workspaces)
    if (!allowed && usable(w.folder)) allowed = inside(written, *w.folder);
  if (!allowed) return err::invalid("out must be inside your home folder or a workspace folder");
  auto key = key_for(*state, g.out);
  if (!key) return err::invalid("no Nano Banana key: add one in corvantis's Settings → Integrations");

  ojson parts = ojson::array();
  parts.push_back({{"text", g.prompt}});
  std::size_t total = 0;
  for (const auto& ref : g.refs) {
    const auto mime = mime_of(ref);
    if (!mime || has_nul(ref)) return err::invalid("not an image: " + ref);
    // Each reference may use only what the earlier ones left: after 15 MB, the next gets 5 MB.
    // read_regular returns no more than its limit, so the subtraction cannot go below zero.
    auto bytes = read_regular(ref, kMaxBytes - total);
    if (!bytes) return err::invalid(ref + ": " + bytes.error());
    if (!looks_like_image(*bytes)) return err::invalid("not an image: " + ref);
    total += bytes->size();
    parts.push_back({{"inline_data", {{"mime_type", *mime}, {"data", base64::encode(*bytes)}}}});
  }
  // Text is requested beside the image, since the model's words become the note, or the
  // explanation when no image comes.
  ojson config = {{"responseModalities", {"TEXT", "IMAGE"}}};
  if (g.aspect) config["imageConfig"] = {{"aspectRatio", *g.aspect}};
  std::string model = g.model.value_or("gemini-2.5-flash-image");
  // The name becomes part of the URL path, where a "/" or "?" would change which address is
  // called.
  const bool model_ok = std::ranges::all_of(model, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!model_ok) return err::invalid("bad model name");

  // Folders are created only after the other checks have passed, so a request refused by those
  // leaves none behind.
  const auto folder = out.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) {
    // create_directories also succeeds for an existing folder that cannot be written to; only
    // opening a file there shows that.
    const auto probe = folder / ".corvantis-write-test";
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    // The stream reports just that it failed, so the reason is taken from errno, with EACCES when
    // that is 0.
    if (!f) ec = std::error_code(errno ? errno : EACCES, std::generic_category());
    f.close();
    // Removal has its own error code, so it cannot overwrite the result of the probe.
    std::error_code ignored;
    fs::remove(probe, ignored);
  }
  if (ec) return err::invalid(folder.string() + ": " + ec.message());

  ojson body;
  body["contents"] = ojson::array({{{"parts", std::move(parts)}}});
  body["generationConfig"] = std::move(config);
  return Ready{std::move(*key), std::move(model), std::move(body)};
}

// The result may point into j, so j has to outlive it.
const nlohmann::json& at_path(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  const nlohmann::json* v = &j;
  for (const char* k : keys) v = &util::member(*v, k);
  return *v;
}

// What Gemini's answer holds: the first inline image and the texts of its
// parts, joined by line feeds.
struct Answer {
  std::string note;
  std::string mime;
  std::string data;  // Base64
};

err::Result<Answer> image_of(const nlohmann::json& answer) {
  const auto& list = util::member(answer, "candidates");
  // Static because parts is a reference that may be bound to it; a null is no array, so the loop
  // is skipped.
  static const nlohmann::json none;
  const auto& parts = list.is_array() && !list.empty() ? at_path(list[0], {"content", "parts"}) : none;
  std::vector<std::string> texts;
  const nlohmann::json* inline_data = nullptr;
  if (parts.is_array()) {
    for (const auto& part : parts) {
      if (const auto& t = util::member(part, "text"); t.is_string()) texts.push_back(t.get<std::string>());
      // The first image wins, and the pointer refers into answer. The loop still runs on to
      // collect the texts of later parts.
      if (!inline_data && part.is_object() && part.contains("inlineData")) inline_data = &part["inlineData"];
    }
  }
  Answer out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.note += (i ? "\n" : "") + texts[i];
  // When the model declines, its words are often the only explanation, so they go into the error.
  if (!inline_data) return err::invalid(out.note.empty() ? "no image came back" : "no image came back: " + out.note);
  const auto& mime_v = util::member(*inline_data, "mimeType");
  out.mime = util::text_of(mime_v).value_or("image/png");
  const auto& data_v = util::member(*inline_data, "data");
  out.data = util::text_or_empty(data_v);
  return out;
}

// Leaves status unset, which tells post_image that the error did not come from a Gemini refusal.
std::unexpected<Failure> failure(std::unexpected<err::Error> e) {
  return std::unexpected(Failure{std::move(e.error())});
}

}  // namespace

std::optional<std::string> mime_of(std::string_view path) {
  const auto ext = fs::path(path).extension().string();
  // The extension includes its dot, so fewer than two characters means there is none or just a
  // dot. "a.PNG" gives ".PNG", then "png", then image/png.
  if (ext.size() < 2 || !util::valid_utf8(ext)) return std::nullopt;
  const auto lower = util::lower(std::string_view(ext).substr(1));
  for (const auto& [e, mime] : kKinds)
    if (e == lower) return std::string(mime);
  return std::nullopt;
}

std::optional<std::string> key_for(const settings::State& s, const std::string& out) {
  const std::string* best = nullptr;
  // Starting below 0 lets a keyed workspace that neither owns the path nor is active still be used
  // when nothing scores higher. An inactive owner (2) beats an active workspace elsewhere (1).
  int best_score = -1;
  for (const auto& w : s.workspaces) {
    if (!w.gemini_key || util::trim_space(*w.gemini_key).empty()) continue;
    int score = 0;
    if (usable(w.folder) && inside(fs::path(out), *w.folder)) score += 2;
    if (w.id == s.active) score += 1;
    if (score >= best_score) {
      best_score = score;
      best = &*w.gemini_key;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::expected<std::string, std::string> read_regular(const std::string& path, std::size_t limit) {
  // Non-blocking open: a FIFO would otherwise wait for a writer.
  const auto file = files::open_read(path.c_str(), O_NONBLOCK);
  const int fd = file.get();
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the very file read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const auto too_big = fmt::format("larger than {} MB", kMaxBytes / (1024 * 1024));
  // A limit below the maximum means earlier references used part of it, so the message speaks of
  // the images together.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(limit == kMaxBytes ? too_big : "the images together are " + too_big);
  std::string bytes;
  // The extra byte exposes growth: with size and limit both 100, the buffer holds 101, and a file
  // that grew gives got = 101, which is refused below.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until the end of the file or a full buffer.
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(too_big);  // it grew while read
  bytes.resize(got);
  return bytes;
}

boost::asio::awaitable<std::expected<Made, Failure>> generate(Gen body) {
  // Copied before body moves into the job, because the path is needed again when the image is
  // written.
  const std::string out = body.out;
  auto job = [g = std::move(body)] { return prepare(g); };
  auto ready = co_await runtime::blocking(std::move(job));
  if (!ready) co_return failure(std::unexpected(std::move(ready.error())));

  outside::Request req{.method = "POST",
                       .url = outside::base_url("gemini", "https://generativelanguage.googleapis.com") +
                              "/v1beta/models/" + ready->model + ":generateContent",
                       .headers = {{"x-goog-api-key", ready->key}, {"Content-Type", "application/json"}},
                       .body = ready->body.dump(),
                       .timeout = gemini_limit()};
  auto r = co_await outside::fetch(std::move(req));
  if (!r) co_return failure(err::failed(r.error()));
  // Parsed before the status is looked at, since a refusal explains itself in the JSON body. A
  // refusal whose body is not JSON is therefore reported as a decoding error, without its status.
  auto parsed = json_read::parse(r->body, false);
  if (!parsed) co_return failure(err::failed(fmt::format("error decoding response body: {}", parsed.error().message)));
  if (r->status < 200 || r->status > 299) {
    const auto& m = at_path(*parsed, {"error", "message"});
    // Gemini's message goes through redact together with the key before it is passed on.
    const auto text = m.is_string() ? outside::redact(m.get<std::string>(), ready->key) : "Gemini request failed";
    co_return std::unexpected(Failure{err::Error{err::Kind::failed, text}, r->status});
  }
  auto got = image_of(*parsed);
  if (!got) co_return failure(std::unexpected(std::move(got.error())));
  // Decoded before anything is written, so invalid Base64 leaves the output file untouched.
  auto bytes = base64::decode(got->data);
  if (!bytes) co_return failure(err::failed("the image is not valid Base64"));

  // The extension follows the type Gemini returned, not the one asked for: "/work/a.png" with
  // image/jpeg is written as "/work/a.jpg". An unlisted type is saved as png. Only the extension
  // differs from the path prepare checked, so its folder check still holds.
  std::string_view ext = "png";
  for (const auto& [e, m] : kKinds)
    if (m == got->mime) {
      ext = e;
      break;
    }
  auto file = fs::path(out).replace_extension(ext);
  // Capturing by reference works because file and bytes stay in this coroutine's frame while it
  // waits for the job.
  auto write = [&file, &bytes] { return files::write_local(file, *bytes); };
  if (auto w = co_await runtime::blocking(write); !w)
    co_return failure(err::invalid(file.string() + ": " + w.error().message()));
  // The Base64 text is handed on as received, so the image is not encoded a second time.
  co_return Made{.path = file.string(),
                 .mime = std::move(got->mime),
                 .bytes = bytes->size(),
                 .note = std::move(got->note),
                 .data = std::move(got->data)};
}

nlohmann::ordered_json to_json(const Made& m) {
  ojson out;
  out["path"] = m.path;
  out["mime"] = m.mime;
  out["bytes"] = m.bytes;
  out["note"] = m.note;
  out["data"] = m.data;
  return out;
}

runtime::task<http::Reply> post_image(http::Request&, Gen body) {
  auto made = co_await generate(std::move(body));
  // A refusal by Gemini keeps its own status, so a 429 reaches the client as 429; other errors
  // take the usual mapping.
  if (!made && made.error().status) co_return http::Reply::text(*made.error().status, made.error().error.text);
  co_return made ? http::Reply::json(to_json(*made)) : http::reply(made.error().error);
}

runtime::task<http::Reply> get_image(http::Request& req) {
  const auto it = req.query.find("path");
  // A missing parameter becomes an empty path, which has no extension and is refused like any
  // other non-image.
  const std::string path = it == req.query.end() ? std::string() : it->second;
  const auto mime = mime_of(path);
  if (!mime || !fs::path(path).is_absolute() || has_nul(path)) co_return http::bad("not an image path");
  auto job = [path] { return read_regular(path, kMaxBytes); };
  auto bytes = co_await runtime::blocking(std::move(job));
  // Whatever stopped the read, be it absence, size or file type, is answered with 404 and its
  // reason.
  if (!bytes) co_return http::Reply::text(404, bytes.error());
  // The type stays the extension's, so an image saved under another image
  // extension still shows.
  if (!looks_like_image(*bytes)) co_return http::bad("not an image path");
  co_return http::Reply::bytes(std::move(*bytes), *mime);
}

}  // namespace corvantis::image
