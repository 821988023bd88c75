#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client for outside services. Every service's base URL can be
// pointed elsewhere (a loopback test server) by an environment variable.
namespace corvantis::outside {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // 0: no limit
};

struct Response {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::string header(std::string_view name) const;
};

// Sends one request on the calling thread (blocking). The error is the
// client's own text (no connection, time limit, TLS).
std::expected<Response, std::string> send(const Request& req);

// The same on the blocking pool.
boost::asio::awaitable<std::expected<Response, std::string>> fetch(Request req);

// The base URL of a service: CORVANTIS_URL_<SERVICE> when set, else fallback.
std::string base_url(std::string_view service, std::string_view fallback);

// "Not Found" for 404, and so on; empty for an unknown code.
std::string_view reason(unsigned status);

// The reply body as JSON, or an error text: the client's error; the decoding
// error when the body is not JSON (whatever the status); otherwise for a
// status outside 2xx, "404 Not Found: " and the body's error.message.
std::expected<nlohmann::json, std::string> judge_json(const std::expected<Response, std::string>& r);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(Request req);

// A client as callers hand it to the code that fetches for them: the time
// limit its requests carry when they set none of their own.
struct Client {
  std::chrono::milliseconds timeout{0};

  boost::asio::awaitable<std::expected<Response, std::string>> fetch(Request req) const;
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(Request req) const;
};

// The text with every occurrence of a secret (a key, a token) replaced, for
// error texts built from what an outside service answered.
std::string redact(std::string text, std::string_view secret);

// Form-encodes one query component (key or value).
std::string form_encode(std::string_view text);

}  // namespace corvantis::outside
