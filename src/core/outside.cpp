/*
 * Sends HTTP requests through libcurl and hands back either a reply or the reason there is none.
 * The work is done in send_detailed, which blocks its thread: it sets up that thread's curl
 * handle, lets on_header and on_body fill the Response, then sorts a failure by how far the
 * transfer got. send reduces that failure to its text, while the coroutines pass the same calls to
 * runtime::blocking. judge_json turns a reply into parsed JSON or a readable error, and the
 * remaining helpers build addresses, encode form text and mask secrets.
 */
#include "core/outside.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cctype>
#include <mutex>

#include "core/json_read.hpp"
#include "core/outside_detailed.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"

namespace corvantis::outside {
namespace {

// Several threads may send their first request at the same moment, so the process-wide setup runs
// under a once flag, ahead of the first handle.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The handle is null when curl could not create one; it then stays null for the life of the
// thread, and send_detailed reports that on each request.
struct Easy {
  CURL* h;
  Easy() : h(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(h); }
};

// One handle per thread keeps connections for reuse.
CURL* thread_handle() {
  thread_local Easy easy;
  return easy.h;
}

// One transfer's reply as it arrives.
struct Reading {
  Response* out;
  std::size_t max_body = 0;
  // Stays true once set, even when the headers are cleared for a later response; it separates a
  // failure while reading from one before any reply.
  bool began = false;      // a status line came: the server answered
  bool too_large = false;  // the body passed max_body and was dropped
};

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* r = static_cast<Reading*>(ud);
  const auto bytes = size * n;
  // Counted as it arrives (after decoding), so a reply of any size never
  // sits whole in memory: past the bound the transfer stops.
  if (r->max_body > 0 && r->out->body.size() + bytes > r->max_body) {
    r->too_large = true;
    // Swapping with an empty string gives the memory back at once, whereas clear() may keep the
    // capacity.
    std::string().swap(r->out->body);
    // A count other than the one delivered makes curl abort with a general write error, so
    // too_large is what identifies the cause afterwards.
    return 0;
  }
  r->out->body.append(p, bytes);
  return bytes;
}

// Curl calls this once per header line, the status line and the closing blank line included. Names
// are stored in lower case, and a repeated header keeps one entry per line in arrival order. The
// split is at the first colon, so a value like 10:30 stays whole.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* r = static_cast<Reading*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    r->began = true;
    r->out->headers.clear();  // a new response (after a redirect or 100)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r->out->headers.emplace_back(util::lower(util::trim(line.substr(0, colon))),
                                 std::string(util::trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Is the URL's host this machine (localhost, 127.0.0.0/8, ::1)? Read as
// the transfer reads it: a URL without a scheme is taken as http, and
// shortened IPv4 forms (127.1) come back written out.
bool loopback(const std::string& url) {
  // If the URL cannot be parsed, name stays empty, no test below matches, and the proxy settings
  // are left as they are.
  CURLU* u = curl_url();
  if (!u) return false;
  char* host = nullptr;
  std::string name;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
    name = util::lower(host);
  curl_free(host);
  curl_url_cleanup(u);
  // Curl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (auto zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  return false;
}

}  // namespace

// The comparison is exact and on_header stores lower-case names, so ask for "content-type", not
// "Content-Type". The first match wins; a missing header and an empty one both give an empty
// string.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::expected<Response, Failure> send_detailed(const Request& req, std::size_t max_body) {
  global_init();
  CURL* h = thread_handle();
  if (!h) return std::unexpected(Failure{Failure::Stage::before_reply, "could not start the HTTP client"});
  // Clears the options of the previous request, including its pointers to locals that are gone,
  // but keeps the open connections.
  curl_easy_reset(h);
  Response out;
  Reading reading{&out, max_body};
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip on uploads.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // A proxy in the environment is for the outside world: one that does not
  // exempt loopback would otherwise cut this program off from its own
  // server (and from stand-ins on this machine).
  if (loopback(req.url)) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Setting POSTFIELDS below would make the verb POST; this name overrides it, so PUT and PATCH
  // can carry a body the same way.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // Curl does not copy these bytes, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reading);
  // Keeps curl from using signals for timeouts, which are unsuitable when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses: an address from the settings must not make the
  // client read a local file (file://) or speak another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty string offers every encoding this curl build supports and has replies decoded before
  // on_body sees them.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // A declared length past the bound is refused before any body is read.
  if (max_body > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  // Covers the whole transfer, connecting included; with zero no limit is set.
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(hdrs);
  // The handle outlives this call but err does not, so the pointer must not stay behind.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // Two paths lead here: on_body passing the bound sets the flag, while a declared length over
    // it fails in curl without on_body having run.
    const bool too_large = reading.too_large || rc == CURLE_FILESIZE_EXCEEDED;
    std::string text = too_large ? fmt::format("reply body over {} bytes", max_body)
                       : err[0]  ? std::string(err)
                                 : std::string(curl_easy_strerror(rc));
    // Size is tested first, because an oversized reply has usually begun as well.
    const auto stage = too_large       ? Failure::Stage::too_large
                       : reading.began ? Failure::Stage::reading
                                       : Failure::Stage::before_reply;
    return std::unexpected(Failure{stage, fmt::format("error sending request for url ({}): {}", req.url, text)});
  }
  // Any completed exchange counts as success here, a 404 or 500 included; judging the status is
  // left to the caller.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  out.status = static_cast<unsigned>(code);
  return out;
}

