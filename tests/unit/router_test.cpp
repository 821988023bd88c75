// The HTTP layer and the router, served in this process with a table of
// test routes, over HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "core/http/limits.hpp"
#include "core/http/server.hpp"
#include "core/runtime.hpp"
#include "core/util.hpp"
#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
namespace asio = boost::asio;
using http::Reply;
using http::Request;
using testing_support::request;

// Target type of the typed route at /t/json. JsonBodyRejections relies on its shape: name has no
// rule below and must be present and a string, while count and flag may be left out.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::optional<bool> flag;

  // A field marked opt keeps its default when the body lacks it, so {"name":"a"} comes back with
  // count 0 and flag null. Dropping a rule here would turn such bodies into 422 answers.
  static constexpr std::array field_rules{described::Field{"count", described::opt},
                                          described::Field{"flag", described::opt}};
};
// The members have to be listed again here, since reflection sees just what this macro names. A
// field added to the struct must be added to this list too.
BOOST_DESCRIBE_STRUCT(Sample, (), (name, count, flag))

std::atomic<int> g_hold_cancelled{0};
// How many calls of hold are between their start and their end. Tests poll it to learn that their
// requests have reached the handler, so it has to be back at zero before a test that expects an
// exact count.
std::atomic<int> g_holding{0};
// Guards g_timers, which handlers append to on the server's threads while release_all empties it
// from the test's thread.
std::mutex g_timers_mu;
// Weak pointers, so that the list does not keep the timer of a finished request alive. Entries
// that have expired stay until release_all clears the list, and lock() passes over them.
std::vector<std::weak_ptr<asio::steady_timer>> g_timers;

// Ends every held request (their timers fire early).
void release_all() {
  std::lock_guard lock(g_timers_mu);
  // A timer object must not be touched by two threads at once, so the change is posted to the
  // timer's own executor instead of made here. The lambda holds a shared_ptr, which keeps the
  // timer alive until it has run. The expiry of min() doubles as the mark by which hold tells a
  // release from a cancelled request.
  for (auto& w : g_timers)
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->expires_at(asio::steady_timer::time_point::min()); });
  g_timers.clear();
}

// Waits up to 60 seconds, then answers "released". It ends early in two ways: release_all moves
// the expiry to min(), which still gives the normal answer, or the wait is cancelled from outside,
// which counts in g_hold_cancelled and throws.
asio::awaitable<Reply> hold(Request&) {
  auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(60));
  {
    std::lock_guard lock(g_timers_mu);
    // The timer is listed before g_holding goes up. A test that has seen g_holding reach N can
    // therefore call release_all and be sure that all N timers are in the list.
    g_timers.push_back(t);
  }
  ++g_holding;
  // A destructor does the counting down, so g_holding falls whether the coroutine returns, throws
  // or has its frame destroyed while suspended.
  struct Done {
    ~Done() { --g_holding; }
  } done;
  boost::system::error_code ec;
  // redirect_error puts the outcome into ec instead of throwing, because an aborted wait has two
  // meanings here that the next lines must tell apart.
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Moving a timer's expiry aborts the wait in progress, so a release also arrives as
  // operation_aborted. The expiry decides: min() means released, the original time means that the
  // request was cancelled. If the release came before the wait began, the wait simply completes at
  // once without an error.
  if (ec == asio::error::operation_aborted && t->expiry() != asio::steady_timer::time_point::min()) {
    ++g_hold_cancelled;
    throw boost::system::system_error(ec);
  }
  co_return Reply::text(200, "released");
}

