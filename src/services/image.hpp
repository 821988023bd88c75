#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"

// Images made or edited by the Gemini image model and saved on the
// operator's disk (agents call this through `generate_image`), and the image
// files the dashboard shows as thumbnails.
namespace corvantis::image {

struct Gen {
  std::string prompt;
  std::string out;
  std::vector<std::string> refs;
  std::optional<std::string> aspect;
  std::optional<std::string> model;

  static constexpr std::array field_rules{
      described::Field{"prompt", described::opt}, described::Field{"out", described::opt},
      described::Field{"refs", described::opt}, described::Field{"aspect", described::opt},
      described::Field{"model", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Gen, (), (prompt, out, refs, aspect, model))

// Gemini takes inline data up to about 20 MB per request: each reference,
// all references together and every served file stay within it.
inline constexpr std::size_t kMaxBytes = 20 * 1024 * 1024;

// The content type of a path by its extension (any letter case), or none.
std::optional<std::string> mime_of(std::string_view path);

// The Gemini key for an output path: the keyed workspace owning its folder
// (2) and being active (1) scores highest, the later one on a tie.
std::optional<std::string> key_for(const settings::State& s, const std::string& out);

// A regular file's bytes (a link to one is followed), at most `limit` of
// them; devices, pipes and folders are refused, so nothing blocks or grows
// without end. The error is the text shown after the path.
std::expected<std::string, std::string> read_regular(const std::string& path, std::size_t limit);

// An image made: the file written (the output path with the image type's
// extension), its type and size, the model's words beside it, its bytes in
// Base64.
struct Made {
  std::string path;
  std::string mime;
  std::size_t bytes = 0;
  std::string note;
  std::string data;
};
nlohmann::ordered_json to_json(const Made& m);
// Why no image was made; a refusal of Gemini's own keeps its status, which
// is passed on.
struct Failure {
  err::Error error;
  std::optional<unsigned> status;
};
// Checks the request, asks Gemini and writes the image it gives.
boost::asio::awaitable<std::expected<Made, Failure>> generate(Gen body);

// POST /api/image
runtime::task<http::Reply> post_image(http::Request& req, Gen body);
// GET /api/image?path=
runtime::task<http::Reply> get_image(http::Request& req);

}  // namespace corvantis::image
