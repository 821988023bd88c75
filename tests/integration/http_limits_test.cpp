// What a client can hold of the server: time (read timeouts), memory (the
// shared budget of request bodies) and descriptors (the connection cap).
// The server runs with the limits shortened so that the tests wait little.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using testing_support::ServerProcess;
using namespace std::chrono_literals;

// One raw loopback connection.
class Raw {
 public:
  explicit Raw(unsigned short port) { fd_ = testing_support::connect_loopback(port); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool send(std::string_view bytes) { return testing_support::send_all(fd_.get(), bytes); }
  // Reads until `text` holds `what`, the server closes or the bound passes.
  bool read_until(std::string_view what, std::chrono::milliseconds bound = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (text.find(what) == std::string::npos && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      auto n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n > 0)
        text.append(buf, static_cast<std::size_t>(n));
      else
        closed = true;
    }
    return text.find(what) != std::string::npos;
  }
  // Reads until the server closes (true) or the bound passes.
  bool read_to_close(std::chrono::milliseconds bound = 15s) {
    read_until(std::string_view("\x01never\x02", 7), bound);
    return closed;
  }
  // Whether the server has closed already, without waiting.
  bool closed_now() {
    char c;
    auto n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  int fd() const { return fd_.get(); }

  std::string text;
  bool closed = false;

 private:
  files::Fd fd_;
};

unsigned status_of(const std::string& text) {
  return testing_support::final_status(text);
}

class HttpLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(ServerProcess::Options{.env = {
                                                           {"CORVANTIS_HTTP_READ_MS", "300"},
                                                           {"CORVANTIS_MAX_CONNECTIONS", "24"},
                                                       }});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }
  static unsigned short port() { return server_->port(); }
  static void still_answers(const std::string& what) {
    auto r = testing_support::get(server().base() + "/api/state");
    EXPECT_EQ(r.status, 200u) << "after " << what << "\n" << server().err();
  }
  static inline ServerProcess* server_ = nullptr;
};

const std::string kPutUi = "PUT /api/ui HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";

