// One request through the router: Host and Origin guard, path segments and
// their decoding, method, query string, content type, body limit, JSON syntax
// and the typed record.
#include "core/http/router.hpp"

#include "fuzz.hpp"
#include "routes.hpp"

using namespace corvantis;

// g++ 12 gives a coroutine lambda inside an extern "C" function the same
// symbol twice; the body lives in an ordinary function.
namespace {
int one_input(const std::uint8_t* data, std::size_t size) {
  static const http::Router router(fuzz::routes());
  fuzz::Input in(data, size);
  http::Request req;
  static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  req.method = methods[in.number<std::uint8_t>() % 6];
  const auto flags = in.number<std::uint8_t>();
  req.target = in.text(4096);
  const std::string_view t = req.target;
  const auto q = t.find('?');
  req.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query_string = std::string(t.substr(q + 1));
  req.headers.emplace_back("host", (flags & 1) ? in.text(256) : std::string("127.0.0.1:7777"));
  if (flags & 2) req.headers.emplace_back("origin", in.text(256));
  if (flags & 4) req.headers.emplace_back("host", "localhost");
  if (flags & 8) req.target_authority = in.text(256);
  req.headers.emplace_back("content-type", (flags & 16) ? in.text(256) : std::string("application/json"));
  std::string bytes = in.rest();
  http::BodySource body;
  if (flags & 32) body.length = bytes.size();
  body.read = [&bytes](std::size_t limit) -> boost::asio::awaitable<std::pair<http::BodySource::Fail, std::string>> {
    if (bytes.size() > limit) co_return std::pair{http::BodySource::Fail::too_large, std::string()};
    co_return std::pair{http::BodySource::Fail::none, bytes};
  };
  auto routed = fuzz::run(router.dispatch(req, body));
  if (routed.reply.status < 100 || routed.reply.status > 599) __builtin_trap();
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
