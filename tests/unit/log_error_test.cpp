#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/http/reply.hpp"
#include "core/log.hpp"

using namespace corvantis;

namespace {

// Each kind of domain error becomes its status, its text the plain-text body.
TEST(ErrorReply, KindGivesStatus) {
  struct Case {
    err::Error error;
    unsigned status;
  } cases[] = {{{err::Kind::invalid, "bad"}, 400},
               {{err::Kind::not_found, "gone"}, 404},
               {{err::Kind::conflict, "busy"}, 409},
               {{err::Kind::failed, "broke"}, 500}};
  for (const auto& c : cases) {
    auto r = http::reply(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.text;
    EXPECT_EQ(r.body, c.error.text);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
}

// A log line is the text given and its line feed, nothing in front, also
// when it holds braces or comes formatted.
TEST(LogLine, WritesExactlyTheText) {
  testing::internal::CaptureStderr();
  logs::line("HOME not set");
  logs::line(std::string("{} stays as written: 100%"));
  logs::line("{}: damaged ({}), moved aside as {}", "bus.json", "not JSON", "bus.json.damaged-1");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "HOME not set\n{} stays as written: 100%\nbus.json: damaged (not JSON), moved aside as bus.json.damaged-1\n");
}

}  // namespace