TEST_F(HttpLimits, IncompleteRequestsAreAnswered408AndClosed) {
  struct Case {
    const char* what;
    std::string bytes;
    unsigned status;  // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"a head cut off", "GET /api/state HTTP/1.1\r\nHost: 127", 408},
      {"a head sent a byte at a time, never ending", "G", 408},
      {"100 bytes declared, 2 sent", kPutUi + "Content-Length: 100\r\n\r\nab", 408},
      {"a chunk ended by a bare line feed", kPutUi + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\n", 408},
      {"a chunk size line cut off", kPutUi + "Transfer-Encoding: chunked\r\n\r\n2", 408},
      {"part of the HTTP/2 preface", "PRI * HTTP/2.0\r\n", 0},
      {"an HTTP/2 frame cut off", testing_support::H2Frames::opening() + std::string("\0\0\x10\x01\x04", 5), 0},
  };
  for (const auto& c : cases) {
    Raw r(port());
    ASSERT_TRUE(r.send(c.bytes)) << c.what;
    if (std::string_view(c.what).starts_with("a head sent a byte")) {
      // Slow bytes do not extend the time a head may take.
      for (char ch : std::string_view("ET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
        if (!r.send(std::string(1, ch)) || r.read_until("HTTP/1.1", 100ms)) break;
    }
    EXPECT_TRUE(r.read_to_close()) << c.what;
    if (c.status) {
      EXPECT_EQ(status_of(r.text), c.status) << c.what << "\n" << r.text;
    } else {
      EXPECT_EQ(r.text.find("HTTP/1.1"), std::string::npos) << c.what << "\n" << r.text;
    }
  }
  EXPECT_EQ(server().err().find("Too many open files"), std::string::npos);
  still_answers("incomplete requests");
}

TEST_F(HttpLimits, AnHttp2BodyWithoutProgressIsAnswered408) {
  using F = testing_support::H2Frames;
  F h2(port());
  ASSERT_TRUE(h2.send(
      F::opening() +
      h2.request(1, "PUT", "/api/ui", {{"content-type", "application/json"}, {"content-length", "100"}}, false) +
      F::frame(F::DATA, 0, 1, "{}")));
  EXPECT_TRUE(h2.read_until([&] { return h2.stream(1).status.has_value(); }));
  EXPECT_EQ(h2.stream(1).status, 408);
  // The connection goes on.
  ASSERT_TRUE(h2.send(h2.request(3, "GET", "/api/state", {}, true)));
  EXPECT_TRUE(h2.read_until([&] { return h2.stream(3).ended; }));
  EXPECT_EQ(h2.stream(3).status, 200);
}

// Bodies held in memory share one budget, charged a step at a time as
// their bytes arrive: past it, a body waits (HTTP/1.1 sends its 100 Continue
// only once the body has room) and after the bounded wait is refused with
// 503; room freed by one body goes to the next.
TEST(HttpBudget, BodiesBeyondTheSharedBudgetWaitThenGet503) {
  // A server of its own: bodies here wait on purpose, longer than the read
  // timeout of the suite's server.
  ServerProcess server(ServerProcess::Options{.env = {
                                                  // One step of a body fits, two do not.
                                                  {"CORVANTIS_BODY_MEMORY", "300000"},
                                                  {"CORVANTIS_BODY_WAIT_MS", "300"},
                                              }});
  auto port = [&] { return server.port(); };
  const std::size_t length = 2'000'000;
  auto head = kPutUi + "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  Raw a(port());
  ASSERT_TRUE(a.send(head));
  ASSERT_TRUE(a.read_until("100 Continue"));

  Raw c(port());
  ASSERT_TRUE(c.send(head));
  EXPECT_TRUE(c.read_to_close());
  EXPECT_EQ(status_of(c.text), 503u) << c.text;
  EXPECT_EQ(c.text.find("100 Continue"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("Failed to buffer the request body: too many request bodies in memory; try again"),
            std::string::npos)
      << c.text;

  // HTTP/2 as well: no room, so the stream's window is not given back and
  // the answer is 503.
  using F = testing_support::H2Frames;
  {
    F h2(port());
    ASSERT_TRUE(
        h2.send(F::opening() +
                h2.request(1, "PUT", "/api/ui",
                           {{"content-type", "application/json"}, {"content-length", std::to_string(length)}}, false)));
    EXPECT_TRUE(h2.read_until([&] { return h2.stream(1).status.has_value(); }));
    EXPECT_EQ(h2.stream(1).status, 503);
  }

  // A finishes (its body is not JSON: 400 once read), and its room goes on.
  ASSERT_TRUE(a.send(std::string(length, 'x')));
  EXPECT_TRUE(a.read_until("Failed to parse the request body as JSON"));
  EXPECT_EQ(status_of(a.text), 400u) << a.text.substr(0, 300);
  Raw d(port());
  ASSERT_TRUE(d.send(head));
  EXPECT_TRUE(d.read_until("100 Continue")) << d.text;
  ASSERT_TRUE(d.send(std::string(length, 'x')));
  EXPECT_TRUE(d.read_until("Failed to parse the request body as JSON")) << d.text.substr(0, 300);
  EXPECT_EQ(testing_support::get(server.base() + "/api/state").status, 200u);
}

// A declared length takes nothing from the budget until its bytes come:
// bodies that announce much and send little leave room for every other.
TEST(HttpBudget, TheBudgetIsChargedForBytesAsTheyArrive) {
  ServerProcess server(ServerProcess::Options{.env = {
                                                  // Two whole bodies of 2,000,000 bytes would fit, not five.
                                                  {"CORVANTIS_BODY_MEMORY", "4500000"},
                                                  {"CORVANTIS_BODY_WAIT_MS", "300"},
                                              }});
  const std::size_t length = 2'000'000;
  auto head = kPutUi + "Expect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<Raw>(server.port()));
    ASSERT_TRUE(slow.back()->send(head));
    ASSERT_TRUE(slow.back()->read_until("100 Continue")) << i << ": " << slow.back()->text;
    ASSERT_TRUE(slow.back()->send("{\"k\":\""));
  }
  // Other bodies are read at once: a small hook and a large page state.
  auto hook = testing_support::send_json("POST", server.base() + "/api/hook/permission", nlohmann::json::object());
  EXPECT_EQ(hook.status, 204u) << hook.body;
  const std::string large = "{\"k\":\"" + std::string(1'500'000, 'x') + "\"}";
  auto put = testing_support::request("PUT", server.base() + "/api/ui", large, {{"content-type", "application/json"}});
  EXPECT_NE(put.status, 503u) << put.body;
  EXPECT_NE(put.status, 0u);
}

// A body below the rate floor past its grace is ended when another needs
// its room: it is answered 503 with the budget's text, its connection
// closes, and the log says so; the body that needed the room goes on.
TEST(HttpBudget, ASlowBodyIsEndedWithA503ToMakeRoom) {
  ServerProcess server(ServerProcess::Options{.env = {
                                                  // Two steps of a body fit, with nothing to spare.
                                                  {"CORVANTIS_BODY_MEMORY", "600000"},
                                                  {"CORVANTIS_BODY_WAIT_MS", "20000"},
                                                  {"CORVANTIS_HTTP_GRACE_MS", "0"},
                                                  {"CORVANTIS_HTTP_MIN_RATE", "100000000"},
                                                  // The log's minute, so its count is said within the test.
                                                  {"CORVANTIS_HTTP_LOG_MS", "1000"},
                                              }});
  const std::string slow_head = kPutUi + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n";
  const std::string large = R"([{"uuid":"q1","text":")" + std::string(1'500'000, 'x') + R"("}])";
  const std::string busy = "Failed to buffer the request body: too many request bodies in memory; try again";
  using F = testing_support::H2Frames;
  for (const bool h2 : {false, true}) {
    std::optional<Raw> slow;
    std::optional<F> slow_h2;
    if (h2) {
      slow_h2.emplace(server.port());
      ASSERT_TRUE(slow_h2->send(F::opening() +
                                slow_h2->request(1, "PUT", "/api/ui",
                                                 {{"content-type", "application/json"}, {"content-length", "2000000"}},
                                                 false)));
      // Once the stream has room, its window opens past the initial one.
      ASSERT_TRUE(slow_h2->read_until([&] { return slow_h2->window(1) > 65535; }));
      ASSERT_TRUE(slow_h2->send(F::frame(F::DATA, 0, 1, "{")));
    } else {
      slow.emplace(server.port());
      ASSERT_TRUE(slow->send(slow_head));
      ASSERT_TRUE(slow->read_until("100 Continue"));
      ASSERT_TRUE(slow->send("{"));
    }
    auto put = testing_support::request("POST", server.base() + "/api/questions", large,
                                        {{"content-type", "application/json"}});
    EXPECT_EQ(put.status, 200u) << (h2 ? "h2 " : "h1 ") << put.body;
    if (h2) {
      ASSERT_TRUE(slow_h2->read_until([&] { return slow_h2->stream(1).ended; }));
      EXPECT_EQ(slow_h2->stream(1).status, 503);
      EXPECT_EQ(slow_h2->stream(1).body, busy);
    } else {
      EXPECT_TRUE(slow->read_to_close());
      EXPECT_EQ(status_of(slow->text), 503u) << slow->text;
      EXPECT_NE(slow->text.find(busy), std::string::npos) << slow->text;
    }
  }
  EXPECT_TRUE(testing_support::eventually([&] { return server.err().find("to make room") != std::string::npos; }))
      << server.err();
}

// A body that keeps to the rate floor is never ended for room, past its
// grace too: the bodies that need its room wait, and get 503 when none
// comes.
TEST(HttpBudget, ABodyAtTheRateFloorIsNeverEnded) {
  ServerProcess server(ServerProcess::Options{.env = {
                                                  {"CORVANTIS_BODY_MEMORY", "600000"},
                                                  {"CORVANTIS_BODY_WAIT_MS", "300"},
                                                  {"CORVANTIS_HTTP_GRACE_MS", "200"},
                                                  // A byte a second: what it sent keeps it above for seconds.
                                                  {"CORVANTIS_HTTP_MIN_RATE", "1"},
                                              }});
  const std::string head = kPutUi + "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n";
  Raw steady(server.port());
  ASSERT_TRUE(steady.send(head));
  ASSERT_TRUE(steady.read_until("100 Continue"));
  ASSERT_TRUE(steady.send("{\"k\":\"" + std::string(1000, 'x')));
  // The first waits out the grace; the second comes after it.
  for (int i = 0; i < 2; ++i) {
    Raw other(server.port());
    ASSERT_TRUE(other.send(head));
    EXPECT_TRUE(other.read_to_close());
    EXPECT_EQ(status_of(other.text), 503u) << i << " " << other.text;
  }
  EXPECT_FALSE(steady.closed_now());
  // It finishes as it would have: the body is not JSON, so 400 once read.
  ASSERT_TRUE(steady.send(std::string(2'000'000 - 1006, 'x')));
  EXPECT_TRUE(steady.read_until("Failed to parse the request body as JSON")) << steady.text.substr(0, 300);
}

// HTTP/2 reads a body as HTTP/1.1 does: one longer than the whole budget is
// read once it holds the whole budget, over either protocol, and a prompt
// that large is held and listed.
TEST(HttpBudget, ABodyLongerThanTheWholeBudgetIsReadOverBothProtocols) {
  ServerProcess server(ServerProcess::Options{.env = {{"CORVANTIS_BODY_MEMORY", "1048576"}}});
  const std::string large = R"([{"uuid":"q1","text":")" + std::string(1'500'000, 'x') + R"("}])";
  const auto prompt = nlohmann::json{{"hook_event_name", "PermissionRequest"},
                                     {"tool_name", "Bash"},
                                     {"session_id", "large"},
                                     {"tool_input", {{"command", std::string(1'900'000, 'x')}}}}
                          .dump();
  auto fields = [](const std::string& body) {
    return std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                            {"content-length", std::to_string(body.size())}};
  };
  auto post =
      testing_support::request("POST", server.base() + "/api/questions", large, {{"content-type", "application/json"}});
  EXPECT_EQ(post.status, 200u) << post.body;

  using F = testing_support::H2Frames;
  F h2(server.port());
  ASSERT_TRUE(h2.send(F::opening() + h2.request(1, "POST", "/api/questions", fields(large), false)));
  ASSERT_TRUE(h2.upload({{1, large}}));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(1).ended; }));
  EXPECT_EQ(h2.stream(1).status, 200) << h2.stream(1).body;
  ASSERT_TRUE(h2.send(h2.request(3, "POST", "/api/hook/permission?wait=580", fields(prompt), false)));
  ASSERT_TRUE(h2.upload({{3, prompt}}));
  EXPECT_TRUE(testing_support::eventually([&] {
    auto r = testing_support::get(server.base() + "/api/local/approvals");
    return r.status == 200 && r.body.find("\"large\"") != std::string::npos;
  }));
  EXPECT_FALSE(h2.stream(3).status.has_value());
}

