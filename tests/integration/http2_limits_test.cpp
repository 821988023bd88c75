// What an HTTP/2 client can hold of the server, sent as raw frames: header
// memory, replies it never reads (on its connection, and over all
// connections), the body budget's share of a connection's window, and a
// header block it never finishes. And bodies as common clients send them,
// with the end of the stream apart from the body.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using testing_support::ServerProcess;
using F = testing_support::H2Frames;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kJson = {{"content-type", "application/json"},
                                                                {"content-length", "100"}};

// A stream whose decoded header fields are about 56 KB: one 2,000-byte field
// named 28 times, which the compressed block carries as a byte each after
// the first.
std::string heavy(F& h2, std::int32_t id) {
  auto fields = kJson;
  for (int i = 0; i < 28; ++i) fields.emplace_back("x-bomb", std::string(2000, 'v'));
  return h2.request(id, "PUT", "/api/ui", fields, false);
}

// The kept header fields of one connection's open streams are bounded: a
// stream past the bound is refused with REFUSED_STREAM, the others go on,
// and once a stream is gone its room serves the next.
TEST(Http2Limits, HeaderMemoryPastTheConnectionBoundRefusesTheStream) {
  ServerProcess server;
  F h2(server.port());
  // Four heavy streams fit (each waits for its body, so their fields stay
  // held); the fifth does not.
  std::string bytes = F::opening();
  for (std::int32_t id : {1, 3, 5, 7, 9}) bytes += heavy(h2, id);
  ASSERT_TRUE(h2.send(bytes));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(9).reset.has_value(); }));
  EXPECT_EQ(h2.stream(9).reset, std::uint32_t(NGHTTP2_REFUSED_STREAM));
  for (std::int32_t id : {1, 3, 5, 7})
    EXPECT_FALSE(h2.stream(id).reset.has_value() || h2.stream(id).status.has_value()) << id;

  // A small request on the same connection is served.
  ASSERT_TRUE(h2.send(h2.request(11, "GET", "/api/state", {}, true)));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(11).ended; }));
  EXPECT_EQ(h2.stream(11).status, 200);

  // The client gives up one held stream: a heavy one fits again, and the
  // held streams still take their bodies.
  ASSERT_TRUE(h2.send(F::frame(F::RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)) + heavy(h2, 13)));
  const std::string body = R"({"a":")" + std::string(92, 'x') + R"("})";
  ASSERT_EQ(body.size(), 100u);
  ASSERT_TRUE(h2.upload({{3, body}, {13, body}}));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(3).ended && h2.stream(13).ended; }));
  EXPECT_NE(h2.stream(3).status, std::nullopt);
  EXPECT_FALSE(h2.stream(13).reset.has_value());
  EXPECT_NE(h2.stream(13).status, std::nullopt);
  EXPECT_EQ(testing_support::get(server.base() + "/api/state").status, 200u);
}