// The routes that the tests below ask for. Order matters, since the first route that fits wins.
// The optional last value of an entry is its own body limit: /t/raw takes 11 MiB, so the 3 MiB
// body of BodyLimits passes there and the 12 MiB one does not.
std::vector<http::Route> table() {
  using http::Body;
  using http::Query;
  auto ok = [](Request&) -> asio::awaitable<Reply> { co_return http::ok(); };
  return {
      {"/", "GET", Query::none, Body::none,
       [](Request&) -> asio::awaitable<Reply> { co_return Reply::bytes("root", "text/html"); }},
      {"/t/get", "GET", Query::none, Body::none, ok},
      {"/t/get", "PUT", Query::none, Body::none, ok},
      {"/t/json", "POST", Query::none, Body::json,
       http::typed<Sample>([](Request&, Sample s) -> asio::awaitable<Reply> {
         // An unset flag is written as null rather than left out. nlohmann::json sorts object
         // keys, which is why the tests expect count, flag, name in that order.
         co_return Reply::json(nlohmann::json{
             {"name", s.name}, {"count", s.count}, {"flag", s.flag ? nlohmann::json(*s.flag) : nlohmann::json()}});
       })},
      {"/t/any", "POST", Query::none, Body::json_any,
       [](Request& r) -> asio::awaitable<Reply> { co_return Reply::json(r.json); }},
      {"/t/raw", "POST", Query::none, Body::raw,
       [](Request& r) -> asio::awaitable<Reply> { co_return Reply::text(200, std::to_string(r.body.size())); },
       11 * 1024 * 1024},
      {"/t/query", "GET", Query::map, Body::none,
       [](Request& r) -> asio::awaitable<Reply> { co_return Reply::json(nlohmann::json(r.query)); }},
      {"/t/item/{id}", "GET", Query::none, Body::none,
       [](Request& r) -> asio::awaitable<Reply> { co_return Reply::text(200, r.param("id")); }},
      // Listed after the placeholder route above, which therefore wins a GET.
      {"/t/item/special", "GET", Query::none, Body::none,
       [](Request&) -> asio::awaitable<Reply> { co_return Reply::text(200, "literal"); }},
      {"/t/item/special", "POST", Query::none, Body::none,
       [](Request&) -> asio::awaitable<Reply> { co_return Reply::text(200, "literal post"); }},
      {"/t/hold", "GET", Query::none, Body::none, hold},
      // Both throw after their first suspension, as a real handler would.
      {"/t/throw", "GET", Query::none, Body::none,
       [](Request&) -> asio::awaitable<Reply> {
         // Posting to the own executor suspends the coroutine once, so the exception leaves it
         // when it is resumed and not during the first call.
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         // g_holding goes up and down in pairs and does not fall below zero, so this condition
         // holds and the handler throws.
         if (g_holding >= 0) throw std::runtime_error("handler broke");
         co_return http::ok();
       }},
      {"/t/throw-other", "GET", Query::none, Body::none,
       [](Request&) -> asio::awaitable<Reply> {
         co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
         // An int is not a std::exception: a server that caught just that type would let this one
         // escape. It must end in a 500 like the other.
         if (g_holding >= 0) throw 7;
         co_return http::ok();
       }},
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Starts the server once for the whole process. The static local runs its initializer a single
  // time even if the suite is set up again, as with --gtest_repeat. If the initializer throws, the
  // static stays unset and the next call tries again.
  static void SetUpTestSuite() {
    static bool started = [] {
      // Short read timeouts: a held request outlives them many times over.
      ::setenv("CORVANTIS_HTTP_READ_MS", "500", 1);
      // The environment variable is set before this call, so that the short timeout is in place
      // before the server runs. Port 0 lets the system choose a free port, and bound_port()
      // reports it afterwards.
      runtime::start();
      auto r = server::bind("127.0.0.1:0");
      if (!r) throw std::runtime_error(r.error());
      server::serve(std::make_shared<const http::Router>(table()));
      return true;
    }();
    (void)started;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server::bound_port()) + path; }
  std::string authority() { return "127.0.0.1:" + std::to_string(server::bound_port()); }
};