// At the cap, the connections idle longest are closed to make room: a new
// client is always served, and the server never runs out of descriptors.
TEST_F(HttpLimits, AtTheConnectionCapTheLongestIdleAreClosed) {
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Raw>(port()));
  still_answers("60 idle connections");
  // The 36 oldest were closed, oldest first, to make room; the newest is
  // still open.
  for (int i = 0; i < 36; ++i) EXPECT_TRUE(idle[static_cast<std::size_t>(i)]->read_to_close()) << i;
  EXPECT_FALSE(idle.back()->closed_now());
  EXPECT_EQ(server().err().find("Too many open files"), std::string::npos);
}

// A reply the client does not read makes no progress: after the read
// timeout its connection is closed (with a reset, so that nothing it queued
// stays behind) and what it held is freed.
TEST_F(HttpLimits, AReplyThatIsNotReadClosesItsConnectionAfterTheReadTimeout) {
  Raw r(port());
  std::string many;
  // Far more than the socket buffers of both sides hold.
  for (int i = 0; i < 60; ++i) many += "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(r.send(many));
  // Without reading: only a reset or a close is reported.
  pollfd p{r.fd(), 0, 0};
  ASSERT_GT(::poll(&p, 1, 15000), 0) << "the stalled connection stayed open";
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  still_answers("a stalled reply");
}

