#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using testing_support::ServerProcess;

TEST(Startup, ServerModeForAnyFirstArgumentButMcp) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"MCP"}, {"serve"}, {"mcpx"}}) {
    ServerProcess s(ServerProcess::Options{.args = args});
    EXPECT_EQ(s.startup_line(), "CORVANTIS online \xE2\x86\x92 http://127.0.0.1:" + std::to_string(s.port()));
    EXPECT_EQ(testing_support::get(s.base() + "/nope").status, 404u);
  }
}

TEST(Startup, PortZeroLetsTheSystemChoose) {
  ServerProcess s(ServerProcess::Options{.env = {{"CORVANTIS_PORT", "0"}}});
  EXPECT_EQ(s.startup_line(), "CORVANTIS online \xE2\x86\x92 http://127.0.0.1:0");
}

TEST(Startup, BindFailuresStopTheProcessWithNothingOnStandardOutput) {
  testing_support::SilentListener held(1);  // a port that is taken
  const std::string taken = std::to_string(held.port());

  for (const std::string& port :
       {taken, std::string("abc"), std::string(""), std::string("65536"), std::string("-1")}) {
    ServerProcess s(ServerProcess::Options{.env = {{"CORVANTIS_PORT", port}}, .wait_for_line = false});
    EXPECT_NE(s.wait_exit(20000), 0) << port;
    EXPECT_EQ(s.out(), "") << port;
    EXPECT_NE(s.err().find("bind failed"), std::string::npos) << port << ": " << s.err();
  }
}

}  // namespace
