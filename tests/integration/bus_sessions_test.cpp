// The message bus end to end: live sessions from the agent's registry (real
// processes), messages injected into their messaging sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ServerProcess;
using testing_support::Sleeper;
using testing_support::TempDir;

// A session's messaging socket. A reading one takes every connection and
// keeps what arrives on each; a stalled one never accepts, and its queue is
// already full, so a sender cannot even connect.
class Socket {
 public:
  Socket(fs::path path, bool reading) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = address();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, reading ? 16 : 0), 0);
    if (reading) {
      thread_ = std::thread([this] { serve(); });
    } else {
      filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }
  ~Socket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (filler_ >= 0) ::close(filler_);
    if (thread_.joinable()) thread_.join();
  }
  // What arrived, once `count` connections have been read (or after a
  // generous wait, so that a missing delivery fails rather than hangs).
  std::vector<std::string> received(std::size_t count = 1) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= count; });
    return got_;
  }
  std::string path() const { return path_.string(); }

 private:
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      std::lock_guard lock(mu_);
      got_.push_back(std::move(text));
      arrived_.notify_all();
    }
  }
  fs::path path_;
  int fd_ = -1, filler_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> got_;
};

std::string wire(const std::string& text) {
  return json{{"message", {{"content", text}, {"role", "user"}}}, {"type", "user"}}.dump() + "\n";
}

struct Agent {
  Sleeper process;
  std::unique_ptr<Socket> socket;
};

class BusSessions : public ::testing::Test {
 protected:
  TempDir home;
  TempDir sockets;  // short paths: a socket path has a small length limit
  std::map<std::string, Agent> agents;

  void start(const std::string& id, const std::string& name, bool reading, std::int64_t updated) {
    auto& a = agents[id];
    a.socket = std::make_unique<Socket>(sockets.path() / (name + ".sock"), reading);
    testing_support::write_entry(home.path(), id,
                                 testing_support::entry_for(a.process, id,
                                                            {{"name", name},
                                                             {"cwd", "/work/" + name},
                                                             {"updatedAt", updated},
                                                             {"messagingSocketPath", a.socket->path()}}));
  }
  std::int64_t pid(const std::string& id) { return agents.at(id).process.pid(); }
  std::unique_ptr<ServerProcess> server() {
    return std::make_unique<ServerProcess>(
        ServerProcess::Options{.env = {{"CORVANTIS_INJECT_MS", "300"}}, .home = home.path()});
  }
  static outside::Response post(const ServerProcess& s, const json& body) {
    return testing_support::send_json("POST", s.base() + "/api/bus", body);
  }
};

