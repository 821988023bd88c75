// The permission hook's input: its query and JSON body through the router
// into the real hook handler (answered at once: the wait is zero), and the
// wait parameter's reader.
#include "coordination/approvals.hpp"
#include "core/http/router.hpp"
#include "fuzz.hpp"

using namespace corvantis;

// g++ 12 gives a coroutine lambda inside an extern "C" function the same
// symbol twice; the body lives in an ordinary function.
namespace {
int one_input(const std::uint8_t* data, std::size_t size) {
  fuzz::home();
  static const http::Router router(
      {{"/api/hook/permission", "POST", http::Query::map, http::Body::json_any, &approvals::post_hook_permission}});
  fuzz::Input in(data, size);
  (void)approvals::parse_wait(in.text(64));
  http::Request req;
  req.method = "POST";
  req.path = "/api/hook/permission";
  req.query_string = "wait=0";
  req.target = req.path + "?" + req.query_string;
  req.headers = {{"host", "127.0.0.1:7777"}, {"content-type", "application/json"}};
  std::string bytes = in.rest();
  http::BodySource body;
  body.length = bytes.size();
  body.read = [&bytes](std::size_t) -> boost::asio::awaitable<std::pair<http::BodySource::Fail, std::string>> {
    co_return std::pair{http::BodySource::Fail::none, bytes};
  };
  auto routed = fuzz::run(router.dispatch(req, body));
  if (routed.reply.status != 204 && routed.reply.status != 400) __builtin_trap();
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