// Paths must match exactly, and a path that exists under other methods gives 405 instead of 404.
// Allow joins the methods of all routes on that path: GET and PUT are in the table, and HEAD comes
// along with GET.
TEST_F(RouterTest, NotFoundMethodNotAllowedAndHead) {
  auto r = request("GET", url("/nope"));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "");
  r = request("GET", url("/t/get/"));  // no redirect for a trailing slash
  EXPECT_EQ(r.status, 404u);
  r = request("DELETE", url("/t/get"));
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("allow"), "GET,HEAD,PUT");
  r = request("HEAD", url("/"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // HEAD sends the headers a GET would have, so the length is that of "root", 4 bytes, although no
  // body follows.
  EXPECT_EQ(r.header("content-length"), "4");
  EXPECT_EQ(r.header("content-type"), "text/html");
  r = request("GET", url("/t/item/a%20b"));
  EXPECT_EQ(r.body, "a b");
}

// The first route in table order whose path and method fit answers; a
// placeholder is decoded only for the route that answers.
TEST_F(RouterTest, TheFirstFittingRouteAnswers) {
  // body and allow are compared whole. An empty allow means that the header is missing or empty,
  // so answers other than 405 must not carry one.
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body, allow;
  };
  // A POST to /t/item/special passes over the placeholder route, which fits the path but not the
  // method, and reaches the later literal one. A POST to /t/item/%zz fits that path with no POST
  // route, so it is a 405 and the bad escape is not looked at; the GET does answer there and gives
  // 400. A placeholder takes exactly one segment that is not empty, hence the two 404 rows.
  const Case cases[] = {
      {"GET", "/t/item/special", 200, "special", ""},
      {"POST", "/t/item/special", 200, "literal post", ""},
      {"GET", "/t/item/%zz", 400, "Invalid URL: Cannot parse a path parameter", ""},
      {"POST", "/t/item/%zz", 405, "", "GET,HEAD"},
      {"POST", "/t/item/", 404, "", ""},
      {"GET", "/t/item/a/b", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, GuardRunsBeforeRouting) {
  // The path has no route, so a 404 here would show that routing ran first. The 403 must win.
  auto r = request("GET", url("/nope"), {}, {{"Host", "evil.com"}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), "");
  r = request("GET", url("/t/get"), {}, {{"Origin", "http://evil.com"}});
  EXPECT_EQ(r.status, 403u);
  // Ports play no part in the guard: neither 1 nor 5173 is the server's port, yet both names are
  // loopback and the request passes.
  r = request("GET", url("/t/get"), {}, {{"Host", "localhost:1"}, {"Origin", "http://localhost:5173"}});
  EXPECT_EQ(r.status, 200u);
}

TEST_F(RouterTest, JsonBodyRejections) {
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  // The rows follow the order of the checks: a wrong or missing content type gives 415, text that
  // is not JSON or not UTF-8 gives 400, and sound JSON of the wrong shape gives 422. A repeated
  // key, a null name and a fraction for an integer count as shape errors. Unknown keys are
  // ignored, and both a charset parameter and a +json suffix are accepted. For the 200 rows prefix
  // holds the complete expected answer.
  const Case cases[] = {
      {"text/plain", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"name":)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":"a"} x)", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{\"name\":\"\xff\xfe\"}", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"name":5})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"count":1})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"name":"a","name":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"name":null})", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"name":"a","count":1.5})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"([1])", 422, "Failed to deserialize the JSON body into the target type: "},
      {"application/json; charset=utf-8", R"({"name":"a","extra":1})", 200, R"({"count":0,"flag":null,"name":"a"})"},
      {"application/vnd.api+json", R"({"name":"a","flag":true})", 200, R"({"count":0,"flag":true,"name":"a"})"},
  };
  for (const auto& c : cases) {
    testing_support::Headers h;
    // An empty content_type in a row stands for sending no such header at all.
    if (!c.content_type.empty()) h.emplace_back("Content-Type", c.content_type);
    auto r = request("POST", url("/t/json"), c.body, h);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      // What the body held comes back, if at all, as UTF-8.
      EXPECT_TRUE(util::valid_utf8(r.body)) << r.body;
    }
  }
  // Any JSON value: a key given twice is not a shape error there.
  auto r = request("POST", url("/t/any"), R"({"a":1,"a":2})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200u);
}