class Http2Timeouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess(ServerProcess::Options{.env = {{"CORVANTIS_HTTP_READ_MS", "300"}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline ServerProcess* server_ = nullptr;
};

// A client that opens no window for its replies: each reply is reset after
// the read timeout, the requests still waiting for their turn are refused
// (never handled), and the connection goes on.
TEST_F(Http2Timeouts, RepliesNeverReadAreResetAndTheConnectionGoesOn) {
  F h2(server_->port());
  // SETTINGS_INITIAL_WINDOW_SIZE = 0: the server may send no reply bytes.
  std::string bytes = std::string(F::kPreface) + F::frame(F::SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6));
  // More replies than a connection may leave unsent at once.
  std::vector<std::int32_t> ids;
  for (std::int32_t id = 1; id < 60; id += 2) {
    ids.push_back(id);
    bytes += h2.request(id, "GET", "/ui/app.js", {}, true);
  }
  ASSERT_TRUE(h2.send(bytes));
  ASSERT_TRUE(h2.read_until(
      [&] {
        for (auto id : ids)
          if (!h2.stream(id).reset) return false;
        return true;
      },
      60s));
  int cancelled = 0, refused = 0;
  for (auto id : ids) {
    const auto& st = h2.stream(id);
    EXPECT_TRUE(st.body.empty()) << id;
    if (st.reset == std::uint32_t(NGHTTP2_CANCEL)) {
      ++cancelled;
      EXPECT_EQ(st.status, 200) << id;
    } else {
      EXPECT_EQ(st.reset, std::uint32_t(NGHTTP2_REFUSED_STREAM)) << id;
      EXPECT_FALSE(st.status.has_value()) << id;
      ++refused;
    }
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(refused, 0);
  // With a window again, the same connection is answered.
  ASSERT_TRUE(h2.send(F::frame(F::SETTINGS, 0, 0, std::string("\0\x04\0\x01\0\0", 6)) +
                      h2.request(61, "GET", "/api/state", {}, true)));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(61).ended; }));
  EXPECT_EQ(h2.stream(61).status, 200);
  EXPECT_FALSE(h2.closed());
}