// What a client that is busy but slow can hold of the connection cap, and
// what held permission prompts can.
class HttpCap : public ::testing::Test {
 protected:
  static constexpr int kCap = 12;
  static void SetUpTestSuite() {
    server_ = new ServerProcess(ServerProcess::Options{.env = {
                                                           {"CORVANTIS_MAX_CONNECTIONS", std::to_string(kCap)},
                                                           {"CORVANTIS_HELD_HOOKS", "3"},
                                                           {"CORVANTIS_HELD_HOOK_MEMORY", "20000"},
                                                       }});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }

  // A connection whose body has begun and then comes a byte at a time: the
  // server has entered the body once it sent its 100 Continue.
  static std::unique_ptr<Raw> trickle() {
    auto r = std::make_unique<Raw>(server().port());
    r->send(
        "POST /api/bus HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Expect: 100-continue\r\nContent-Length: 1000\r\n\r\n");
    EXPECT_TRUE(r->read_until("100 Continue")) << r->text;
    r->send("{");
    return r;
  }

  // A permission prompt whose input is about `input` bytes, held as long as
  // the hook may wait.
  static std::string hook(std::size_t input) {
    const auto body = nlohmann::json{{"hook_event_name", "PermissionRequest"},
                                     {"tool_name", "Bash"},
                                     {"session_id", "s1"},
                                     {"tool_input", {{"command", std::string(input, 'x')}}}}
                          .dump();
    return "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static std::size_t held() {
    auto r = testing_support::get(server().base() + "/api/local/approvals");
    return r.status == 200 ? nlohmann::json::parse(r.body).size() : 0;
  }