TEST_F(RouterTest, BodyLimits) {
  // Blanks alone are not valid JSON, so this body would be a 400 if it were parsed. The 413 shows
  // that the size is judged first.
  std::string three_mb(3 * 1024 * 1024, ' ');
  auto r = request("POST", url("/t/any"), three_mb, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  r = request("POST", url("/t/raw"), three_mb);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, std::to_string(three_mb.size()));
  r = request("POST", url("/t/raw"), std::string(12 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.status, 413u);
  // A route that reads no body ignores one, however large.
  r = request("PUT", url("/t/get"), std::string(3 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.status, 200u);
}

TEST_F(RouterTest, ChunkedBodyOverTheLimit) {
  // With chunked encoding there is no Content-Length to refuse by, so the server has to count the
  // bytes as they arrive. curl takes the body from its standard input, the last argument of run.
  auto res =
      testing_support::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: chunked",
                            "-H", "Content-Type: application/json", "--data-binary", "@-", url("/t/any")},
                           {}, std::string(3 * 1024 * 1024, ' '));
  EXPECT_EQ(res.out, "413");
}

// A map of text to text takes any query string: what is not form encoding
// is kept as it came, as sent by a browser or typed into a terminal.
TEST_F(RouterTest, QueryMap) {
  struct Case {
    std::string query;
    nlohmann::json map;
  };
  // Pairs are split before they are decoded, so the %26 and %3D in c end up in its value. A later
  // key replaces an earlier one, + becomes a space, an empty pair is dropped and only the first =
  // of a pair separates. Broken escapes stay as text while good ones next to them are decoded:
  // %4g%41 becomes %4gA. Decoded bytes that are not UTF-8 turn into U+FFFD, in keys as well as
  // values.
  const Case cases[] = {
      {"a=1&b=x+y&c=%26d%3D1&a=2", {{"a", "2"}, {"b", "x y"}, {"c", "&d=1"}}},
      {"q=caf\xC3\xA9", {{"q", "caf\xC3\xA9"}}},
      {"q=a|b", {{"q", "a|b"}}},
      {"q=50%", {{"q", "50%"}}},
      {"a=[1]", {{"a", "[1]"}}},
      {"a=%zz&b=%2&c=%4g%41", {{"a", "%zz"}, {"b", "%2"}, {"c", "%4gA"}}},
      {"q=%FF%C3%A9&k%C3=v", {{"q", "\xEF\xBF\xBD\xC3\xA9"}, {"k\xEF\xBF\xBD", "v"}}},
      {"refresh&&x==y&=z", {{"refresh", ""}, {"x", "=y"}, {"", "z"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The request is written by hand so that bytes such as |, [ or a bare % reach the server
    // unchanged.
    auto text = testing_support::raw_exchange(server::bound_port(), "GET /t/query?" + c.query + " HTTP/1.1\r\nHost: " +
                                                                        authority() + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(testing_support::final_status(text), 200u) << text;
    EXPECT_EQ(nlohmann::json::parse(text.substr(text.find("\r\n\r\n") + 4)), c.map);
    // The same table is put to the parser directly, so a failure shows whether the parser or the
    // path through the server is at fault.
    EXPECT_EQ(nlohmann::json(http::parse_query(c.query)), c.map);
  }
}

// Found by fuzzing: the reader took a view's text up to the next NUL, past
// the view's end (AddressSanitizer: heap-buffer-overflow).
TEST(ParseQuery, ReadsOnlyTheViewItIsGiven) {
  // The views end inside a longer string on purpose. The first 8 characters are "a=1&b=2%", with
  // the digits 41 just behind the end: a parser that looked past it would give "2A" instead of
  // "2%".
  const std::string whole = "a=1&b=2%41";
  EXPECT_EQ(http::parse_query(std::string_view(whole).substr(0, 3)), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(http::parse_query(std::string_view(whole).substr(0, 0)).empty());
  EXPECT_EQ(http::parse_query(std::string_view(whole).substr(0, 8)),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2%"}}));
}

// A proxy's absolute-form target is routed by its path; its authority is
// judged by the loopback guard as well as the Host header.
TEST_F(RouterTest, AbsoluteFormTargets) {
  const auto port = server::bound_port();
  const std::string self = authority();
  struct Case {
    std::string target, host;
    unsigned status;
  };
  // Both names must be loopback, the one in the target and the one in Host, so either being
  // foreign gives 403. The name is compared whole, which is why 127.0.0.1.evil.example fails. User
  // information before the host is refused too, and the scheme may be in capitals.
  const Case cases[] = {
      {"http://" + self + "/t/get", self, 200},
      {"HTTP://" + self + "/t/item/a%20b?x=1", self, 200},
      {"http://localhost:" + std::to_string(port) + "/t/get", self, 200},
      {"http://" + self, self, 200},  // no path: the root
      {"http://evil.example/t/get", self, 403},
      {"http://127.0.0.1.evil.example/t/get", self, 403},
      {"http://" + self + "/t/get", "evil.example", 403},
      {"http://user@" + self + "/t/get", self, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host);
    auto text = testing_support::raw_exchange(
        port, "GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing_support::final_status(text), c.status) << text;
  }
  // A status alone does not show which route answered. This body proves that the path was cut out
  // of the target and its placeholder decoded.
  auto text = testing_support::raw_exchange(
      port, "GET http://" + self + "/t/item/a%20b HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(text.find("\r\n\r\na b"), std::string::npos) << text;
}

TEST_F(RouterTest, ExpectContinue) {
  // curl prints just the body of the final answer here, so an interim 100 response does not show
  // up in the output.
  auto res = testing_support::run({"curl", "-s", "-H", "Expect: 100-continue", "-H", "Content-Type: application/json",
                                   "--data-binary", R"({"name":"x"})", url("/t/json")});
  EXPECT_EQ(res.out, R"({"count":0,"flag":null,"name":"x"})");
}

// A body of known length is read straight into its own memory: pieces that
// arrive apart, the head alone first, must join whole, and a request sent
// right behind the body on the same connection must still be read as one.
TEST_F(RouterTest, BodyInPiecesThenAPipelinedRequest) {
  // The JSON text is 300 * 1024 letters and two quotes, 307,202 bytes. Plain letters need no
  // escapes, so what the route parses and writes back must equal what was sent, byte for byte.
  const std::string text(300 * 1024, 'a');
  const std::string body = nlohmann::json(text).dump();
  auto fd = testing_support::connect_loopback(server::bound_port());
  ASSERT_TRUE(testing_support::send_all(fd.get(),
                                        "POST /t/any HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n"));
  // These add up to 304,097 bytes. The remaining 3,105 go out in the last write, together with the
  // next request.
  const std::size_t pieces[] = {1, 4096, 100'000, 200'000};
  std::size_t at = 0;
  for (const auto n : pieces) {
    // Without the pause the kernel could join the writes, and the server would see fewer, larger
    // pieces. The first pause also lets the head arrive alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(testing_support::send_all(fd.get(), std::string_view(body).substr(at, n)));
    at += n;
  }
  // The end of the body and the second request share one write, so a single read may return both,
  // and bytes past Content-Length must be kept for the next request. Connection: close on that
  // request makes the server hang up, which ends the read loop below.
  ASSERT_TRUE(testing_support::send_all(
      fd.get(), body.substr(at) + "GET /t/item/next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  const auto first = got.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos) << got.substr(0, 200);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  // Exactly body.size() bytes after the first blank line are compared, because the second response
  // follows directly behind them.
  EXPECT_EQ(got.compare(first + 4, body.size(), body), 0) << "the body came back changed";
  EXPECT_TRUE(got.ends_with("\r\n\r\nnext")) << got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
}

TEST_F(RouterTest, Http2AnswersLikeHttp1) {
  // The first mode speaks HTTP/2 from the first byte, the second starts with an HTTP/1.1 request
  // that asks for an upgrade. The version 2 printed by curl shows that the upgrade took place.
  for (const char* mode : {"--http2-prior-knowledge", "--http2"}) {
    auto res = testing_support::run({"curl", "-s", mode, "-w", "\n%{http_version} %{http_code}", url("/t/get")});
    EXPECT_EQ(res.out, "{\"ok\":true}\n2 200") << mode;
    res = testing_support::run(
        {"curl", "-s", mode, "-o", "/dev/null", "-w", "%{http_code}", "-X", "DELETE", url("/t/get")});
    EXPECT_EQ(res.out, "405") << mode;
    res = testing_support::run(
        {"curl", "-s", mode, "-H", "Content-Type: text/plain", "--data-binary", "{}", url("/t/json")});
    EXPECT_EQ(res.out, "Expected request with `Content-Type: application/json`") << mode;
  }
  // Over HTTP/2 curl sends a given Host header as :authority, so this puts the foreign name before
  // the same guard.
  auto res = testing_support::run({"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                                   "-H", "Host: evil.com", url("/t/get")});
  EXPECT_EQ(res.out, "403");
  res = testing_support::run({"curl", "-s", "--http2-prior-knowledge", "-I", url("/")});
  EXPECT_NE(res.out.find("content-length: 4"), std::string::npos) << res.out;
  res = testing_support::run({"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                              "--data-binary", "@-", url("/t/raw")},
                             {}, std::string(12 * 1024 * 1024, 'x'));
  EXPECT_EQ(res.out, "413");
}

// A minimal HTTP/2 client over a blocking socket: it sends a request's
// HEADERS, and DATA only when asked, so a test can see what the server does
// before a body arrives.
class H2Client {
 public:
  // The session keeps a pointer to this object as its user data, so the client has to stay where
  // it was built.
  explicit H2Client(unsigned short port) {
    fd_ = testing_support::connect_loopback(port);
    // A receive gives up after 200 ms, so a pump that reads cannot hang when the server is silent.
    // With its default of 50 rounds, status() then ends after about 10 seconds.
    timeval tv{0, 200'000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    // Records the status under its stream's id, which lets several open streams be told apart.
    // Other header fields are ignored.
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
                std::size_t vl, std::uint8_t, void* ud) {
          if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
            static_cast<H2Client*>(ud)->status_[f->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*) { return 0; });
    // nghttp2 copies the callback table into the session, so the table can be freed right after
    // this.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // SETTINGS must be the first frame a client sends. The pump sends it with the connection
    // preface and does not wait for an answer.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    pump(false);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  // Opens a POST stream without ending it: its body is still to come.
  std::int32_t open(const std::string& host, const std::string& path, std::optional<std::size_t> length) {
    std::vector<std::pair<std::string, std::string>> h = {{":method", "POST"},
                                                          {":scheme", "http"},
                                                          {":authority", host},
                                                          {":path", path},
                                                          {"content-type", "application/json"}};
    if (length) h.emplace_back("content-length", std::to_string(*length));
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : h)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    // Stream id -1 asks nghttp2 for a new stream, whose id is returned. Without the END_STREAM
    // flag the server must expect a body. nghttp2 copies the fields, since no NO_COPY flag is set,
    // so h and nva may go out of scope.
    auto id = nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
    pump(false);
    return id;
  }
  // Sends and reads until the stream has a status or the time is up.
  std::optional<int> status(std::int32_t id, int rounds = 50) {
    // Each round sends what is queued and reads at most once. The status may already be known from
    // a read made for another stream, and then nothing is read.
    for (int i = 0; i < rounds && !status_.count(id); ++i) pump(true);
    if (!status_.count(id)) return std::nullopt;
    return status_[id];
  }
  // How much the server lets the client send on that stream now.
  std::int32_t window(std::int32_t id) { return nghttp2_session_get_stream_remote_window_size(session_, id); }

 private:
  // Moves bytes between the session and the socket, as nghttp2 does no I/O itself. A send that
  // fails or comes up short ends the call.
  void pump(bool read) {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      if (::send(fd_.get(), data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    if (!read) return;
    std::uint8_t buf[65536];
    auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n));
    // What was just read can queue frames in reply, such as the acknowledgement of the server's
    // SETTINGS, so the session is drained a second time.
    for (ssize_t m; (m = nghttp2_session_mem_send(session_, &data)) > 0;)
      if (::send(fd_.get(), data, static_cast<std::size_t>(m), MSG_NOSIGNAL) != m) return;
  }
  files::Fd fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, int> status_;
};

// Refusals are judged on the HEADERS frame: the answer comes before any of
// the body is sent, and a client may not push more than one budget step per
// stream ahead of its route (room the body budget has already granted).
TEST_F(RouterTest, Http2RefusesOnTheHeadersFrame) {
  H2Client c(server::bound_port());
  // Three streams on one connection: a foreign authority, a declared 10 MiB on a route that
  // refuses even 3 MiB, and a body without a length on /t/raw, which the headers give no reason to
  // refuse. No DATA is sent on any of them, so the two statuses must come from the HEADERS alone.
  const auto forbidden = c.open("evil.example", "/t/any", 10 * 1024 * 1024);
  const auto too_long = c.open(authority(), "/t/any", 10 * 1024 * 1024);
  const auto undeclared = c.open(authority(), "/t/raw", std::nullopt);
  EXPECT_EQ(c.status(forbidden), 403);
  EXPECT_EQ(c.status(too_long), 413);
  // Asked after status(), whose reads have also taken in the window settings that the server sent
  // ahead of its answers.
  EXPECT_LE(c.window(undeclared), static_cast<std::int32_t>(server::detail::kBodyStep));
  EXPECT_LE(c.window(forbidden), static_cast<std::int32_t>(server::detail::kBodyStep));
}

// DATA that contradicts the declared content-length resets that stream with
// PROTOCOL_ERROR however the frames arrive; the connection's other streams
// go on.
TEST_F(RouterTest, Http2LengthMismatchResetsOnlyThatStream) {
  using F = testing_support::H2Frames;
  const std::string body21 = R"({"name":"twenty-two"})";
  ASSERT_EQ(body21.size(), 21u);
  struct Case {
    const char* what;
    std::size_t declared;
    std::vector<std::pair<std::string, std::uint8_t>> data;  // DATA frames: payload, flags
    bool split;                                              // HEADERS and DATA in two writes instead of one
  };
  // The payload is 21 bytes. With 5 declared a single frame is already too much, and with 50 the
  // end comes too early. With 30 the first frame still fits and the second brings the sum to 42.
  // The row without DATA ends the stream on its HEADERS while 5 bytes are still owed.
  const std::vector<Case> cases = {
      {"more than declared, ended", 5, {{body21, F::END_STREAM}}, false},
      {"less than declared, ended", 50, {{body21, F::END_STREAM}}, false},
      {"more than declared, not ended", 5, {{body21, 0}}, false},
      {"more than declared over two frames", 30, {{body21, 0}, {body21, F::END_STREAM}}, false},
      {"declared but ended with the headers", 5, {}, false},
      {"more than declared, in two writes", 5, {{body21, F::END_STREAM}}, true},
      {"less than declared, in two writes", 50, {{body21, F::END_STREAM}}, true},
  };
  for (const auto& c : cases) {
    F h2(server::bound_port());
    // The last argument sets END_STREAM on the HEADERS, which is right just for the row that has
    // no DATA. The opening goes in front because a new connection must start with it.
    std::string first = F::opening() + h2.request(1, "POST", "/t/any",
                                                  {{"content-type", "application/json"},
                                                   {"content-length", std::to_string(c.declared)}},
                                                  c.data.empty());
    std::string second;
    // Joined to first, the DATA can reach the server in the same read as the HEADERS. In second it
    // goes out with a write of its own.
    for (const auto& [payload, flags] : c.data) (c.split ? second : first) += F::frame(F::DATA, flags, 1, payload);
    ASSERT_TRUE(h2.send(first)) << c.what;
    if (!second.empty()) {
      ASSERT_TRUE(h2.send(second)) << c.what;
    }
    // Waits for either outcome, so that a wrong answer with a status fails the checks below at
    // once instead of running into a timeout.
    EXPECT_TRUE(h2.read_until([&] { return h2.stream(1).reset || h2.stream(1).status; })) << c.what;
    EXPECT_EQ(h2.stream(1).reset, std::optional<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR)) << c.what;
    EXPECT_FALSE(h2.stream(1).status) << c.what;
    // The connection goes on: a request on another stream is answered.
    ASSERT_TRUE(h2.send(h2.request(3, "GET", "/t/get", {}, true))) << c.what;
    EXPECT_TRUE(h2.read_until([&] { return h2.stream(3).ended; })) << c.what;
    EXPECT_EQ(h2.stream(3).status, 200) << c.what;
    EXPECT_FALSE(h2.goaway()) << c.what;
  }
}

TEST_F(RouterTest, AHandlerThatThrowsIsAnswered500AndTheServerGoesOn) {
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const char* path : {"/t/throw", "/t/throw-other"}) {
      auto res = testing_support::run({"curl", "-s", mode, "-w", "\n%{http_code}", url(path)});
      // The body is printed before the status, so the text after the last newline is the code.
      EXPECT_EQ(res.out.substr(res.out.rfind('\n') + 1), "500") << mode << " " << path << ": " << res.out;
    }
    EXPECT_EQ(request("GET", url("/t/get")).status, 200u) << mode;
  }
  // The exception's own text goes to the log, not to the client.
  EXPECT_EQ(request("GET", url("/t/throw")).body, "the handler failed");
}

TEST_F(RouterTest, Http2HeaderFieldsPastTheLimitResetTheStreamOnly) {
  std::vector<std::string> argv = {"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}"};
  // The names take 5,890 bytes and the values 90,000, which makes 95,890 bytes of header fields in
  // one request.
  for (int i = 0; i < 1000; ++i) {
    argv.push_back("-H");
    argv.push_back("x-f" + std::to_string(i) + ": " + std::string(90, 'v'));
  }
  argv.push_back(url("/t/get"));
  auto res = testing_support::run(argv);
  // The stream may end without any response, in which case curl prints no real status. The test
  // therefore asks just that it is not a success.
  EXPECT_NE(res.out, "200");
  res = testing_support::run(
      {"curl", "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", url("/t/get")});
  EXPECT_EQ(res.out, "200");
}

TEST_F(RouterTest, HeldRequestLearnsWhenItsClientLeaves) {
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    // The counter runs on through the whole process, so each mode is measured against its value
    // before the request.
    int before = g_hold_cancelled;
    // curl gives up after one second and closes its connection while the request is still held,
    // hence its nonzero exit status.
    auto res = testing_support::run({"curl", "-s", mode, "-m", "1", url("/t/hold")});
    EXPECT_NE(res.status, 0);
    // The server learns of the departure on its own threads, so the test polls, for 20 seconds at
    // most when nothing changes.
    for (int i = 0; i < 1000 && g_hold_cancelled == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_hold_cancelled, before + 1) << mode;
  }
}

// A held request has been read whole: however long it waits, the read
// timeouts do not end it, over either protocol.
TEST_F(RouterTest, HeldRequestsOutliveTheReadTimeout) {
  std::vector<std::thread> clients;
  std::atomic<int> released{0};
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"})
    clients.emplace_back([this, mode, &released] {
      // The 120,000 ms allowed for the process must outlast the waiting below, or curl would be
      // ended before its answer.
      if (testing_support::run({"curl", "-s", mode, url("/t/hold")}, {}, {}, 120000).out == "released") ++released;
    });
  // Both requests must be inside the handler before the pause starts. Otherwise the pause would
  // not measure held time.
  for (int i = 0; i < 6000 && g_holding < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(g_holding, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three read timeouts
  EXPECT_EQ(g_holding, 2);
  // The release has to come before the joins: each thread waits for its curl, and curl waits for
  // the held answer.
  release_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(released, 2);
}

TEST_F(RouterTest, ManyHeldRequestsTakeNoThread) {
  // Far more held requests than worker threads; another request is still
  // answered while every one of them is held.
  std::vector<std::thread> clients;
  std::atomic<int> released{0};
  // Each client is a process with a connection of its own, so 50 connections are held at the same
  // time.
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([this, &released] {
      if (testing_support::run({"curl", "-s", url("/t/hold")}, {}, {}, 120000).out == "released") ++released;
    });
  for (int i = 0; i < 6000 && g_holding < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(g_holding, 50);
  auto r = request("GET", url("/t/get"));
  EXPECT_EQ(r.status, 200u);
  // Still 50 after the answer: the extra request was served next to the held ones and not because
  // one of them had ended.
  EXPECT_EQ(g_holding, 50);
  release_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(released, 50);
}

}  // namespace