TEST_F(BusSessions, RecipientsAreChosenAmongTheLiveSessions) {
  start("aaaa-1", "alpha", true, 3000);
  start("bbbb-2", "beta", true, 2000);
  start("cccc-3", "gamma", false, 1000);
  auto s = server();

  auto rows = json::parse(testing_support::get(s->base() + "/api/bus/agents").body);
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["id"], "aaaa-1");
  EXPECT_EQ(rows[0]["name"], "alpha");
  EXPECT_EQ(rows[0]["cwd"], "/work/alpha");
  for (const char* key : {"human", "description", "status", "last_task", "doing"}) EXPECT_TRUE(rows[0].contains(key));
  EXPECT_EQ(rows[2]["id"], "cccc-3");

  // The sender found by its parent process id, the recipient by the start
  // of its name.
  auto r = post(*s, {{"ppid", pid("aaaa-1")}, {"kind", "message"}, {"to", "BE"}, {"text", "  review my branch\n"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto reply = json::parse(r.body);
  EXPECT_EQ(reply["seq"], 1);
  EXPECT_EQ(reply["of"], 1);

  r = post(*s, {{"from", "bbbb-2"}, {"kind", "done"}, {"text", "merged"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["of"], 2);
  auto list = json::parse(testing_support::get(s->base() + "/api/bus?since=1").body);
  ASSERT_EQ(list.size(), 1u);
  list[0].erase("ts");
  EXPECT_EQ(list[0], json({{"cwd", "/work/beta"},
                           {"from", "bbbb-2"},
                           {"from_name", "beta"},
                           {"kind", "done"},
                           {"seq", 2},
                           {"text", "merged"},
                           {"to", {"aaaa-1", "cccc-3"}}}));
  EXPECT_EQ(json::parse(files::read_file(home.path() / ".corvantis" / "bus.json").value()).size(), 2u);

  // A session that has ended is no sender and no recipient.
  agents["cccc-3"].process.stop();
  r = post(*s, {{"from", "aaaa-1"}, {"kind", "message"}, {"to", "gamma"}, {"text", "ping"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "no running session matches 'gamma'; call list_agents");
  r = post(*s, {{"from", "cccc-3"}, {"kind", "done"}, {"text", "bye"}});
  EXPECT_EQ(r.body, "can't tell which session you are; is this a running local Claude Code session?");
}

TEST_F(BusSessions, DeliveriesReachTheSocketsAndAStalledSessionOnlyLowersTheCount) {
  start("aaaa-1", "alpha", true, 3000);
  start("bbbb-2", "beta", true, 2000);
  start("cccc-3", "gamma", false, 1000);  // never takes a connection
  auto s = server();

  auto r = post(*s, {{"from", "aaaa-1"}, {"kind", "message"}, {"to", "beta"}, {"text", " review my branch "}});
  EXPECT_EQ(r.body, R"({"delivered":1,"of":1,"seq":1})");
  EXPECT_EQ(agents["bbbb-2"].socket->received(),
            std::vector<std::string>{wire("[corvantis] Message from alpha (/work/alpha):\nreview my branch\n\nTo "
                                          "answer, call send_message with to=\"aaaa-1\".")});

  // gamma's delivery fails once the injection's time limit passes; the post
  // still answers, and the notice reaches alpha.
  r = post(*s, {{"from", "bbbb-2"}, {"kind", "done"}, {"text", "merged"}});
  EXPECT_EQ(r.body, R"({"delivered":1,"of":2,"seq":2})");
  EXPECT_EQ(agents["aaaa-1"].socket->received(),
            std::vector<std::string>{wire("[corvantis] Another chat finished: beta (/work/beta)\nmerged\n\nFYI only. "
                                          "Don't reply or call announce_done for this alone; use it if it bears on "
                                          "your work.")});
  r = post(*s, {{"from", "aaaa-1"}, {"kind", "message"}, {"to", "gamma"}, {"text", "ping"}});
  EXPECT_EQ(r.body, R"({"delivered":0,"of":1,"seq":3})");
  // An agent can write to itself.
  r = post(*s, {{"from", "aaaa-1"}, {"kind", "message"}, {"to", "aaaa-1"}, {"text", "note to self"}});
  EXPECT_EQ(r.body, R"({"delivered":1,"of":1,"seq":4})");
  EXPECT_EQ(agents["aaaa-1"].socket->received(2).size(), 2u);
}

TEST_F(BusSessions, NumberingGoesOnAfterARestartAndConcurrentPostsLoseNothing) {
  start("solo-1", "solo", true, 1000);
  auto s = server();
  ASSERT_EQ(post(*s, {{"from", "solo-1"}, {"kind", "done"}, {"text", "one"}}).body,
            R"({"delivered":0,"of":0,"seq":1})");
  s.reset();
  s = server();
  constexpr int kThreads = 6, kEach = 10;
  std::mutex mu;
  std::set<int> seqs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = post(*s, {{"from", "solo-1"}, {"kind", "done"}, {"text", "x"}});
        ASSERT_EQ(r.status, 200u) << r.body;
        std::lock_guard lock(mu);
        EXPECT_TRUE(seqs.insert(json::parse(r.body)["seq"].get<int>()).second);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*seqs.begin(), 2);
  EXPECT_EQ(*seqs.rbegin(), 1 + kThreads * kEach);
  auto stored = json::parse(files::read_file(home.path() / ".corvantis" / "bus.json").value());
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(1 + kThreads * kEach));
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i]["seq"], i + 1);
}

}  // namespace
