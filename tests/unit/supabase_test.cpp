/*
 * Checks the Supabase client from its settings to its replies: parsing and rewriting .env text,
 * choosing a setting's value, building a REST request and judging the answer. Env isolates a
 * test's HOME and variables, and project() then supplies the address and key through the
 * environment. Tests of rest_request inspect the built request without sending it, while those of
 * reply handling go through rest_now to a StubServer. The environment belongs to the whole
 * process, so these tests must not run at the same time in one process.
 */
#include "core/supabase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/server_process.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using testing_support::StubServer;

// A HOME of its own and a clean Supabase environment for each test.
struct Env {
  // Built before the constructor body runs, which needs its path for HOME.
  testing_support::TempDir dir;
  Env() {
    ::setenv("HOME", dir.path().c_str(), 1);
    // A value from the developer's own shell would otherwise win over the files that the tests
    // write.
    for (const char* n : {"SUPABASE_URL", "SUPABASE_SECRET", "SUPABASE_PUBLISHABLE"}) ::unsetenv(n);
  }
  // Clears what project() or the test body set, so that later tests in the process do not inherit
  // it.
  ~Env() {
    for (const char* n : {"SUPABASE_URL", "SUPABASE_SECRET", "SUPABASE_PUBLISHABLE"}) ::unsetenv(n);
  }
  // Replaces the whole file on each call. The folder is made first because a stream cannot create
  // it, and the temporary stream closes at the end of its statement, so the text is on disk on
  // return.
  void env_file(const std::string& text) const {
    std::filesystem::create_directories(dir.path() / ".corvantis");
    std::ofstream(dir.path() / ".corvantis" / ".env") << text;
  }
  void project(const std::string& url, const std::string& key) const {
    ::setenv("SUPABASE_URL", url.c_str(), 1);
    ::setenv("SUPABASE_SECRET", key.c_str(), 1);
  }
};

TEST(EnvFile, ValueReadsTheFirstExactNameTrimmedAndUnquoted) {
  const std::string text =
      "# SUPABASE_URL=commented\r\n"
      "SUPABASE_URL =spaced\n"
      "  SUPABASE_URL= \"https://a.example\" \r\n"
      "SUPABASE_URL=second\n"
      "SUPABASE_URL_OTHER=x\n"
      "export SUPABASE_SECRET=exported\n"
      "EMPTY=\n";
  // The commented line and the one with a space before "=" do not match, so the third line is
  // read. Its outer spaces, carriage return and quotes are removed, and the later duplicate is
  // ignored.
  EXPECT_EQ(supabase::env_value(text, "SUPABASE_URL"), "https://a.example");
  // The "export " prefix counts as part of the name, so this line does not match.
  EXPECT_EQ(supabase::env_value(text, "SUPABASE_SECRET"), std::nullopt);
  // An empty value is distinct from a missing one, and a line without "=" sets nothing.
  EXPECT_EQ(supabase::env_value(text, "EMPTY"), "");
  EXPECT_EQ(supabase::env_value("EMPTY", "EMPTY"), std::nullopt);
  EXPECT_EQ(supabase::env_value("EMPTY= \"\" ", "EMPTY"), "");
  EXPECT_EQ(supabase::env_value("", "X"), std::nullopt);
}

TEST(EnvFile, SetReplacesTheNamedLinesAndAppendsInOrder) {
  // The old line is removed and the new one goes at the end, so the order changes; the missing
  // final newline is supplied.
  EXPECT_EQ(supabase::set_env("SUPABASE_URL=old\nOTHER=1", {{"SUPABASE_URL", "new"}}), "OTHER=1\nSUPABASE_URL=new\n");
  // CRLF becomes LF, while blank lines and comments stay. A pair with an empty value appends
  // nothing, so SUPABASE_SECRET does not appear in the result.
  EXPECT_EQ(supabase::set_env("A=1\r\n\r\n# note\r\nSUPABASE_URL =spaced\n",
                              {{"SUPABASE_URL", "u"}, {"SUPABASE_SECRET", ""}, {"SUPABASE_PUBLISHABLE", "p"}}),
            "A=1\n\n# note\nSUPABASE_URL =spaced\nSUPABASE_URL=u\nSUPABASE_PUBLISHABLE=p\n");
  // The spaced line stays, and the new line is the one read.
  EXPECT_EQ(supabase::env_value("SUPABASE_URL =spaced\nSUPABASE_URL=u\n", "SUPABASE_URL"), "u");
  EXPECT_EQ(supabase::set_env("", {{"A", "1"}}), "A=1\n");
}

