#pragma once
// A route table of every input kind whose handlers only echo what the router
// gave them: the fuzzers reach the router's whole judging without the side
// effects of the real handlers (launching agents, writing settings).
#include <vector>

#include "core/http/router.hpp"

namespace corvantis::fuzz {

struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::optional<bool> flag;
  static constexpr bool positional = true;
  static constexpr std::array field_rules{described::Field{"count", described::opt},
                                          described::Field{"flag", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Sample, (), (name, count, flag))

inline boost::asio::awaitable<http::Reply> echo(http::Request& r) {
  // Sizes only: decoded parameters need not be UTF-8.
  nlohmann::json j = {{"params", r.params.size()}, {"query", r.query.size()}, {"body", r.body.size()}};
  co_return http::Reply::json(j);
}

inline boost::asio::awaitable<http::Reply> typed_echo(http::Request&, Sample s) {
  co_return http::Reply::json(nlohmann::json{{"name", s.name.size()}, {"count", s.count}});
}

inline std::vector<http::Route> routes() {
  using http::Body;
  using http::Query;
  return {
      {"/api/state", "GET", Query::none, Body::none, &echo},
      {"/api/state", "PUT", Query::none, Body::json_any, &echo},
      {"/api/search", "GET", Query::map, Body::none, &echo},
      {"/api/local/{id}", "GET", Query::none, Body::none, &echo},
      {"/api/local/{id}/send", "POST", Query::map, Body::json, http::typed<Sample>(&typed_echo)},
      {"/api/bus/{a}/{b}", "DELETE", Query::none, Body::none, &echo},
      {"/api/upload", "POST", Query::map, Body::raw, &echo, 4096},
  };
}

}  // namespace corvantis::fuzz
