#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantis::server::detail {
struct Life;
}  // namespace corvantis::server::detail

namespace corvantis::http {

// One request as a handler sees it. The router fills in the parts that the
// route's inputs name, in order: path parameters, query, then the body.
struct Request {
  std::string method;                                        // "GET", "POST", …
  std::string target;                                        // as sent: path and query
  std::string path;                                          // without the query
  std::string query_string;                                  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::map<std::string, std::string> params;                 // path parameters, decoded
  std::map<std::string, std::string> query;                  // query map routes
  nlohmann::json json;                                       // JSON body routes
  std::string body;                                          // raw body routes
  std::size_t body_size = 0;                                 // bytes of the body read, any route
  bool http2 = false;
  // The authority of an absolute-form target ("http://host:port/path"), which
  // the loopback guard judges as well as the Host header.
  std::optional<std::string> target_authority;
  // The connection it came on, as the connection cap sees it (null when
  // served without the cap); see server::hold.
  server::detail::Life* life = nullptr;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return std::string_view(v);
    return std::nullopt;
  }
  const std::string& param(const std::string& name) const {
    static const std::string none;
    auto it = params.find(name);
    return it == params.end() ? none : it->second;
  }
};

}  // namespace corvantis::http
