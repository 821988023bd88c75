// Restart through the running server: a stand-in build command
// (CORVANTIS_BUILD) in a source folder of the test's own, and the real
// replacement of the process image.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

// Owns a source folder with a scripted build command and the server that is told to use it. The
// folder is declared before the server, so on destruction the server goes first and the folder it
// uses is removed afterwards.
struct Restart {
  explicit Restart(const std::string& build_script, std::map<std::string, std::string> env = {},
                   ServerProcess::Options o = {}) {
    write_text(build(), "#!/bin/bash\n" + build_script + "\n");
    // The script is run as a program, so it needs the execute bit that a newly written file lacks.
    fs::permissions(build(), fs::perms::owner_all);
    o.env["CORVANTIS_SOURCE_DIR"] = source.path().string();
    o.env["CORVANTIS_BUILD"] = build().string();
    // Applied last, so a test's own variables win over the two set above.
    for (auto& [k, v] : env) o.env[k] = v;
    server = std::make_unique<ServerProcess>(o);
  }
  fs::path build() const { return source.path() / "build-stand-in"; }
  // Blocks until the server replies, which for a failing build is after the script has ended.
  outside::Response post() const { return testing_support::request("POST", server->base() + "/api/restart"); }
  TempDir source;
  std::unique_ptr<ServerProcess> server;
};

// Gives up after roughly 20 seconds, 1000 rounds of 20 ms.
bool waits_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The script checks how it is called: exit 9 for wrong arguments, 8 for a working directory other
// than the source folder, 7 if a line can be read from stdin. Any of these would turn the expected
// 200 into a failure.
TEST(RestartRoute, AGoodBuildReplacesTheProcessWhichServesThePortAgain) {
  Restart r(
      "[ \"$*\" = 'build --release' ] || exit 9; [ \"$(pwd -P)\" = \"$(cd \"$CORVANTIS_SOURCE_DIR\"; pwd -P)\" ] || "
      "exit 8; read -t 1 x && exit 7; echo built",
      {}, ServerProcess::Options{.args = {"--kept"}});
  const auto pid = r.server->pid();
  auto reply = r.post();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Counts the start-up announcements on stdout. A second one can only come from the new image, so
  // the wait below ends once it is up.
  auto lines = [&] {
    auto out = r.server->out();
    std::size_t n = 0;
    for (auto at = out.find("CORVANTIS online"); at != std::string::npos; at = out.find("CORVANTIS online", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(waits_for([&] { return lines() == 2; })) << r.server->out() << r.server->err();
  // Replacing the image keeps the process id, unlike starting a new process.
  EXPECT_EQ(r.server->pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  auto cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  // Arguments in `/proc` are separated by NUL bytes. The explicit length of 7 keeps the leading
  // NUL, which would otherwise end the literal at once.
  EXPECT_NE(cmdline.find(std::string("\0--kept", 7)), std::string::npos);
  auto after = testing_support::get(r.server->base() + "/api/setup/sql");
  EXPECT_EQ(after.status, 200u);
  // The new image starts idle: another restart is accepted.
  EXPECT_EQ(r.post().status, 200u);
}

TEST(RestartRoute, AFailedBuildAnswersItsLastErrorLinesAndFreesTheFlag) {
  Restart r("for i in $(seq 1 30); do echo \"line $i\" >&2; done; echo out; exit 2");
  auto reply = r.post();
  EXPECT_EQ(reply.status, 500u);
  std::string expect;
  // Expects the last 12 of 30 stderr lines, 19 to 30, joined without a final newline. The "out"
  // sent to stdout must not appear.
  for (int i = 19; i <= 30; ++i) expect += (i > 19 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(reply.body, expect);
  EXPECT_EQ(r.post().status, 500u);  // not 409

  write_text(r.build(), "#!/bin/bash\nexit 1\n");
  reply = r.post();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "");

  // With the script gone the build cannot even start, and the system's error text becomes the
  // reply.
  fs::remove(r.build());
  reply = r.post();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "No such file or directory");
}

// Two marker files hold the build at a known point: the script creates `started` and then waits
// for `go`, so the second request surely arrives while the first is running.
TEST(RestartRoute, ASecondRequestDuringTheBuildIsRefused) {
  Restart r(
      "touch \"$CORVANTIS_SOURCE_DIR/started\"; while [ ! -f \"$CORVANTIS_SOURCE_DIR/go\" ]; do sleep 0.02; done; "
      "echo failed >&2; exit 1");
  outside::Response first;
  std::thread t([&] { first = r.post(); });
  ASSERT_TRUE(waits_for([&] { return fs::exists(r.source.path() / "started"); }));
  auto second = r.post();
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, "already restarting");
  write_text(r.source.path() / "go", "");
  // `first` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.status, 500u);
  EXPECT_EQ(first.body, "failed");
}

TEST(RestartRoute, ABuildPastItsLimitIsKilledWithItsChildren) {
  // The shell starts a long sleep, records its id and waits, so killing the shell alone would
  // leave the sleep running. The limit is cut to 1.5 seconds, while the reply's wording stays at
  // 10 minutes.
  Restart r("sleep 300 & echo $! > \"$CORVANTIS_SOURCE_DIR/child.pid\"; wait", {{"CORVANTIS_BUILD_MS", "1500"}});
  auto reply = r.post();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "build timed out after 10 minutes");
  const pid_t child = std::stoi(read_text(r.source.path() / "child.pid"));
  // A killed child counts as gone even while it is a zombie: signal 0 still reaches it then, but
  // its state in `/proc` reads Z.
  EXPECT_TRUE(waits_for([&] {
    return ::kill(child, 0) != 0 ||
           read_text("/proc/" + std::to_string(child) + "/stat").find(") Z ") != std::string::npos;
  }));
  write_text(r.build(), "#!/bin/bash\nexit 1\n");
  EXPECT_EQ(r.post().status, 500u);  // the flag was freed
}

TEST(RestartRoute, NothingToRunAfterTheBuildIsAnErrorNotSuccess) {
  TempDir copy;
  const auto program = copy.path() / "corvantis";
  // The server runs from a copy because the build deletes the executable, and the shared binary is
  // needed by other tests.
  fs::copy_file(CORVANTIS_BIN, program);
  // The build stands in for one that left no executable behind.
  Restart r("rm -f '" + program.string() + "'", {}, ServerProcess::Options{.program = program});
  auto reply = r.post();
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, "can't run the new build " + program.string() + ": No such file or directory");
  // The running process survives the failed replacement and keeps serving, although its file is
  // gone.
  EXPECT_EQ(testing_support::get(r.server->base() + "/api/setup/sql").status, 200u);
}

}  // namespace
