#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

// The time one feed's recurrences may take to expand, a safety net above
// each rule's own bound of steps, and what was left out. Once the time has
// passed, `spent` is set and every expansion gives none.
struct Budget {
  std::chrono::steady_clock::time_point until;
  // Steps one rule may take through the recurrence library's iterator. It
  // walks only rules without BY parts, one step an instance, begun near the
  // window unless the rule has COUNT, and ends them in 2582: no rule comes
  // near this (a monthly one begun in year 1 takes 31,000).
  int library_steps = 100000;
  bool spent = false;
  bool too_many = false;  // a rule needed more steps than one may take
};

// Occurrences of a recurrence set (DTSTART, RRULE, RDATE, EXDATE lines) that
// start in [from, to), ascending, at most `limit`. Zones named on the lines
// are resolved with zone_named; unknown ones and floating times take the
// fallback, else UTC. Rejected text gives none. Rules are expanded from near
// the window, and each rule's steps are bounded (recurrence::kMostSteps, or
// the library iterator's); a rule past its bound gives none of its
// instances and sets `too_many`, and a rule still expanding when the budget
// runs out gives none.
std::vector<Instant> expand(std::string_view text, Instant from, Instant to, std::size_t limit,
                            const date::time_zone* fallback, Budget* budget = nullptr);

// What expanding a feed's recurring events left out.
struct LeftOut {
  bool too_many = false;     // rules past their bound of steps, each whole
  bool out_of_time = false;  // the rules still to expand once the feed's time ran out
};

// The feed's meetings that overlap [now, end), sorted by start. `text` is
// the feed's bytes: each line is decoded as UTF-8 (invalid bytes become
// U+FFFD) after unfolding. Its recurring events are expanded within one
// budget of time (CORVANTIS_CALENDAR_EXPAND_MS); those left out are said in
// `left_out`.
std::vector<Meeting> meetings(std::string_view text, Instant now, Instant end, LeftOut* left_out = nullptr);

// One list without repeats of (title, start), the earlier feed winning, by start.
std::vector<Meeting> merge(const std::vector<std::vector<Meeting>>& lists);

// The module's process state: src/app builds it and binds it once. The
// last reply with the feeds it was made from (kept briefly when a feed's
// time ran out); requests queue behind the one that fetches. What was
// logged of feeds left short, by feed number and whether its time ran out,
// for the feed list it was said of.
struct State {
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::vector<std::string> feeds;
    nlohmann::ordered_json reply;
    bool cut = false;
  };
  struct Told {
    std::vector<std::string> feeds;
    std::set<std::pair<std::size_t, bool>> said;
  };
  runtime::AsyncMutex lock;
  std::optional<Cached> cached;
  Told told;
};
void bind(State& state);

// GET /api/calendar
runtime::task<http::Reply> get_calendar(http::Request& req);

}  // namespace corvantis::calendar
