#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"

namespace corvantis::http {

using Handler = std::function<boost::asio::awaitable<Reply>(Request&)>;

// What a route takes from the request, besides its path parameters.
enum class Query { none, map };
// json: a typed record (a key given twice is refused); json_any: any JSON value;
// json_text: checked as json, but left as text in `body` for a handler that
// may settle a request without building the value (req.json stays null).
enum class Body { none, json, json_any, json_text, raw };

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Route {
  std::string_view path;    // "/api/local/{id}/send"
  std::string_view method;  // "GET", "POST", "PUT", "DELETE"
  Query query = Query::none;
  Body body = Body::none;
  Handler handler;
  std::size_t limit = kBodyLimit;
  // Runs once the route is known and before its body is read, with the
  // length the body declares: a reply it returns is the answer, and the body
  // is never read (nor charged to the memory of bodies being read).
  std::optional<Reply> (*before_body)(Request&, std::optional<std::size_t> length) = nullptr;
};

// A JSON-body handler taking its body as a typed record: a body of the wrong
// shape is answered 422 before the handler runs.
template <class T, class F>
Handler typed(F f) {
  return [f = std::move(f)](Request& r) -> boost::asio::awaitable<Reply> {
    T value{};
    if (auto e = json_read::convert(r.json, value))
      co_return Reply::text(422, "Failed to deserialize the JSON body into the target type: " + *e);
    co_return co_await f(r, std::move(value));
  };
}

// Reads a body up to a limit; how depends on the protocol.
struct BodySource {
  // too_large: past the body limit; header_too_large: trailer fields past
  // the header limit; malformed: framing that does not parse; timeout: no
  // byte of it arrived within the read timeout; busy: no room for it among
  // the bodies held in memory within the bounded wait; refused: `wanted`
  // said no while the body waited for room.
  enum class Fail { none, too_large, header_too_large, malformed, io, timeout, busy, refused };
  // Bytes of the body, or a failure.
  std::function<boost::asio::awaitable<std::pair<Fail, std::string>>(std::size_t limit)> read;
  // Announced length, when known (lets a too-large body be refused unread).
  std::optional<std::size_t> length;
  // Set by the router while it reads the body: whether the request is still
  // wanted, asked when the body has to wait for room.
  std::function<bool()> wanted;
};

// The outcome of routing one request.
struct Routed {
  Reply reply;
  bool body_read = false;  // false when the request's body was left unread
  bool large = false;      // a large body or reply: worth returning memory after it
};

// Matches requests against a route table: the loopback guard first, then
// the path, the method, the inputs in order, and the handler.
class Router {
 public:
  explicit Router(std::vector<Route> table);
  boost::asio::awaitable<Routed> dispatch(Request& req, BodySource& body) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segments;
    std::vector<bool> param;  // per segment: a "{name}" placeholder
  };
  // The route a request takes, checked up to its body; null when `reply`
  // is the answer.
  const Route* pick(Request& req, const BodySource& body, Reply& reply) const;
  std::vector<Entry> entries_;
  std::vector<std::vector<std::size_t>> by_count_;  // entries by segment count, in table order
};

// A query string as a map of text to text: pairs split at "&" and "=", "+"
// and valid "%XX" decoded, every other byte kept, bytes that are not UTF-8
// replaced by U+FFFD; a key given twice keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view qs);

}  // namespace corvantis::http