  static inline ServerProcess* server_ = nullptr;
};

TEST_F(HttpCap, BodiesTricklingAtTheCapDoNotLockOutANewClient) {
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < kCap; ++i) slow.push_back(trickle());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing_support::get(server().base() + "/api/state").status, 200u) << i;
  // One of them was closed to make room.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return std::ranges::any_of(slow, [](const auto& r) { return r->closed_now(); }); }));
}

TEST_F(HttpCap, HeldPromptsHaveABoundOfTheirOwnAndWithinItSurviveTheCap) {
  std::vector<std::unique_ptr<Raw>> prompts;
  auto hold = [&](std::size_t input) {
    prompts.push_back(std::make_unique<Raw>(server().port()));
    ASSERT_TRUE(prompts.back()->send(hook(input)));
  };
  // Past the bound, by bytes of held input or by count, a prompt gets no
  // decision at once: the installed command then prints nothing.
  auto refused_at_once = [&](std::size_t input) {
    Raw r(server().port());
    EXPECT_TRUE(r.send(hook(input)));
    EXPECT_TRUE(r.read_until("\r\n\r\n"));
    return status_of(r.text) == 204;
  };
  hold(100);
  hold(9000);
  ASSERT_TRUE(testing_support::eventually([] { return held() == 2; })) << held();
  EXPECT_TRUE(refused_at_once(12000)) << "past the bytes";
  hold(100);
  ASSERT_TRUE(testing_support::eventually([] { return held() == 3; })) << held();
  EXPECT_TRUE(refused_at_once(100)) << "past the count";
  {
    // Such a prompt is answered from its head: a flood of them is never read.
    Raw r(server().port());
    const auto whole = hook(100);
    EXPECT_TRUE(r.send(whole.substr(0, whole.find("\r\n\r\n") + 4)));
    EXPECT_TRUE(r.read_until("\r\n\r\n"));
    EXPECT_EQ(status_of(r.text), 204u) << r.text;
  }

  // The cap fills with slow bodies; new clients are still served, and the
  // held prompts stay.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < kCap; ++i) slow.push_back(trickle());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing_support::get(server().base() + "/api/state").status, 200u) << i;
  EXPECT_EQ(held(), 3u);
  for (auto& p : prompts) EXPECT_FALSE(p->closed_now());
}

