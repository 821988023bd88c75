#include "core/http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cctype>
#include <cstdio>

#include "core/http/guard.hpp"
#include "core/log.hpp"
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

std::optional<std::map<std::string, std::string>> parse_query(std::string_view qs, std::string* error) {
  std::map<std::string, std::string> out;
  // Boost.URL 1.81 measures the parsed text again with strlen, reading up to
  // a NUL past a view's end: it is given a terminated copy.
  const std::string text(qs);
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) {
    // The parser's own text names its source files; the client gets a reason of ours.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    bool bad_pct = false;
    for (std::size_t i = qs.find('%'); i != std::string_view::npos && !bad_pct; i = qs.find('%', i + 1))
      bad_pct = i + 2 >= qs.size() || !hex(qs[i + 1]) || !hex(qs[i + 2]);
    if (error) *error = bad_pct ? "invalid percent-encoding" : "invalid character";
    return std::nullopt;
  }
  boost::urls::encoding_opts opts(true, false, false);
  for (auto p : boost::urls::params_view(text, opts)) out.insert_or_assign(p.key, p.value);
  return out;
}

Router::Router(std::vector<Route> table) {
  for (auto& r : table) {
    std::vector<std::string> segs;
    for (auto s : split_path(r.path)) segs.emplace_back(s);
    entries_.push_back({std::move(r), std::move(segs)});
  }
}

boost::asio::awaitable<Routed> Router::dispatch(Request& req, BodySource& body) const {
  Routed out;
  // The guard judges one Host; a request naming two is refused outright.
  if (std::ranges::count(req.headers, std::string_view("host"),
                         [](const auto& h) { return std::string_view(h.first); }) > 1) {
    out.reply = Reply::text(400, "more than one Host header");
    co_return out;
  }
  if (!guard::local_only(req.header("host"), req.header("origin")) ||
      (req.target_authority && !guard::local_only(*req.target_authority, std::nullopt))) {
    out.reply = Reply::empty(403);
    co_return out;
  }

  auto segs = split_path(req.path);
  const Route* hit = nullptr;
  std::map<std::string, std::string> params;
  std::string allow;
  bool bad_param = false;
  const bool head = req.method == "HEAD";
  for (const auto& c : entries_) {
    if (c.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> p;
    bool match = true, param_undecodable = false;
    for (std::size_t i = 0; i < segs.size() && match; ++i) {
      if (is_param(c.segments[i])) {
        if (segs[i].empty()) {
          match = false;
        } else if (auto d = decode_segment(segs[i])) {
          p.emplace(std::string(c.segments[i].substr(1, c.segments[i].size() - 2)), std::move(*d));
        } else {
          param_undecodable = true;
        }
      } else {
        match = c.segments[i] == segs[i];
      }
    }
    if (!match) continue;
    if (!allow.empty()) allow += ",";
    allow += c.route.method;
    if (c.route.method == "GET") allow += ",HEAD";
    if (!hit && (c.route.method == req.method || (head && c.route.method == "GET"))) {
      hit = &c.route;
      params = std::move(p);
      bad_param = param_undecodable;
    }
  }
  if (allow.empty()) {
    out.reply = Reply::empty(404);
    co_return out;
  }
  if (!hit) {
    out.reply = Reply::empty(405);
    out.reply.headers.emplace_back("allow", allow);
    co_return out;
  }
  if (bad_param) {
    out.reply = Reply::text(400, "Invalid URL: Cannot parse a path parameter");
    co_return out;
  }
  req.params = std::move(params);

  if (hit->query == Query::map) {
    std::string err;
    auto q = parse_query(req.query_string, &err);
    if (!q) {
      out.reply = Reply::text(400, "Failed to deserialize query string: " + err);
      co_return out;
    }
    req.query = std::move(*q);
  }

  if (hit->body == Body::json || hit->body == Body::json_any || hit->body == Body::json_text) {
    if (!json_content_type(req.header("content-type"))) {
      out.reply = Reply::text(415, "Expected request with `Content-Type: application/json`");
      co_return out;
    }
  }
  if (hit->body != Body::none) {
    if (body.length && *body.length > hit->limit) {
      out.reply = too_large();
      co_return out;
    }
    auto [fail, bytes] = co_await body.read(hit->limit);
    out.body_read = fail == BodySource::Fail::none;
    if (fail == BodySource::Fail::too_large) {
      out.reply = too_large();
      co_return out;
    }
    if (fail == BodySource::Fail::header_too_large) {
      out.reply = Reply::text(431, "Request header fields too large");
      co_return out;
    }
    if (fail == BodySource::Fail::malformed) {
      out.reply = Reply::text(400, "Failed to buffer the request body: malformed body");
      co_return out;
    }
    if (fail == BodySource::Fail::timeout) {
      out.reply = Reply::text(408, "Failed to buffer the request body: no data arrived in time");
      co_return out;
    }
    if (fail == BodySource::Fail::busy) {
      out.reply = Reply::text(503, "Failed to buffer the request body: too many request bodies in memory; try again");
      co_return out;
    }
    if (fail == BodySource::Fail::io) {
      out.reply = Reply::text(400, "Failed to buffer the request body: connection error");
      co_return out;
    }
    out.large = bytes.size() >= kLargeMessage;
    req.body_size = bytes.size();
    if (hit->body == Body::raw) {
      req.body = std::move(bytes);
    } else {
      auto refused = [&out](const json_read::ParseError& e) {
        out.reply = e.duplicate
                        ? Reply::text(422, "Failed to deserialize the JSON body into the target type: " + e.message)
                        : Reply::text(400, "Failed to parse the request body as JSON: " + e.message);
      };
      if (hit->body == Body::json_text) {
        // Room past the end lets the readers of the text skip their copies.
        bytes.reserve(bytes.size() + json_read::kReadAhead);
        if (auto checked = json_read::check(bytes, true); !checked) {
          refused(checked.error());
          co_return out;
        }
        req.body = std::move(bytes);
      } else {
        auto parsed = json_read::parse(bytes, hit->body == Body::json);
        if (!parsed) {
          refused(parsed.error());
          co_return out;
        }
        req.json = std::move(*parsed);
      }
    }
  }

  try {
    out.reply = co_await hit->handler(req);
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
