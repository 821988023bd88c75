// Calendar feeds: five feeds of 2,000 events each, every event on a
// recurring rule (weekly in a named zone with exceptions, daily, monthly,
// some begun years ago), read and expanded over the seven-day window; the
// route answered from its cache (settings read, feed list compared, reply
// copied); and a random-rule run over every frequency and filter
// (tests/fixtures/random_rules.hpp), each rule one feed: the slowest rule's
// time by frequency (goal: under 1 s) and the slowest rules (on standard
// error), how often a rule was past its bound of steps or the feed's time
// ran out, and how often that befell a rule whose brute-force reference
// finds an occurrence in a one-day window (goal: never).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "app/process.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "fixtures/random_rules.hpp"
#include "services/calendar.hpp"

using namespace corvantis;

namespace {

std::string feed(int n) {
  static const char* rules[] = {"FREQ=WEEKLY;BYDAY=MO,WE", "FREQ=DAILY;INTERVAL=2", "FREQ=MONTHLY;BYMONTHDAY=15",
                                "FREQ=WEEKLY;UNTIL=20300101T000000Z", "FREQ=DAILY;COUNT=400"};
  std::string out =
      "BEGIN:VCALENDAR\r\nX-WR-CALNAME:Feed " + std::to_string(n) + "\r\nX-WR-TIMEZONE:America/New_York\r\n";
  for (int i = 0; i < 2000; ++i) {
    const int year = 2016 + i % 10;
    const auto day = std::to_string(10 + i % 18);
    const auto hour = std::to_string(10 + i % 8);
    out += "BEGIN:VEVENT\r\nUID:ev" + std::to_string(i) + "@feed" + std::to_string(n) + "\r\nSUMMARY:Meeting number " +
           std::to_string(i) + "\r\nDTSTART;TZID=Europe/Berlin:" + std::to_string(year) + "03" + day + "T" + hour +
           "0000\r\nDTEND;TZID=Europe/Berlin:" + std::to_string(year) + "03" + day + "T" + hour +
           "3000\r\nRRULE:" + rules[i % 5] + "\r\nEXDATE;TZID=Europe/Berlin:" + std::to_string(year) + "03" + day +
           "T" + hour + "0000\r\nLOCATION:Room " + std::to_string(i % 7) +
           "\r\nDESCRIPTION:Join at https://acme.zoom.us/j/" + std::to_string(i) +
           "\\nAgenda follows\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

void BM_ColdExpansion(benchmark::State& state) {
  std::vector<std::string> feeds;
  for (int n = 0; n < 5; ++n) feeds.push_back(feed(n));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::vector<calendar::Meeting>> lists;
    for (const auto& f : feeds) lists.push_back(calendar::meetings(f, now, now + std::chrono::days{7}));
    found = calendar::merge(lists).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["meetings"] = static_cast<double>(found);
}
BENCHMARK(BM_ColdExpansion)->Unit(benchmark::kMillisecond);

void BM_Cached(benchmark::State& state) {
  const std::filesystem::path home = "/tmp/corvantis-bench-calendar";
  std::filesystem::create_directories(home / ".corvantis");
  ::setenv("HOME", home.c_str(), 1);
  auto s = settings::default_state();
  // Refused addresses: the first call stores its reply at once.
  for (int n = 0; n < 5; ++n) s.calendars.push_back("file:///nonexistent/feed" + std::to_string(n) + ".ics");
  std::ofstream(home / ".corvantis/state.json") << settings::to_file(s);
  static std::once_flag started;
  std::call_once(started, [] {
    app::start_process();
    runtime::start();
  });
  auto ask = [] {
    auto t = []() -> runtime::task<http::Reply> {
      http::Request req;
      co_return co_await calendar::get_calendar(req);
    };
    return boost::asio::co_spawn(runtime::io(), t(), boost::asio::use_future).get();
  };
  ask();
  for (auto _ : state) benchmark::DoNotOptimize(ask());
}
BENCHMARK(BM_Cached)->Unit(benchmark::kMicrosecond);

// The one-day brute force of a rule: every step of its frequency (the
// library's for a day or longer), COUNT left out, so that it finds at least
// what the rule has there.
bool occurs_in_day(const random_rules::Rule& rule, calendar::Instant from) {
  const auto to = from + std::chrono::days{1};
  auto rrule = icalrecurrencetype_from_string(rule.rrule.c_str());
  if (rrule.freq == ICAL_SECONDLY_RECURRENCE || rrule.freq == ICAL_MINUTELY_RECURRENCE ||
      rrule.freq == ICAL_HOURLY_RECURRENCE) {
    // From the last step of its grid before the day.
    const auto step = std::chrono::seconds{(rrule.freq == ICAL_SECONDLY_RECURRENCE   ? 1
                                            : rrule.freq == ICAL_MINUTELY_RECURRENCE ? 60
                                                                                     : 3600) *
                                           std::max<int>(1, rrule.interval)};
    auto near = rule;
    if (rule.start < from - std::chrono::hours{1})
      near.start += (from - std::chrono::hours{1} - rule.start) / step * step;
    if (const auto c = near.rrule.find(";COUNT="); c != std::string::npos) near.rrule.erase(c);
    return !random_rules::brute_force(near, from, to).empty();
  }
  rrule.count = 0;
  const auto until = icaltime_from_timet_with_zone(to.time_since_epoch().count(), 0, nullptr);
  if (icaltime_is_null_time(rrule.until) || icaltime_compare(rrule.until, until) > 0) rrule.until = until;
  const auto start = icaltime_from_timet_with_zone(rule.start.time_since_epoch().count(), 0, nullptr);
  auto* it = icalrecur_iterator_new(rrule, start);
  if (!it) return false;
  bool found = false;
  for (auto t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    const calendar::Instant at{std::chrono::seconds{icaltime_as_timet(t)}};
    if (at >= from && at < to) found = true;
    if (at >= to) break;
  }
  icalrecur_iterator_free(it);
  return found;
}

void BM_RandomRules(benchmark::State& state) {
  static const char* const kFreqs[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  const calendar::Instant now{std::chrono::seconds{1781258400}};  // 12 June 2026, 10:00 UTC
  std::mt19937 rng(7);
  std::vector<random_rules::Rule> rules;
  for (int n = 0; n < 3000; ++n) rules.push_back(random_rules::make(rng, now, std::chrono::days{3650}, 1000000000));
  for (auto _ : state) {
    std::map<std::string, double> worst;
    double slowest = 0;
    int fired = 0, wrongly = 0;
    std::vector<std::pair<double, const random_rules::Rule*>> times;
    for (const auto& rule : rules) {
      const auto freq = rule.rrule.substr(5, rule.rrule.find(';') - 5);
      const auto t0 = std::chrono::steady_clock::now();
      calendar::Budget budget{t0 + std::chrono::seconds{10}};
      benchmark::DoNotOptimize(calendar::expand(rule.text, now, now + std::chrono::days{7}, 100, nullptr, &budget));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst[freq] = std::max(worst[freq], ms);
      if (ms > slowest) slowest = ms;
      times.emplace_back(ms, &rule);
      if (budget.spent || budget.too_many) {
        ++fired;
        if (occurs_in_day(rule, now)) {
          ++wrongly;
          state.SkipWithError(("the bound cut " + rule.text).c_str());
        }
      }
    }
    // The slowest rules, to find the shapes that cost.
    std::ranges::sort(times, std::greater{}, &std::pair<double, const random_rules::Rule*>::first);
    for (std::size_t i = 0; i < 8 && i < times.size(); ++i)
      std::fprintf(stderr, "%9.2f ms  %s\n", times[i].first, times[i].second->text.c_str());
    for (const auto* f : kFreqs) state.counters[std::string("worst_ms_") + f] = worst[f];
    state.counters["rules"] = static_cast<double>(rules.size());
    state.counters["worst_ms"] = slowest;
    state.counters["bound_fired"] = fired;
    state.counters["fired_with_occurrence"] = wrongly;
  }
}
BENCHMARK(BM_RandomRules)->Iterations(1)->Unit(benchmark::kMillisecond);

// The never-matching rules of a feed beside its other events, read and
// expanded as the route does.
void BM_NeverMatching(benchmark::State& state) {
  static const char* const kRules[] = {"FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
                                       "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30",
                                       "FREQ=SECONDLY;INTERVAL=2;BYSECOND=1",
                                       "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30",
                                       "FREQ=MONTHLY;BYMONTHDAY=12;BYMINUTE=7,0;BYSETPOS=4",
                                       "FREQ=YEARLY;BYMONTHDAY=31;BYDAY=1FR"};
  const std::string rule = kRules[state.range(0)];
  const calendar::Instant now{std::chrono::seconds{1781258400}};
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Never\r\nDTSTART:20240101T000000Z\r\nRRULE:" + rule +
                     "\r\nEND:VEVENT\r\n";
  for (int i = 1; i <= 3; ++i)
    text += "BEGIN:VEVENT\r\nSUMMARY:Other " + std::to_string(i) + "\r\nDTSTART:2026061" + std::to_string(i + 2) +
            "T090000Z\r\nEND:VEVENT\r\n";
  text += "END:VCALENDAR\r\n";
  std::size_t found = 0;
  for (auto _ : state) {
    found = calendar::meetings(text, now, now + std::chrono::days{7}).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(rule);
  state.counters["meetings"] = static_cast<double>(found);
}
BENCHMARK(BM_NeverMatching)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
