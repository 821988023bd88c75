#pragma once
#include <date/date.h>
#include <libical/ical.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// Rules expanded over a window only, without the recurrence library, which
// may look for one instance for a second and more. Rules that repeat within
// a day (SECONDLY, MINUTELY, HOURLY): the library walks them one step of
// their frequency at a time, and one call may walk to its last year when no
// day passes the rule's day filters (it also skips hours when asked to
// begin near a window); here the days are tested first, then the times
// inside the passing days on the rule's grid from DTSTART. Longer rules
// with BY parts (a rule that never matches walks the library to its last
// year, and its iterator looks for the first instance as it is made): each
// period of the rule is made at once from the days of it that pass the
// rule's day parts. Times are local, on the event's own clock.
namespace corvantis::recurrence {

using LocalTime = date::local_seconds;

// Whether the rule is one walked here: every rule within a day, and longer
// rules with a BY part.
bool walked_here(const icalrecurrencetype& rule);

// Whether the rule repeats within a day.
bool within_day(const icalrecurrencetype& rule);

enum class Outcome {
  done,
  refused,      // a combination RFC 5545 forbids, or the library refuses: the rule gives nothing
  too_much,     // the rule needed more steps than it may take
  out_of_time,  // the deadline passed before the rule was done
};

// The steps one rule may take: each day tested against the rule's day
// parts, each point of its grid stepped within a day, and each period
// counted without being made count one, for COUNT's instances before the
// window as for the window's own. A daily or weekly rule with COUNT takes a
// step a day from DTSTART, so one begun 2,700 years back still fits; a
// monthly or yearly one makes each shape of period once, then takes a step
// a period. Rules within a day take a step a day and at most a day's
// seconds more, unless their grid falls in over 4,096 ways within a day
// (an INTERVAL of seconds above 4,096 with COUNT from over a century back).
constexpr std::int64_t kMostSteps = 1'000'000;

struct Limits {
  std::int64_t steps = kMostSteps;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Calls `take` with the rule's occurrences from the first day that holds
// `near` on, ascending, while it returns true and no later than the day of
// `end`. COUNT counts from DTSTART; UNTIL (local) and BYSETPOS hold. A walk
// that ends short (too_much, out_of_time) may have called `take` already.
Outcome walk(const icalrecurrencetype& rule, LocalTime start, LocalTime near, LocalTime end,
             const std::function<bool(LocalTime)>& take, const Limits& limits);

// The instances BYSETPOS picks from one period's set (ascending), in order.
std::vector<LocalTime> picked(const std::vector<short>& positions, const std::vector<LocalTime>& set);

}  // namespace corvantis::recurrence
