#include <gtest/gtest.h>

#include "sessions/shutdown_all.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

// One listing that came back empty must not make the watcher forget a
// session that still runs; one that has ended is dropped.
TEST(Shutdown, ShortListingDoesNotForgetLiveSessions) {
  testing_support::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  testing_support::Sleeper live, gone;
  testing_support::write_entry(home.path(), "a", testing_support::entry_for(live, "aaaa", {{"status", "busy"}}));
  testing_support::write_entry(home.path(), "b", testing_support::entry_for(gone, "bbbb"));
  gone.stop();
  auto running = shutdown_all::still_running({"aaaa", "bbbb"}, {});
  EXPECT_EQ(running, (std::map<std::string, std::string>{{"aaaa", "busy"}}));
  auto listed = shutdown_all::still_running({"aaaa"}, {registry::LocalSession{.id = "aaaa", .status = "idle"}});
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"aaaa", "idle"}}));
}

}  // namespace
