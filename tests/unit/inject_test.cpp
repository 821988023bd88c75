#include "sessions/inject.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "run_task.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::run_task;

// A messaging socket standing in for a session's: accepts connections and
// (unless told to stall) reads each one to its end.
class Listener {
 public:
  Listener(const fs::path& path, bool read, int backlog = 8) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    if (read)
      thread_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<std::size_t>(n));
        ::close(c);
      });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string got_;
};

struct Home {
  testing_support::TempDir dir;
  fs::path sessions = dir.path() / ".claude" / "sessions";
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    fs::create_directories(sessions);
  }
  void token(const std::string& name, const std::string& body, fs::file_time_type when) {
    std::ofstream(sessions / name) << body;
    fs::last_write_time(sessions / name, when);
  }
};

TEST(Inject, WireBytes) {
  EXPECT_EQ(inject::wire(std::nullopt, ""), "{\"message\":{\"content\":\"\",\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(inject::wire(std::string("t\"k"), "a \"q\" \\ /\n\t\x1f é"),
            "{\"token\":\"t\\\"k\",\"type\":\"auth\"}\n"
            "{\"message\":{\"content\":\"a \\\"q\\\" \\\\ /\\n\\t\\u001f é\",\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(Inject, PeerTokenNewestFileWins) {
  Home home;
  auto now = fs::file_time_type::clock::now();
  home.token("42.old.key", R"({"peerToken":"old"})", now - 100s);
  home.token("42.new.key", R"({"peerToken":"new"})", now - 10s);
  home.token("420.other.key", R"({"peerToken":"not-mine"})", now);
  home.token("42.json", R"({"peerToken":"registry"})", now);
  EXPECT_EQ(*inject::peer_token(home.sessions, 42), std::optional<std::string>("new"));
  home.token("7.key", R"({"peerToken":"bare"})", now);
  EXPECT_EQ(*inject::peer_token(home.sessions, 7), std::optional<std::string>("bare"));
  home.token("8.a.key", R"({"peerToken":5})", now);
  EXPECT_EQ(*inject::peer_token(home.sessions, 8), std::nullopt);
  home.token("9.a.key", "not json", now);
  EXPECT_EQ(*inject::peer_token(home.sessions, 9), std::nullopt);
  EXPECT_EQ(*inject::peer_token(home.sessions, 0), std::nullopt);
  EXPECT_FALSE(inject::peer_token(home.sessions / "missing", 42));
}

TEST(Inject, DeliversTheWholeBufferAndHangsUp) {
  testing_support::TempDir dir;
  Listener l(dir.path() / "s.sock", true);
  auto bytes = inject::wire(std::nullopt, std::string(300000, 'x'));
  ASSERT_TRUE(inject::deliver(l.path(), bytes, 5s));
  EXPECT_EQ(l.received(), bytes);
}

TEST(Inject, DeliveryFailures) {
  testing_support::TempDir dir;
  auto missing = inject::deliver((dir.path() / "none.sock").string(), "x\n", 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "socket: No such file or directory");
  auto too_long = inject::deliver("/" + std::string(200, 'a'), "x\n", 5s);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "socket: File name too long");
}

// A session that accepts the connection and never reads cannot hold a send.
TEST(Inject, StalledReaderTimesOut) {
  testing_support::TempDir dir;
  Listener l(dir.path() / "s.sock", false);
  auto r = inject::deliver(l.path(), std::string(8 << 20, 'x'), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out");
}

TEST(Inject, RecordsAndTheirReplies) {
  Home home;
  Listener l(home.dir.path() / "s.sock", true);
  home.token("77.a.key", R"({"peerToken":"secret"})", fs::file_time_type::clock::now());
  const auto entry_of = [](const nlohmann::json& j) { return *record::from_json<registry::Entry>(j); };
  auto entry = entry_of({{"sessionId", "abc"}, {"pid", 77}, {"messagingSocketPath", l.path()}});
  auto r = run_task(inject::inject_entry(entry, "hello"));
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_EQ(l.received(), inject::wire(std::string("secret"), "hello"));

  auto no_socket = run_task(inject::inject_entry(entry_of({{"messagingSocketPath", 5}, {"id", "abc"}}), "x"));
  ASSERT_FALSE(no_socket);
  EXPECT_EQ(no_socket.error(),
            (err::Error{err::Kind::invalid, "this session has no messaging socket (older Claude Code?)"}));
  auto gone = run_task(inject::inject("abc", "x"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (err::Error{err::Kind::not_found, "session is not running"}));

  fs::remove_all(home.sessions);
  auto unlisted = run_task(inject::inject_entry(entry, "x"));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), (err::Error{err::Kind::failed, "No such file or directory"}));
}

}  // namespace
