// Malformed and hostile requests against the running server: each is
// answered with a clear status, and the server goes on answering.
#include <gtest/gtest.h>

#include <fstream>

#include "core/util.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using testing_support::final_status;
using testing_support::raw_exchange;
using testing_support::ServerProcess;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Balanced arrays, the innermost one empty: nested(3) is "[[[]]]". The text is valid JSON of 2 *
// depth bytes, so depth is the only thing wrong with it.
std::string nested(std::size_t depth) {
  return repeat("[", depth) + repeat("]", depth);
}

// A request with a fixed-length body.
std::string with_body(std::string_view method, std::string_view path, const std::string& body) {
  // Content-Length is taken from the body itself, so the framing is right and a refusal can only
  // come from the content.
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      method, path, body.size(), body);
}

// A chunked request: the body in one chunk, then the last chunk and a
// trailer; `extension` goes after each chunk size.
std::string chunked(std::string_view path, const std::string& body, const std::string& trailer,
                    const std::string& extension = {}, std::size_t chunks = 1) {
  auto out = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n",
      path);
  for (std::size_t i = 0; i < chunks; ++i) out += fmt::format("{:x}{}\r\n{}\r\n", body.size(), extension, body);
  // The trailer is either empty or whole fields that each end in CRLF; the last CRLF here is the
  // blank line that ends the message.
  return out + "0\r\n" + trailer + "\r\n";
}

// `total` is a minimum: fields are added until it is reached, so the result may run over by part
// of one field. The index keeps the names distinct, and the first field, X-T0, takes 98 bytes.
std::string many_small_fields(std::size_t total) {
  std::string out;
  for (std::size_t i = 0; out.size() < total; ++i) out += fmt::format("X-T{}: {}\r\n", i, std::string(90, 't'));
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }
  // Asks for the state with a separate request and adds the server's error output to a failure. It
  // is an EXPECT, so the remaining cases still run.
  static void still_answers(const std::string& what) {
    auto r = testing_support::get(server().base() + "/api/state");
    EXPECT_EQ(r.status, 200u) << "after " << what << "\n" << server().err();
  }
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(Hostile, EachRequestIsAnsweredAndTheServerGoesOn) {
  const std::string add = R"({"text":"from a hostile test"})";
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string body_start;  // the reply body starts with this
  };
  const std::vector<Case> cases = {
      {"a trailer field of 65,535 bytes", chunked("/api/todos/add", add, "X-T: " + std::string(65535, 't') + "\r\n"),
       431, ""},
      {"100 KB of small trailer fields", chunked("/api/todos/add", add, many_small_fields(100000)), 431, ""},
      {"trailer fields that fit with the head", chunked("/api/todos/add", add, "X-T: small\r\n"), 200, "{"},
      {"chunk extensions past the body limit", chunked("/api/todos/add", "{}", "", ";x=" + std::string(60000, 'e'), 40),
       413, "Failed to buffer the request body: length limit exceeded"},
      {"one chunk line longer than any head", chunked("/api/todos/add", "{}", "", ";x=" + std::string(100000, 'e')),
       413, ""},
      {"75,000 levels of arrays in the page state",
       with_body("PUT", "/api/ui", R"({"ws":"personal","values":{"k":)" + nested(75000) + "}}"), 400,
       "Failed to parse the request body as JSON: nesting deeper than 512 levels"},
      {"75,000 levels in a permission prompt",
       with_body("POST", "/api/hook/permission?wait=1",
                 R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":)" + nested(75000) + "}"),
       400, "Failed to parse the request body as JSON: nesting deeper than 512 levels"},
      {"10,000 levels as the board", with_body("PUT", "/api/todos", nested(10000)), 400,
       "Failed to parse the request body as JSON: nesting deeper than 512 levels"},
      {"two Host headers",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 400, ""},
      {"a malformed request line", "GARBAGE\r\n\r\n", 400, ""},
      {"a header line without a colon", "GET /api/state HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, ""},
      {"a chunk size that is not a number",
       chunked("/api/todos/add", add, "").replace(chunked("/api/todos/add", add, "").find("\r\n\r\n") + 4, 2, "zz"),
       400, "Failed to buffer the request body: malformed body"},
  };
  for (const auto& c : cases) {
    auto text = raw_exchange(server().port(), c.request);
    EXPECT_EQ(final_status(text), c.status) << c.what << "\n" << text.substr(0, 300);
    auto body_at = text.find("\r\n\r\n");
    // An empty body_start leaves the body unchecked. The ASSERT is needed because npos + 4 wraps
    // round to 3, and the comparison would then read from the status line.
    if (!c.body_start.empty()) {
      ASSERT_NE(body_at, std::string::npos) << c.what;
      EXPECT_EQ(text.substr(body_at + 4, c.body_start.size()), c.body_start) << c.what;
    }
    // Checked after each case and not once at the end, so that a crash is reported against the
    // request that caused it.
    still_answers(c.what);
  }
}