// Replies that wait for clients reading nothing are bounded over all
// connections: past the bound, the ones without progress for their grace
// are reset, long before the read timeout would, while a client that reads
// gets the whole board. The board they all send counts once.
TEST(Http2Replies, StalledRepliesPastTheBoundAreResetWhileAReaderGetsTheWholeBoard) {
  ServerProcess server(ServerProcess::Options{.env = {{"CORVANTIS_REPLY_MEMORY", "100000"},
                                                      {"CORVANTIS_HTTP_GRACE_MS", "300"},
                                                      {"CORVANTIS_HTTP_READ_MS", "600000"}}});
  auto board = nlohmann::json::array();
  for (int i = 0; i < 300; ++i) board.push_back({{"k", std::string(1000, 'x')}});
  ASSERT_EQ(testing_support::send_json("PUT", server.base() + "/api/todos", board).status, 200u);
  // Clients that open no window for replies: SETTINGS_INITIAL_WINDOW_SIZE = 0.
  std::vector<std::unique_ptr<F>> stalled;
  for (int i = 0; i < 4; ++i) {
    auto h2 = std::make_unique<F>(server.port());
    ASSERT_TRUE(h2->send(std::string(F::kPreface) + F::frame(F::SETTINGS, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
                         h2->request(1, "GET", "/api/todos", {}, true)));
    ASSERT_TRUE(h2->read_until([&] { return h2->stream(1).status.has_value(); }));
    stalled.push_back(std::move(h2));
  }
  const auto read = testing_support::get(server.base() + "/api/todos");
  EXPECT_EQ(read.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(read.body), board);
  for (auto& h2 : stalled) {
    ASSERT_TRUE(h2->read_until([&] { return h2->stream(1).reset.has_value(); }, 60s));
    EXPECT_EQ(h2->stream(1).reset, std::uint32_t(NGHTTP2_CANCEL));
    EXPECT_EQ(h2->stream(1).status, 200);
    EXPECT_TRUE(h2->stream(1).body.empty());
    EXPECT_FALSE(h2->closed());
  }
  // The bound holds again: a small request on a stalled connection is
  // answered (its reply fits its window of 0 bytes: it has none).
  ASSERT_TRUE(stalled[0]->send(stalled[0]->request(3, "DELETE", "/api/todos", {}, true)));
  ASSERT_TRUE(stalled[0]->read_until([&] { return stalled[0]->stream(3).status.has_value(); }));
  EXPECT_EQ(stalled[0]->stream(3).status, 405);
}

// A header block's time runs from its first frame: CONTINUATION frames that
// keep coming, each well within the read timeout of the one before, do not
// keep the connection open.
TEST_F(Http2Timeouts, AnUnfinishedHeaderBlockClosesAtItsFirstFramesDeadline) {
  F h2(server_->port());
  // The block's first part: a HEADERS frame without END_HEADERS.
  const auto whole = h2.request(1, "GET", "/api/state", {}, true);
  const auto block = whole.substr(9);
  // The server's settings first, acknowledged (nothing but CONTINUATION may
  // come inside a header block): its connection window update follows them.
  ASSERT_TRUE(h2.send(F::opening()));
  ASSERT_TRUE(h2.read_until([&] { return h2.connection_window() > 65535; }));
  ASSERT_TRUE(h2.send(F::frame(F::HEADERS, F::END_STREAM, 1, block.substr(0, 1))));
  // One more byte of the block every 250 ms (a read timeout is 300 ms);
  // the block never ends. The server's own limit on such frames is more
  // than eight of them.
  int sent = 0;
  while (!h2.closed() && sent < 8) {
    h2.read_until([] { return false; }, 250ms);
    if (h2.closed()) break;
    if (!h2.send(F::frame(F::CONTINUATION, 0, 1, std::string_view()))) break;
    ++sent;
  }
  EXPECT_TRUE(h2.closed()) << sent;
  EXPECT_FALSE(h2.goaway().has_value()) << "GOAWAY " << h2.goaway().value_or(0);
  EXPECT_LT(sent, 6);
  EXPECT_EQ(testing_support::get(server_->base() + "/api/state").status, 200u);
}

// Streams that wait for room in the body budget hold none of the
// connection's window: uploads that together pass the budget all go
// through, each as room frees.
TEST(Http2Budget, ParallelUploadsPastTheBudgetAllSucceed) {
  ServerProcess server(ServerProcess::Options{.env = {{"CORVANTIS_BODY_MEMORY", "1000000"}}});
  F h2(server.port());
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(700'000 - 8, 'p');
  std::map<std::int32_t, std::string> bodies;
  std::string bytes = F::opening();
  for (std::int32_t id : {1, 3, 5, 7}) {
    bodies[id] = png;
    bytes += h2.request(id, "POST", "/api/upload",
                        {{"content-type", "image/png"}, {"content-length", std::to_string(png.size())}}, false);
  }
  ASSERT_TRUE(h2.send(bytes));
  ASSERT_TRUE(h2.upload(bodies));
  ASSERT_TRUE(h2.read_until([&] {
    for (const auto& [id, b] : bodies)
      if (!h2.stream(id).ended && !h2.stream(id).reset) return false;
    return true;
  }));
  for (const auto& [id, b] : bodies) {
    EXPECT_EQ(h2.stream(id).status, 200) << id << " " << h2.stream(id).body;
    EXPECT_NE(h2.stream(id).body.find("\"path\""), std::string::npos) << id;
  }
}

// Node's own HTTP/2 client sends a body's end on its own once it is told
// (a program that streams its body), and only within the stream's window:
// each request is answered as when its body and end come together. The
// read timeout is short, so a stream that waits for its end fails at once.
TEST(Http2Bodies, AnEndApartFromTheBodyIsAnsweredAsWithIt) {
  ServerProcess server(ServerProcess::Options{.env = {{"CORVANTIS_HTTP_READ_MS", "3000"}}});
  using nlohmann::json;
  const json type = {{"content-type", "application/json"}};
  auto request = [&](std::string method, std::string path, std::vector<std::string> chunks, bool declare,
                     json headers = json::object()) {
    auto fields = type;
    fields.update(headers);
    return json{{"method", method}, {"path", path}, {"headers", fields}, {"chunks", chunks}, {"declare", declare}};
  };
  // A board of exactly the common body limit: blanks inside an array.
  const std::size_t limit = 2 * 1024 * 1024;
  std::vector<std::string> at_limit{"["};
  for (std::size_t left = limit - 2; left > 0;) {
    const auto k = std::min<std::size_t>(left, 512 * 1024);
    at_limit.push_back(std::string(k, ' '));
    left -= k;
  }
  at_limit.push_back("]");
  auto over_limit = at_limit;
  over_limit.back() = " ]";
  const json requests = {
      request("PUT", "/api/todos", {"[]"}, true),
      request("PUT", "/api/todos", {"[]"}, false),
      request("PUT", "/api/todos", {R"([{"title":)", R"("split"},)", R"({"title":"late"}])"}, true),
      request("PUT", "/api/todos", at_limit, true),
      request("PUT", "/api/todos", over_limit, true),
      request("POST", "/api/todos/add", {}, true),
      request("POST", "/api/presets/reset", {"{}"}, true),
      request("PUT", "/api/ui", {R"({"ws":"none"})"}, true),
      request("PUT", "/api/state", {"{", "}"}, true),
      request("GET", "/api/state", {"{}"}, true),
      request("POST", "/api/upload", {"\u0089PNG\r\n\x1a\n", "pixels"}, true, {{"content-type", "image/png"}}),
  };
  auto node = [&](const json& list) {
    auto r = testing_support::run(
        {"node", (std::filesystem::path(CORVANTIS_TESTS_DIR) / "support" / "h2_node_client.mjs").string(),
         server.base()},
        {}, list.dump(), 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    auto results = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(results.is_array() && results.size() == list.size()) << r.out << r.err;
    return results.is_array() ? results : json::array();
  };
  const auto apart = node(requests);
  auto whole = requests;
  for (auto& r : whole) r["together"] = true;
  const auto together = node(whole);
  ASSERT_EQ(apart.size(), requests.size());
  ASSERT_EQ(together.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& method = requests[i]["method"];
    const auto& path = requests[i]["path"];
    EXPECT_NE(apart[i]["status"], 408) << i << " " << method << " " << path;
    EXPECT_EQ(apart[i]["status"], together[i]["status"]) << i << " " << method << " " << path << " " << apart[i];
    // An upload's reply names the file it stored.
    if (path != "/api/upload") {
      EXPECT_EQ(apart[i]["body"], together[i]["body"]) << i << " " << path;
    }
  }
  EXPECT_EQ(apart[0]["status"], 200);
  EXPECT_EQ(apart[3]["status"], 200);
  EXPECT_EQ(apart[4]["status"], 413);
  EXPECT_EQ(apart[9]["status"], 200);
  EXPECT_EQ(apart[10]["status"], 200) << apart[10];
}

// A body longer than its declared length is refused, and its route does not
// run, also when it fits the stream's window.
TEST(Http2Bodies, ABodyPastItsDeclaredLengthIsRefused) {
  ServerProcess server;
  const nlohmann::json board = {{{"title", "keep"}}};
  ASSERT_EQ(testing_support::send_json("PUT", server.base() + "/api/todos", board).status, 200u);
  const auto before = testing_support::get(server.base() + "/api/todos").body;
  F h2(server.port());
  ASSERT_TRUE(
      h2.send(F::opening() + h2.request(1, "PUT", "/api/todos",
                                        {{"content-type", "application/json"}, {"content-length", "2"}}, false)));
  // Its window: the declared length and one byte.
  ASSERT_TRUE(h2.read_until([&] { return h2.window(1) == 3; })) << h2.window(1);
  // "[]" as declared, and one byte more.
  ASSERT_TRUE(h2.send(F::frame(F::DATA, F::END_STREAM, 1, "[] ")));
  ASSERT_TRUE(h2.read_until([&] { return h2.stream(1).reset.has_value() || h2.stream(1).ended; }));
  EXPECT_EQ(h2.stream(1).reset, std::uint32_t(NGHTTP2_PROTOCOL_ERROR)) << h2.stream(1).reset.value_or(0);
  EXPECT_FALSE(h2.stream(1).status.has_value()) << *h2.stream(1).status;
  EXPECT_EQ(testing_support::get(server.base() + "/api/todos").body, before);
  EXPECT_FALSE(h2.closed());
}

}  // namespace
