#include "services/usage.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <mutex>

#include "core/files.hpp"
#include "core/util.hpp"
#include "run_task.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::run_task;
using testing_support::StubServer;
using testing_support::TempDir;

constexpr std::int64_t kMin = 60'000;

// The plan-usage document as the endpoint sends it.
json document(double weekly = 42, const std::string& resets = "2999-01-01T00:00:00Z") {
  return {{"limits",
           {{{"kind", "session"}, {"percent", 80}, {"resets_at", "2001-01-01T00:00:00Z"}, {"severity", "high"}},
            {{"kind", "weekly_all"}, {"percent", weekly}, {"resets_at", resets}, {"severity", "normal"}},
            {{"kind", "weekly_opus"},
             {"percent", 5},
             {"resets_at", "not a time"},
             {"severity", "normal"},
             {"scope", {{"model", {{"display_name", "Opus"}}}}}}}},
          {"extra_usage", {{"is_enabled", true}, {"utilization", 0.25}}}};
}

class Usage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("CORVANTIS_URL_ANTHROPIC", stub.base().c_str(), 1);
  }
  std::expected<json, std::string> call() {
    return run_task(usage::usage(outside::Client{std::chrono::seconds(8)}, kToken));
  }
  void write_file(std::int64_t fetched, json data, std::int64_t attempt, unsigned fails, json error) {
    testing_support::write_text(
        home.path() / ".corvantis/usage.json",
        json{{"fetched_ms", fetched}, {"data", data}, {"last_attempt_ms", attempt}, {"fails", fails}, {"error", error}}
            .dump());
  }
  void write_claude(std::int64_t at, json doc) {
    testing_support::write_text(home.path() / ".claude.json",
                                json{{"cachedUsageUtilization", {{"fetchedAtMs", at}, {"utilization", doc}}}}.dump());
  }
  void reply(StubServer::Response r) {
    std::lock_guard g(lock);
    next = std::move(r);
  }
  usage::UsageFile file() { return files::read_json<usage::UsageFile>(home.path() / ".corvantis/usage.json"); }

  static constexpr const char* kToken = "sk-ant-oat01-secret-token";
  TempDir home;
  std::mutex lock;
  StubServer::Response next{200, document().dump()};
  StubServer stub{[this](const StubServer::Request&) {
    std::lock_guard g(lock);
    return next;
  }};
};

TEST_F(Usage, FetchesWithTheTokenAndReusesTheAnswerForTenMinutes) {
  const auto now = util::now_ms();
  write_file(now - 9 * kMin, document(10), now - 9 * kMin, 0, nullptr);
  auto v = call();
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ((*v)["source"], "corvantis");
  EXPECT_TRUE(stub.requests().empty());

  write_file(now - 10 * kMin, document(10), now - 10 * kMin, 0, nullptr);
  // Callers at the same time share one request.
  std::vector<std::future<std::expected<json, std::string>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(boost::asio::co_spawn(runtime::io(), usage::usage(outside::Client{std::chrono::seconds(8)}, kToken),
                                          boost::asio::use_future));
  for (auto& c : calls) EXPECT_EQ(c.get()->at("limits")[1]["percent"], 42);
  const auto sent = stub.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/oauth/usage");
  EXPECT_EQ(sent[0].headers.at("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].headers.at("anthropic-beta"), "oauth-2025-04-20");

  const auto f = file();
  EXPECT_GE(f.fetched_ms, now);
  EXPECT_EQ(f.data, document());
  EXPECT_EQ(f.fails, 0u);
  const auto text = testing_support::read_text(home.path() / ".corvantis/usage.json");
  EXPECT_TRUE(text.starts_with(R"({"fetched_ms":)")) << text;
  EXPECT_NE(text.find(R"(,"last_attempt_ms":)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"fails":0,"error":null})")) << text;
}

TEST_F(Usage, TheViewRewritesPassedResets) {
  const auto view = usage::usage_view(document(), 123, "corvantis", util::now_ms());
  EXPECT_EQ(view["fetched"], 123);
  EXPECT_EQ(view["source"], "corvantis");
  EXPECT_EQ(view["extra_usage"], document()["extra_usage"]);
  EXPECT_EQ(view["limits"][0], (json{{"kind", "session"},
                                     {"percent", 0},
                                     {"resets_at", "2001-01-01T00:00:00Z"},
                                     {"severity", "normal"},
                                     {"reset", true}}));
  EXPECT_EQ(view["limits"][1], document()["limits"][1]);
  EXPECT_EQ(view["limits"][2], document()["limits"][2]);
  const auto bare = usage::usage_view(json{{"other", 1}}, 5, "claude code", 0);
  EXPECT_EQ(bare, (json{{"limits", nullptr}, {"extra_usage", nullptr}, {"fetched", 5}, {"source", "claude code"}}));
}

TEST_F(Usage, TheAgentCliCopyWhenItIsNewer) {
  const auto now = util::now_ms();
  write_file(now - 30 * kMin, document(10), now - 30 * kMin, 0, nullptr);
  write_claude(now - 2 * kMin, document(77));
  auto v = call();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["source"], "claude code");
  EXPECT_EQ((*v)["limits"][1]["percent"], 77);
  EXPECT_TRUE(stub.requests().empty());

  write_file(now - 2 * kMin, document(10), now - 2 * kMin, 0, nullptr);
  EXPECT_EQ((*call())["source"], "claude code");  // equal times: the CLI's

  for (const json& at : {json(1.5), json("1"), json(18446744073709551615ull)}) {
    testing_support::write_text(home.path() / ".claude.json",
                                json{{"cachedUsageUtilization", {{"fetchedAtMs", at}, {"utilization", 1}}}}.dump());
    EXPECT_EQ(usage::claude_cached_usage(), std::nullopt) << at;
  }
  testing_support::write_text(home.path() / ".claude.json", "{not json");
  EXPECT_EQ(usage::claude_cached_usage(), std::nullopt);
}

TEST_F(Usage, FailuresBackOffAndNeverShowTheToken) {
  reply({500, json{{"error", {{"message", std::string("token ") + kToken + " rejected"}}}}.dump()});
  auto v = call();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "500 Internal Server Error: token *** rejected (next try in 3m)");
  auto f = file();
  EXPECT_EQ(f.fails, 1u);
  EXPECT_EQ(f.data, json());
  EXPECT_EQ(testing_support::read_text(home.path() / ".corvantis/usage.json").find(kToken), std::string::npos);

  // Inside the back-off: no request.
  EXPECT_EQ(call().error(), "500 Internal Server Error: token *** rejected (next try in 2m)");
  EXPECT_EQ(stub.requests().size(), 1u);

  const auto now = util::now_ms();
  write_file(0, nullptr, now - 1799 * 1000, 5, "boom");
  EXPECT_EQ(call().error(), "boom (next try in 1m)");
  EXPECT_EQ(stub.requests().size(), 1u);
  write_file(0, nullptr, now - 1800 * 1000, 6, "boom");
  reply({200, document().dump()});
  v = call();
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->contains("stale"));
  EXPECT_EQ(stub.requests().size(), 2u);

  write_file(0, nullptr, now, 2, nullptr);
  EXPECT_EQ(call().error(), "no usage data yet");

  for (auto [n, ms] : std::vector<std::pair<unsigned, std::int64_t>>{
           {0, 120000}, {1, 120000}, {2, 240000}, {4, 960000}, {5, 1800000}, {6, 1800000}, {40, 1800000}})
    EXPECT_EQ(usage::backoff_ms(n), ms) << n;
}

