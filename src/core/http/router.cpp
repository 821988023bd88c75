#include "core/http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>

#include "core/http/guard.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace corvantis::http {
namespace {

// Most paths have a few segments: they are split without an allocation.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments split_path(std::string_view path) {
  Segments out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t i = 1;
  for (;;) {
    auto j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool is_param(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

std::optional<std::string> decode_segment(std::string_view seg) {
  auto pct = boost::urls::make_pct_string_view(seg);
  if (!pct) return std::nullopt;
  return pct->decode();
}

// A JSON content type: application/json or application/<anything>+json.
bool json_content_type(std::optional<std::string_view> ct) {
  if (!ct) return false;
  auto essence = util::lower(util::trim(ct->substr(0, ct->find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  auto sub = std::string_view(essence).substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

constexpr std::size_t kLargeMessage = 256 * 1024;

Reply too_large() {
  return Reply::text(413, "Failed to buffer the request body: length limit exceeded");
}

// A failure nobody answered for inside the handler: its text is a library's,
// so it goes to the log and the client gets a plain one.
Reply escaped(const Request& req, const std::exception& e) {
  logs::line("{} {}: {}", req.method, req.path, e.what());
  return Reply::text(500, "the handler failed");
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view qs) {
  // Any query string fits a map of text to text, so none is refused: what
  // is not form encoding (a lone "%", "|", raw UTF-8) is kept as it came.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&hex](std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '+') {
        bytes += ' ';
      } else if (part[i] == '%' && i + 2 < part.size() && hex(part[i + 1]) >= 0 && hex(part[i + 2]) >= 0) {
        bytes += static_cast<char>(hex(part[i + 1]) * 16 + hex(part[i + 2]));
        i += 2;
      } else {
        bytes += part[i];
      }
    }
    return utf8::lossy(bytes);
  };
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= qs.size()) {
    auto amp = qs.find('&', at);
    if (amp == std::string_view::npos) amp = qs.size();
    const auto pair = qs.substr(at, amp - at);
    at = amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Router::Router(std::vector<Route> table) {
  for (auto& r : table) {
    std::vector<std::string> segs;
    for (auto s : split_path(r.path)) segs.emplace_back(s);
    std::vector<bool> param;
    for (const auto& seg : segs) param.push_back(is_param(seg));
    if (by_count_.size() <= segs.size()) by_count_.resize(segs.size() + 1);
    by_count_[segs.size()].push_back(entries_.size());
    entries_.push_back({std::move(r), std::move(segs), std::move(param)});
  }
}

namespace {

// The answer to a body that could not be read.
Reply unread(BodySource::Fail fail) {
  using Fail = BodySource::Fail;
  switch (fail) {
    case Fail::too_large:
      return too_large();
    case Fail::header_too_large:
      return Reply::text(431, "Request header fields too large");
    case Fail::malformed:
      return Reply::text(400, "Failed to buffer the request body: malformed body");
    case Fail::timeout:
      return Reply::text(408, "Failed to buffer the request body: no data arrived in time");
    case Fail::io:
      return Reply::text(400, "Failed to buffer the request body: connection error");
    case Fail::busy:
    case Fail::refused:
    case Fail::none:
      break;
  }
  return Reply::text(503, "Failed to buffer the request body: too many request bodies in memory; try again");
}

// Reads and checks the body a route takes; false when `out.reply` is the
// answer. A coroutine of its own, so that requests with no body do not
// carry its state.
boost::asio::awaitable<bool> take_body(const Route& route, Request& req, BodySource& body, Routed& out) {
  // The route's check before the body: at the head, again whenever the
  // body has to wait for room, and with the real length before the parse
  // (what was free at the head may be taken by then). Its first refusal
  // is the reply.
  std::optional<Reply> unwanted;
  auto wanted = [&](std::optional<std::size_t> length) {
    if (route.before_body && !unwanted) unwanted = route.before_body(req, length);
    return !unwanted;
  };
  if (!wanted(body.length)) {
    out.reply = std::move(*unwanted);
    co_return false;
  }
  if (route.before_body) body.wanted = [&] { return wanted(body.length); };
  auto [fail, bytes] = co_await body.read(route.limit);
  body.wanted = nullptr;
  out.body_read = fail == BodySource::Fail::none;
  if (fail != BodySource::Fail::none) {
    out.reply = fail == BodySource::Fail::refused && unwanted ? std::move(*unwanted) : unread(fail);
    co_return false;
  }
  out.large = bytes.size() >= kLargeMessage;
  req.body_size = bytes.size();
  if (!wanted(bytes.size())) {
    out.reply = std::move(*unwanted);
    co_return false;
  }
  if (route.body == Body::raw) {
    req.body = std::move(bytes);
  } else {
    auto refused = [&out](const json_read::ParseError& e) {
      out.reply = e.duplicate
                      ? Reply::text(422, "Failed to deserialize the JSON body into the target type: " + e.message)
                      : Reply::text(400, "Failed to parse the request body as JSON: " + e.message);
    };
    // Room past the end lets the readers of the text skip their copies.
    bytes.reserve(bytes.size() + json_read::kReadAhead);
    if (route.body == Body::json_text) {
      if (auto checked = json_read::check(bytes, true); !checked) {
        refused(checked.error());
        co_return false;
      }
      req.body = std::move(bytes);
    } else {
      auto parsed = json_read::parse(bytes, bytes.capacity(), route.body == Body::json);
      if (!parsed) {
        refused(parsed.error());
        co_return false;
      }
      req.json = std::move(*parsed);
      // The value owns its text now: the body's bytes are not kept while
      // the handler runs (a held prompt waits for minutes).
      std::string().swap(bytes);
    }
  }
  co_return true;
}

}  // namespace

const Route* Router::pick(Request& req, const BodySource& body, Reply& reply) const {
  // The guard judges one Host; a request naming two is refused outright.
  if (std::ranges::count(req.headers, std::string_view("host"),
                         [](const auto& h) { return std::string_view(h.first); }) > 1) {
    reply = Reply::text(400, "more than one Host header");
    return nullptr;
  }
  if (!guard::local_only(req.header("host"), req.header("origin")) ||
      (req.target_authority && !guard::local_only(*req.target_authority, std::nullopt))) {
    reply = Reply::empty(403);
    return nullptr;
  }

  const auto segs = split_path(req.path);
  // Only routes with as many segments can match; their literal segments are
  // compared before any parameter is decoded.
  static const std::vector<std::size_t> kNone;
  const auto& group = segs.size() < by_count_.size() ? by_count_[segs.size()] : kNone;
  auto matches = [&segs](const Entry& c) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (c.param[i] ? segs[i].empty() : c.segments[i] != segs[i]) return false;
    }
    return true;
  };
  const bool head = req.method == "HEAD";
  const Entry* hit = nullptr;
  bool any = false;
  for (auto at : group) {
    const auto& c = entries_[at];
    if (!matches(c)) continue;
    any = true;
    if (c.route.method == req.method || (head && c.route.method == "GET")) {
      hit = &c;
      break;
    }
  }
  if (!any) {
    reply = Reply::empty(404);
    return nullptr;
  }
  if (!hit) {
    std::string allow;
    for (auto at : group) {
      const auto& c = entries_[at];
      if (!matches(c)) continue;
      if (!allow.empty()) allow += ",";
      allow += c.route.method;
      if (c.route.method == "GET") allow += ",HEAD";
    }
    reply = Reply::empty(405);
    reply.headers.emplace_back("allow", std::move(allow));
    return nullptr;
  }
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!hit->param[i]) continue;
    auto d = decode_segment(segs[i]);
    if (!d) {
      reply = Reply::text(400, "Invalid URL: Cannot parse a path parameter");
      return nullptr;
    }
    const auto& name = hit->segments[i];
    params.emplace(name.substr(1, name.size() - 2), std::move(*d));
  }
  req.params = std::move(params);
  const Route& route = hit->route;

  if (route.query == Query::map) req.query = parse_query(req.query_string);

  if (route.body == Body::json || route.body == Body::json_any || route.body == Body::json_text) {
    if (!json_content_type(req.header("content-type"))) {
      reply = Reply::text(415, "Expected request with `Content-Type: application/json`");
      return nullptr;
    }
  }
  if (route.body != Body::none && body.length && *body.length > route.limit) {
    reply = too_large();
    return nullptr;
  }
  return &route;
}

boost::asio::awaitable<Routed> Router::dispatch(Request& req, BodySource& body) const {
  Routed out;
  const Route* const hit = pick(req, body, out.reply);
  if (!hit) co_return out;
  const Route& route = *hit;
  if (route.body != Body::none && !co_await take_body(route, req, body, out)) co_return out;

  try {
    out.reply = co_await route.handler(req);
  } catch (const util::Fault&) {
    throw;  // the operation stops: no reply
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // client went away
    out.reply = escaped(req, e);
  } catch (const std::exception& e) {
    out.reply = escaped(req, e);
  } catch (...) {
    out.reply = Reply::text(500, "the handler failed");
  }
  out.large = out.large || out.reply.body.size() >= kLargeMessage;
  co_return out;
}

}  // namespace corvantis::http