// Prompts whose bodies never finish take no place among the held ones: a
// real prompt sent meanwhile, over either protocol, is held and listed.
TEST(HttpHeld, PromptsThatNeverFinishTakeNoPlace) {
  ServerProcess own(ServerProcess::Options{.env = {
                                               {"CORVANTIS_MAX_CONNECTIONS", "64"},
                                               {"CORVANTIS_HELD_HOOKS", "3"},
                                               {"CORVANTIS_HELD_HOOK_MEMORY", "20000"},
                                           }});
  std::vector<std::unique_ptr<Raw>> unfinished;
  for (int i = 0; i < 6; ++i) {
    unfinished.push_back(std::make_unique<Raw>(own.port()));
    ASSERT_TRUE(unfinished.back()->send(
        "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 5000\r\n\r\n{"));
  }
  const auto real = [](const char* session) {
    return nlohmann::json{{"hook_event_name", "PermissionRequest"},
                          {"tool_name", "Bash"},
                          {"session_id", session},
                          {"tool_input", {{"command", "ls"}}}}
        .dump();
  };
  Raw over_h1(own.port());
  const auto body = real("real-h1");
  ASSERT_TRUE(over_h1.send(
      "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body));
  using F = testing_support::H2Frames;
  F over_h2(own.port());
  const auto body2 = real("real-h2");
  ASSERT_TRUE(over_h2.send(F::opening() + over_h2.request(1, "POST", "/api/hook/permission?wait=580",
                                                          {{"content-type", "application/json"},
                                                           {"content-length", std::to_string(body2.size())}},
                                                          false)));
  ASSERT_TRUE(over_h2.upload({{1, body2}}));
  EXPECT_TRUE(testing_support::eventually([&] {
    auto r = testing_support::get(own.base() + "/api/local/approvals");
    return r.status == 200 && r.body.find("real-h1") != std::string::npos &&
           r.body.find("real-h2") != std::string::npos;
  })) << testing_support::get(own.base() + "/api/local/approvals").body;
  EXPECT_FALSE(over_h1.closed_now());
  EXPECT_FALSE(over_h2.stream(1).status.has_value());
}

// Prompts refused at the bound are logged once their minute ends, with the
// count of the whole minute: a burst is one line, a lone one is singular.
TEST(HttpHeld, RefusedPromptsAreLoggedWithTheirMinutesCount) {
  // A minute of the hook's seconds: 3 s.
  ServerProcess own(ServerProcess::Options{.env = {
                                               {"CORVANTIS_HELD_HOOKS", "1"},
                                               {"CORVANTIS_APPROVAL_SECOND_MS", "50"},
                                           }});
  const auto hook = [](const char* session) {
    const auto body = nlohmann::json{{"hook_event_name", "PermissionRequest"},
                                     {"tool_name", "Bash"},
                                     {"session_id", session},
                                     {"tool_input", {{"command", "ls"}}}}
                          .dump();
    return "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  Raw held(own.port());
  ASSERT_TRUE(held.send(hook("held")));
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::get(own.base() + "/api/local/approvals").body.find("held") != std::string::npos;
  }));
  const auto refuse = [&](int n) {
    std::vector<std::unique_ptr<Raw>> refused;
    for (int i = 0; i < n; ++i) {
      refused.push_back(std::make_unique<Raw>(own.port()));
      ASSERT_TRUE(refused.back()->send(hook("over")));
    }
    for (auto& r : refused) {
      ASSERT_TRUE(r->read_until("\r\n\r\n"));
      EXPECT_EQ(status_of(r->text), 204u) << r->text;
    }
  };
  const auto lines = [&] {
    std::vector<std::string> out;
    const auto err = own.err();
    for (auto at = err.find("approvals: "); at != std::string::npos; at = err.find("approvals: ", at + 1))
      out.push_back(err.substr(at, err.find('\n', at) - at));
    return out;
  };
  const std::string tail =
      " answered at once without a decision: the held prompts are at their bound (CORVANTIS_HELD_HOOKS, "
      "CORVANTIS_HELD_HOOK_MEMORY)";
  refuse(5);
  EXPECT_TRUE(lines().empty()) << own.err();  // said when the minute ends, not at the first
  ASSERT_TRUE(testing_support::eventually([&] { return !lines().empty(); })) << own.err();
  EXPECT_EQ(lines(), std::vector<std::string>{"approvals: 5 permission prompts" + tail});
  refuse(1);
  ASSERT_TRUE(testing_support::eventually([&] { return lines().size() == 2; })) << own.err();
  EXPECT_EQ(lines()[1], "approvals: 1 permission prompt" + tail);
  EXPECT_FALSE(held.closed_now());
}

