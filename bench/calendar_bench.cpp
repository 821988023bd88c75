// Calendar feeds: five feeds of 2,000 events each, every event on a
// recurring rule (weekly in a named zone with exceptions, daily, monthly,
// some begun years ago), read and expanded over the seven-day window; and
// the route answered from its cache (settings read, feed list compared,
// reply copied).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/process.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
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

}  // namespace