TEST(EnvFile, WrittenOwnerOnlyWhateverWasThere) {
  Env env;
  // A mode given when opening a file applies just to a newly created one, so starting from an
  // existing 0644 file shows that write_env tightens it.
  env.env_file("OLD=1\n");
  ::chmod((env.dir.path() / ".corvantis" / ".env").c_str(), 0644);
  // With a mask of 0 the system removes no permission bits, so the 0600 below must come from
  // write_env. The old mask is restored before the assertions, because a failing ASSERT returns at
  // once.
  const auto old_mask = ::umask(0);
  auto r = supabase::write_env("SUPABASE_SECRET=s\n");
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(supabase::env_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(supabase::env_path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SUPABASE_SECRET=s\n");
}

TEST(Setting, EnvironmentThenHomeFileThenSourceFolder) {
  Env env;
  EXPECT_EQ(supabase::setting("SUPABASE_URL"), std::nullopt);
  env.env_file("SUPABASE_URL=\"https://file.example\"\nSUPABASE_SECRET=\n");
  EXPECT_EQ(supabase::setting("SUPABASE_URL"), "https://file.example");
  // An empty value in the home file hides the source folder's file and counts as not set.
  EXPECT_EQ(supabase::setting("SUPABASE_SECRET"), std::nullopt);
  ::setenv("SUPABASE_URL", "https://env.example", 1);
  EXPECT_EQ(supabase::setting("SUPABASE_URL"), "https://env.example");
  ::setenv("SUPABASE_URL", "", 1);
  // A variable set to an empty string also ends the search: the address in the home file is not
  // used.
  EXPECT_EQ(supabase::setting("SUPABASE_URL"), std::nullopt);
}

TEST(Rest, AddressQueryAndHeaders) {
  Env env;
  env.project("https://p.example/", "sb_secret_abc");
  auto r = supabase::rest_request("GET", "people", {{"name", "a&b=c"}, {"or", "(name.ilike.*x y*)"}, {"é", "*-._~"}},
                                  std::nullopt, {});
  ASSERT_TRUE(r) << r.error();
  // Reserved characters become %XX per UTF-8 byte, a space becomes "+", and "~" is encoded while
  // "*", "-", "." and "_" stay. The address keeps its final slash, hence the double one.
  EXPECT_EQ(r->url, "https://p.example//rest/v1/people?name=a%26b%3Dc&or=%28name.ilike.*x+y*%29&%C3%A9=*-._%7E");
  const std::vector<std::pair<std::string, std::string>> want{
      {"apikey", "sb_secret_abc"}, {"Prefer", "return=representation,resolution=merge-duplicates"}};
  EXPECT_EQ(r->headers, want);
  EXPECT_TRUE(r->body.empty());

  auto bare = supabase::rest_request("DELETE", "t", {}, std::nullopt, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->url, "https://p.example//rest/v1/t?");

  // A key shaped like a JWT is sent both as apikey and as a bearer token; the sb_secret_ key above
  // is sent as apikey alone.
  env.project("https://p.example", "eyJhbGciOi.x.y");
  auto jwt =
      supabase::rest_request("POST", "t", {}, nlohmann::json{{"b", 1}, {"a", "é"}}, std::chrono::milliseconds(5));
  ASSERT_TRUE(jwt);
  // nlohmann::json keeps object keys sorted, so "a" comes first although "b" was given first.
  EXPECT_EQ(jwt->body, "{\"a\":\"é\",\"b\":1}");
  EXPECT_EQ(jwt->timeout, std::chrono::milliseconds(5));
  const std::vector<std::pair<std::string, std::string>> want_jwt{
      {"apikey", "eyJhbGciOi.x.y"},
      {"Prefer", "return=representation,resolution=merge-duplicates"},
      {"Authorization", "Bearer eyJhbGciOi.x.y"},
      {"Content-Type", "application/json"}};
  EXPECT_EQ(jwt->headers, want_jwt);

  // The letters "ey" alone do not make a key a token, so no Authorization header is added.
  env.project("https://p.example", "ey");
  auto short_key = supabase::rest_request("GET", "t", {}, std::nullopt, {});
  ASSERT_TRUE(short_key);
  EXPECT_EQ(short_key->headers.size(), 2u);
}

TEST(Rest, RefusesBeforeSending) {
  Env env;
  EXPECT_EQ(supabase::rest_now("GET", "t", {}, std::nullopt).error(),
            "Supabase isn't set up; add your project in Corvantis Settings \u2192 Setup");
  env.project("not a url", "k");
  EXPECT_FALSE(supabase::rest_now("GET", "t", {}, std::nullopt).has_value());
  // A line break inside a header value would start another header, so the call must end in an
  // error.
  env.project("https://p.example", "k\r\nX-Injected: 1");
  auto injected = supabase::rest_now("GET", "t", {}, std::nullopt);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(injected.error().starts_with("can't reach Supabase: ")) << injected.error();
}

TEST(Rest, JudgesReplies) {
  Env env;
  // Chooses the reply by path; a target that matches none gets the HTML page, which the "page"
  // call relies on.
  StubServer stub([](const StubServer::Request& r) -> StubServer::Response {
    if (r.target.starts_with("/rest/v1/created")) return {.status = 201, .body = "[]"};
    if (r.target.starts_with("/rest/v1/nothing")) return {.status = 204, .body = "", .content_type = ""};
    if (r.target.starts_with("/rest/v1/denied")) return {.status = 401, .body = "{\"message\":\"no \xFF\"}"};
    if (r.target.starts_with("/rest/v1/conflict")) return {.status = 409, .body = "{\"code\":\"23505\"}"};
    if (r.target.starts_with("/rest/v1/odd")) return {.status = 599, .body = "x"};
    return {.status = 200, .body = "<html>", .content_type = "text/html"};
  });
  env.project(stub.base(), "sb_secret_x");
  EXPECT_EQ(supabase::rest_now("POST", "created", {}, nlohmann::json::object()).value(), nlohmann::json::array());
  // A 204 without a body is a success whose value is JSON null, not a parse error.
  EXPECT_EQ(supabase::rest_now("DELETE", "nothing", {}, std::nullopt).value(), nlohmann::json());
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(supabase::rest_now("GET", "denied", {}, std::nullopt).error(),
            "401 Unauthorized: {\"message\":\"no \xEF\xBF\xBD\"}");
  EXPECT_EQ(supabase::rest_now("GET", "conflict", {}, std::nullopt).error(), "409 Conflict: {\"code\":\"23505\"}");
  EXPECT_EQ(supabase::rest_now("GET", "odd", {}, std::nullopt).error(), "599 <unknown status code>: x");
  auto html = supabase::rest_now("GET", "page", {}, std::nullopt);
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().find("parse"), std::string::npos) << html.error();

  const auto reqs = stub.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request is the POST to "created". It has a body, which is why a content type is
  // expected.
  EXPECT_EQ(reqs[0].headers.at("apikey"), "sb_secret_x");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");

  env.project("http://127.0.0.1:1", "k");
  auto down = supabase::rest_now("GET", "t", {}, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("can't reach Supabase: ")) << down.error();
}

TEST(Rest, TimeLimitEndsAHungRequest) {
  Env env;
  StubServer stub([](const StubServer::Request&) { return StubServer::Response{.body = "[]", .delay_ms = 3000}; });
  env.project(stub.base(), "k");
  // The 200 ms limit ends long before the stub's 3000 ms delay, and a timeout is reported with the
  // same prefix as a failed connection.
  auto r = supabase::rest_now("GET", "t", {}, std::nullopt, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("can't reach Supabase: ")) << r.error();
}

}  // namespace