std::expected<Response, std::string> send(const Request& req) {
  auto r = send_detailed(req);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

// The request is taken by value and moved into the job, so the job does not depend on the caller's
// copy.
boost::asio::awaitable<std::expected<Response, std::string>> fetch(Request req) {
  auto job = [req = std::move(req)] { return send(req); };
  co_return co_await runtime::blocking(std::move(job));
}

boost::asio::awaitable<std::expected<Response, Failure>> fetch_detailed(Request req, std::size_t max_body) {
  auto job = [req = std::move(req), max_body] { return send_detailed(req, max_body); };
  co_return co_await runtime::blocking(std::move(job));
}

// The service "files" is looked up as CORVANTIS_URL_FILES; a variable set to nothing counts as
// unset.
std::string base_url(std::string_view service, std::string_view fallback) {
  std::string name = "CORVANTIS_URL_";
  for (char c : service) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto v = util::env(name.c_str()); v && !v->empty()) return *v;
  return std::string(fallback);
}

// An empty result means there is no phrase to show, and judge_json then prints the number alone.
std::string_view reason(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "";
    default:
      return "";
  }
}

// The body is parsed before the status is looked at, so an error page that is not JSON gives the
// decoding error. Otherwise a 404 with {"error":{"message":"no such item"}} becomes "404 Not
// Found: no such item", and a 529 without such a message becomes "529: request failed".
std::expected<nlohmann::json, std::string> judge_json(const std::expected<Response, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  auto parsed = json_read::parse(r->body, false);
  if (!parsed) return std::unexpected(fmt::format("error decoding response body: {}", parsed.error().message));
  nlohmann::json body = std::move(*parsed);
  if (r->status < 200 || r->status > 299) {
    std::string message = "request failed";
    if (body.is_object()) {
      auto e = body.find("error");
      if (e != body.end() && e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) message = m->get<std::string>();
      }
    }
    auto phrase = reason(r->status);
    return std::unexpected(phrase.empty() ? fmt::format("{}: {}", r->status, message)
                                          : fmt::format("{} {}: {}", r->status, phrase, message));
  }
  return body;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> get_json(Request req) {
  auto r = co_await fetch(std::move(req));
  co_return judge_json(r);
}

boost::asio::awaitable<std::expected<Response, std::string>> Client::fetch(Request req) const {
  // Zero means the request named no timeout of its own. The qualified call below is needed, since
  // a plain fetch would find this member again.
  if (req.timeout.count() == 0) req.timeout = timeout;
  co_return co_await outside::fetch(std::move(req));
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> Client::get_json(Request req) const {
  if (req.timeout.count() == 0) req.timeout = timeout;
  co_return co_await outside::get_json(std::move(req));
}

std::string redact(std::string text, std::string_view secret) {
  // An empty secret matches at every position, so the loop would insert stars without end.
  if (secret.empty()) return text;
  // The search resumes after the three stars just written, so a secret that itself consists of
  // stars still ends the loop.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b&é" gives "a+b%26%C3%A9".
// The unsigned type keeps bytes above 0x7F valid for isalnum and two hex digits long.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace corvantis::outside
