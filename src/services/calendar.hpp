#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/described.hpp"
#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/runtime.hpp"

namespace date {
class time_zone;
}  // namespace date

// The operator's next meetings from the calendar feeds (ICS URLs) of the
// settings: every feed fetched, its events expanded over the next seven
// days, merged, and the first five answered; the reply is kept five minutes.
namespace corvantis::calendar {

using Instant = std::chrono::sys_seconds;

// One content line after unfolding.
struct Prop {
  std::string name;                                         // upper case
  std::vector<std::pair<std::string, std::string>> params;  // keys upper case, quotes stripped
  std::string value;                                        // raw
};

struct Meeting {
  std::string title;
  Instant start;
  Instant end;
  std::string location;
  std::optional<std::string> link;
  std::string calendar;
};
BOOST_DESCRIBE_STRUCT(Meeting, (), (title, start, end, location, link, calendar))
// Declared key order, times as RFC 3339 UTC text, no link as null.
using described::to_json;

// The line as a property; none without a separating colon.
std::optional<Prop> parse_prop(std::string_view line);

// A zone by IANA name or, for feeds exported from Outlook, by its common
// Windows name ("W. Europe Standard Time"); null when unknown.
const date::time_zone* zone_named(std::string_view name);

// The UTC instant of a date-time property; none for dates and bad values.
std::optional<Instant> parse_dt(const Prop& p, const date::time_zone* fallback);

// The property as a line for the recurrence expander.
std::string rrule_line(const Prop& p, const date::time_zone* fallback);

std::string unescape(std::string_view text);

// The first video-meeting link (Google Meet, Zoom, Teams, Whereby) in the texts.
std::optional<std::string> find_link(const std::vector<std::string_view>& texts);

// The time one feed's recurrences may take to expand. Once it has passed,
// `spent` is set and every expansion gives none.
struct Budget {
  std::chrono::steady_clock::time_point until;
  bool spent = false;
};

// Occurrences of a recurrence set (DTSTART, RRULE, RDATE, EXDATE lines) that
// start in [from, to), ascending, at most `limit`. Zones named on the lines
// are resolved with zone_named; unknown ones and floating times take the
// fallback, else UTC. Rejected text gives none. Rules are expanded from near
// the window, and the number of steps is bounded, so an old rule that
// repeats every second costs no more than a weekly one; a rule still
// expanding when the budget runs out gives none.
std::vector<Instant> expand(std::string_view text, Instant from, Instant to, std::size_t limit,
                            const date::time_zone* fallback, Budget* budget = nullptr);

// The feed's meetings that overlap [now, end), sorted by start. `text` is
// the feed's bytes: each line is decoded as UTF-8 (invalid bytes become
// U+FFFD) after unfolding. Its recurring events are expanded within one
// budget of time (CORVANTIS_CALENDAR_EXPAND_MS); those it does not cover
// are left out.
std::vector<Meeting> meetings(std::string_view text, Instant now, Instant end);

// One list without repeats of (title, start), the earlier feed winning, by start.
std::vector<Meeting> merge(const std::vector<std::vector<Meeting>>& lists);

// The module's process state: src/app builds it and binds it once. The
// last reply with the feeds it was made from; requests queue behind the
// one that fetches.
struct State {
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> feeds;
    nlohmann::ordered_json reply;
  };
  runtime::AsyncMutex lock;
  std::optional<Cached> cached;
};
void bind(State& state);

// GET /api/calendar
runtime::task<http::Reply> get_calendar(http::Request& req);

}  // namespace corvantis::calendar