TEST_F(Usage, StaleDataAfterAFailureAndTheCliCopyStillShown) {
  const auto now = util::now_ms();
  write_file(now - 11 * kMin, document(10), now - 11 * kMin, 0, nullptr);
  reply({503, "{}"});
  auto v = call();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["source"], "corvantis");
  EXPECT_EQ((*v)["stale"], "503 Service Unavailable: request failed (next try in 3m)");

  write_claude(now, document(55));
  v = call();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["source"], "claude code");
  EXPECT_EQ((*v)["stale"], "503 Service Unavailable: request failed (next try in 2m)");
  EXPECT_EQ(stub.requests().size(), 1u);

  // A broken file counts as none: fetch, and the write replaces it.
  testing_support::write_text(home.path() / ".corvantis/usage.json", R"({"fetched_ms":1,"fetched_ms":2})");
  write_claude(now - 20 * kMin, document(55));
  reply({200, document().dump()});
  EXPECT_EQ((*call())["source"], "corvantis");
  EXPECT_EQ(file().data, document());
}

TEST_F(Usage, ForecastForTheWeeklyLimit) {
  const auto now = util::now_ms();
  const auto t = static_cast<std::time_t>(now / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const json line = {
      {"type", "assistant"}, {"timestamp", buf}, {"message", {{"id", "m1"}, {"usage", {{"input_tokens", 1200}}}}}};
  testing_support::write_text(home.path() / ".claude/projects/p/s.jsonl", line.dump() + "\n");

  auto view = usage::usage_view(document(42), now, "corvantis", now);
  auto with = run_task(usage::with_forecast(view));
  ASSERT_TRUE(with.contains("forecast")) << with.dump();
  EXPECT_DOUBLE_EQ(with["forecast"]["rate_per_hour"].get<double>(), 50);
  EXPECT_EQ(with["forecast"]["bars"].size(), 42u);

  // No forecast: no weekly limit, a percentage that is not a number, a
  // reset that does not parse, no limits at all.
  json no_weekly = view;
  no_weekly["limits"].erase(1);
  json text_pct = view;
  text_pct["limits"][1]["percent"] = "42";
  json bad_reset = view;
  bad_reset["limits"][1]["resets_at"] = "soon";
  json no_limits = usage::usage_view(json::object(), now, "corvantis", now);
  for (const auto& v : {no_weekly, text_pct, bad_reset, no_limits}) EXPECT_EQ(run_task(usage::with_forecast(v)), v);
}

}  // namespace