// A body whose length the server cannot know for sure is refused with 400
// and the connection closed: read any other way, its bytes would run as a
// second request on the same connection.
TEST_F(Hostile, AnUncertainBodyLengthIsRefusedAndTheConnectionClosed) {
  // A complete request used as the body: if the server misjudged where the body ends, this would
  // get a reply of its own.
  const std::string second = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto post = [&](const std::string& framing, const std::string& body) {
    return "POST /api/todos/add HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing + "\r\n" +
           body;
  };
  // The 44 bytes of `second` as one chunk, "2c", and the last chunk: 55 bytes in all. The cases
  // with both headers announce exactly that length, so the two framings agree on where the body
  // ends and must still be refused.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", second.size(), second);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a coding that is not chunked", post("Transfer-Encoding: x\r\n", second)},
      {"chunked before another coding", post("Transfer-Encoding: chunked, gzip\r\n", second)},
      {"chunked in a first field, another coding in a second",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", second)},
      {"an empty coding", post("Transfer-Encoding: \r\n", second)},
      {"a length and chunked",
       post(fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n", chunk.size()), chunk)},
      {"chunked and a length",
       post(fmt::format("Transfer-Encoding: chunked\r\nContent-Length: {}\r\n", chunk.size()), chunk)},
      {"two lengths that differ",
       post(fmt::format("Content-Length: {}\r\nContent-Length: 2\r\n", second.size()), second)},
  };
  for (const auto& [what, bytes] : cases) {
    // No Connection: close: the server must close by itself.
    auto text = raw_exchange(server().port(), bytes, false, 10000);
    EXPECT_EQ(final_status(text), 400u) << what << "\n" << text.substr(0, 300);
    // Counts status lines. A second one would mean that the bytes of the body had been run as a
    // request.
    std::size_t replies = 0;
    for (auto at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++replies;
    EXPECT_EQ(replies, 1u) << what << "\n" << text;
    EXPECT_NE(util::lower(text).find("connection: close"), std::string::npos) << what << "\n" << text;
  }
  still_answers("uncertain body lengths");
}

TEST_F(Hostile, AHalfClosedClientStillGetsItsReply) {
  for (int i = 0; i < 3; ++i) {
    auto text = raw_exchange(server().port(), with_body("POST", "/api/todos/add", R"({"text":"half"})"), true);
    EXPECT_EQ(final_status(text), 200u) << text;
    EXPECT_NE(text.find(R"("text":"half")"), std::string::npos) << text;
  }
  still_answers("half-closed clients");
}

TEST_F(Hostile, AFileNestedPastTheLimitReadsAsDamaged) {
  // A record deeper than the limit on disk reads as damaged: changes are
  // refused, and the page finds an empty board once the file is set aside;
  // never a crash.
  const auto file = server().home() / ".corvantis" / "todos.json";
  std::filesystem::create_directories(file.parent_path());
  // Replaces whatever board earlier tests left. The stream is a temporary, closed at the end of
  // this statement, so the file is complete before the request below.
  std::ofstream(file, std::ios::binary) << "[" + nested(100000) + "]";
  // The POST must come before the GET: by the time the GET has answered, the file is gone from its
  // place, and there would be no damaged board left to refuse a change on.
  auto r = testing_support::send_json("POST", server().base() + "/api/todos/add", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "~/.corvantis/todos.json isn't valid JSON; fix or move it");
  EXPECT_EQ(testing_support::get(server().base() + "/api/todos").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(file));
  still_answers("a damaged board");
}

// Starts its own server instead of using the shared one, because the files must be in place before
// the process starts.
TEST(HostileStart, StaleTemporariesAreSweptAtStart) {
  testing_support::TempDir home;
  const auto dir = home.path() / ".corvantis";
  // The memory files the server writes for the agent CLI leave theirs
  // beside them; the rest of the CLI's folders are not its to sweep.
  const auto memory = home.path() / ".claude/projects/-work-app/memory";
  std::filesystem::create_directories(dir / "personas");
  std::filesystem::create_directories(memory);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::filesystem::path> stale = {
      dir / ".todos.0123456789ab.tmp", dir / "personas" / ".a.abcdef012345.tmp", memory / ".a.0123456789ab.tmp"};
  // Each of these misses one condition for being swept: the first is too new, the next three lack
  // the leading dot, the hex part or its lower case, and the last has a matching name but lies
  // outside the memory folder.
  const std::vector<std::filesystem::path> kept = {dir / ".todos.fedcba987654.tmp",  // fresh
                                                   dir / "notes.tmp", dir / ".todos.tmp", dir / ".x.0123456789AB.tmp",
                                                   memory.parent_path() / ".x.0123456789ab.tmp"};
  for (const auto& p : stale) std::ofstream(p) << "partial";
  for (const auto& p : kept) std::ofstream(p) << "kept";
  // Set after the writes, since writing would make the files new again.
  for (const auto& p : stale) std::filesystem::last_write_time(p, old);
  // Starts at 1 to leave the first file fresh. The others are aged too, so that only their name or
  // folder can be what keeps them.
  for (std::size_t i = 1; i < kept.size(); ++i) std::filesystem::last_write_time(kept[i], old);
  ServerProcess s(ServerProcess::Options{.home = home.path()});
  // Checked as soon as the constructor returns, with no waiting, so the sweep must be over by
  // then.
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

}  // namespace
