// Every route that refuses blank text refuses the same white space (all of
// Unicode's, not only ASCII's) and stores what it keeps trimmed of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;

// Tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000…U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
const std::string kBlank =
    "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    "\u2028\u2029\u202f\u205f\u3000";

TEST(BlankText, RefusedByEveryRouteThatWantsText) {
  testing_support::ServerProcess s;
  struct Case {
    std::string path;
    json body;
    std::string text;
  };
  const Case cases[] = {
      {"/api/ideas", {{"text", kBlank}}, "idea must be 1-2000 characters"},
      {"/api/todos/add", {{"text", kBlank}}, "write the task text"},
      {"/api/todos/update", {{"id", "x"}, {"text", kBlank}}, "task text can't be empty"},
      {"/api/bus", {{"from", "x"}, {"kind", "done"}, {"text", kBlank}}, "text must be 1-4000 bytes"},
      {"/api/local/abc/send", {{"text", kBlank}}, "bad session id or empty message"},
      {"/api/cloud/session_abc/send", {{"text", kBlank}}, "bad session id or empty message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testing_support::send_json("POST", s.base() + c.path, c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, c.text);
  }
  // What is kept is trimmed of the same white space.
  auto r = testing_support::send_json("POST", s.base() + "/api/todos/add", {{"text", kBlank + "ship it" + kBlank}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto list = json::parse(testing_support::get(s.base() + "/api/todos").body);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back()["text"], "ship it");
}

}  // namespace