// A prompt whose body waits for room is asked again once room is given:
// when complete held prompts have filled the bound meanwhile, it is
// answered 204 with its body unread, not read whole first.
TEST(HttpHeld, APromptWaitingForRoomIsAnsweredOnceTheBoundIsFull) {
  ServerProcess own(ServerProcess::Options{.env = {
                                               {"CORVANTIS_BODY_MEMORY", "262144"},
                                               {"CORVANTIS_HELD_HOOKS", "1"},
                                               {"CORVANTIS_HTTP_READ_MS", "60000"},
                                           }});
  const std::string head = "HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
  // Most of the budget, taken: its 100 Continue comes once it has room.
  Raw filler(own.port());
  ASSERT_TRUE(filler.send("POST /api/bus " + head + "Content-Length: 200000\r\n\r\n"));
  ASSERT_TRUE(filler.read_until("100 Continue"));
  const auto held = nlohmann::json{{"hook_event_name", "PermissionRequest"},
                                   {"tool_name", "Bash"},
                                   {"session_id", "held-first"},
                                   {"tool_input", {{"command", "ls"}}}}
                        .dump();
  // A prompt with its (small) room already taken, its body not yet sent.
  Raw complete(own.port());
  ASSERT_TRUE(complete.send("POST /api/hook/permission?wait=580 " + head +
                            "Content-Length: " + std::to_string(held.size()) + "\r\n\r\n"));
  ASSERT_TRUE(complete.read_until("100 Continue"));
  // This one passes its head (nothing is held yet) and waits for room.
  Raw waiting(own.port());
  ASSERT_TRUE(waiting.send("POST /api/hook/permission?wait=580 " + head + "Content-Length: 100000\r\n\r\n"));
  EXPECT_EQ(testing_support::get(own.base() + "/api/state").status, 200u);
  // The first prompt is held, which fills the bound.
  ASSERT_TRUE(complete.send(held));
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::get(own.base() + "/api/local/approvals").body.find("held-first") != std::string::npos;
  }));
  // The filler finishes and hands its room on.
  ASSERT_TRUE(filler.send("{" + std::string(199999, ' ')));
  EXPECT_TRUE(waiting.read_until("HTTP/1.1 204")) << waiting.text;
  EXPECT_EQ(waiting.text.find("100 Continue"), std::string::npos) << waiting.text;
  EXPECT_FALSE(complete.closed_now());
}

}  // namespace

namespace {

// A connection that cannot be taken in (the test hook fails the first
// admissions as a failed allocation would) is closed and logged; the
// listener goes on, and the next connections are served.
TEST(HttpAccept, AfterFailedAdmissionsTheNextConnectionsAreServed) {
  ServerProcess server(ServerProcess::Options{.env = {{"CORVANTIS_TEST_FAIL_ADMISSIONS", "3"}}});
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing_support::raw_exchange(server.port(), request), "") << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing_support::get(server.base() + "/api/state").status, 200u) << i;
  EXPECT_NE(server.err().find("dropped at admission: std::bad_alloc"), std::string::npos) << server.err();
}

}  // namespace
