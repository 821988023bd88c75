/*
 * Runs a table of Host and Origin headers through the check that admits only local requests. The
 * Host must name this machine, and an Origin, when there is one, must as well.
 */
#include "core/http/guard.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

struct Case {
  const char* host;    // nullptr: no Host header
  const char* origin;  // nullptr: no Origin header
  bool admitted;
};

// Names are compared exactly, so other letter case, other loopback addresses and longer names that
// merely begin with "localhost" are refused. A port may be empty.
const Case kCases[] = {
    {"localhost", nullptr, true},
    {"localhost:7777", nullptr, true},
    {"127.0.0.1:7777", nullptr, true},
    {"127.0.0.1:", nullptr, true},
    {"LOCALHOST:7777", nullptr, false},
    {"Localhost", nullptr, false},
    {"127.0.0.2:7777", nullptr, false},
    {"[::1]:7777", nullptr, false},
    {"0.0.0.0:7777", nullptr, false},
    {"localhost.evil.com:7777", nullptr, false},
    {"localhostx", nullptr, false},
    {nullptr, nullptr, false},
    {"", nullptr, false},
    {"local\x01host", nullptr, false},
    {"localhost\xc3\xa9", nullptr, false},
    {"localhost:7777", "http://localhost:7777", true},
    {"localhost:7777", "http://127.0.0.1:7777", true},
    {"localhost:7777", "https://localhost", true},
    {"localhost:7777", "null", false},
    {"localhost:7777", "", false},
    {"localhost:7777", "file://", false},
    {"localhost:7777", "http://evil.com", false},
    {"localhost:7777", "http://localhost.evil.com:80", false},
    {"localhost:7777", "http://evil.com://localhost", false},
    {"localhost:7777", "http://local\xc3\xa9host", true},  // not visible ASCII: counts as absent
    {"evil.com", "http://localhost:7777", false},          // a good Origin does not save a bad Host
};

TEST(Guard, AdmissionTable) {
  for (const auto& c : kCases) {
    // An absent header must stay distinct from an empty one: without an Origin the request is
    // admitted, with an empty Origin it is not.
    std::optional<std::string_view> host, origin;
    if (c.host) host = c.host;
    if (c.origin) origin = c.origin;
    EXPECT_EQ(guard::local_only(host, origin), c.admitted)
        << "host=" << (c.host ? c.host : "(none)") << " origin=" << (c.origin ? c.origin : "(none)");
  }
}

TEST(Guard, HostTestLooksOnlyBeforeTheLastColon) {
  EXPECT_TRUE(guard::is_local_host("localhost"));
  EXPECT_TRUE(guard::is_local_host("localhost:anything at all"));
  EXPECT_TRUE(guard::is_local_host("127.0.0.1:1:2") == false);
  EXPECT_FALSE(guard::is_local_host(":localhost"));
}

}  // namespace
