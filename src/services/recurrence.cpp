#include "services/recurrence.hpp"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <numeric>
#include <span>
#include <unordered_map>

namespace corvantis::recurrence {
namespace {

using std::chrono::seconds;
constexpr std::int64_t kDay = 86400;
// Days of one rule between checks of the deadline.
constexpr std::int64_t kDaysPerCheck = 1024;
// Grid phases whose day counts are remembered: a rule whose phase within a
// day takes more values than this has too few points a day to be worth it.
constexpr std::int64_t kPhasesKept = 4096;

template <std::size_t N>
std::vector<short> values_of(const short (&list)[N]) {
  std::vector<short> out;
  for (std::size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(list[i]);
  std::ranges::sort(out);
  const auto dup = std::ranges::unique(out);
  out.erase(dup.begin(), dup.end());
  return out;
}

std::int64_t unit_of(icalrecurrencetype_frequency freq) {
  switch (freq) {
    case ICAL_SECONDLY_RECURRENCE:
      return 1;
    case ICAL_MINUTELY_RECURRENCE:
      return 60;
    case ICAL_HOURLY_RECURRENCE:
      return 3600;
    default:
      return 0;
  }
}

// A number counted from 1, or from the end when negative (-1 the last).
bool matches(const std::vector<short>& list, int value, int last) {
  return std::ranges::any_of(list, [&](short v) { return v > 0 ? v == value : last + 1 + v == value; });
}

// The rule as the walk reads it. For these frequencies every BY part of a
// day limits; BYHOUR limits, and BYMINUTE and BYSECOND limit when they are
// no coarser than the frequency and otherwise expand each grid point into
// its hour's or minute's set.
struct Rule {
  std::int64_t unit = 0;
  std::int64_t step = 0;
  std::bitset<13> months;
  bool by_month = false;
  std::vector<short> month_days, year_days;
  std::bitset<7> weekdays;  // Sunday first
  bool by_weekday = false;
  std::bitset<24> hours;
  std::bitset<61> minutes, secs;                // the limits; all set where a part expands or is absent
  std::vector<short> minute_list, second_list;  // the expansions; empty for the grid point's own
  std::vector<short> positions;
  std::int64_t per_point = 0;  // instances one grid point that passes the limits gives
};

std::optional<Rule> read(const icalrecurrencetype& rule) {
  Rule r;
  r.unit = unit_of(rule.freq);
  if (r.unit == 0) return std::nullopt;
  r.step = r.unit * std::max<std::int64_t>(1, rule.interval);
  for (const auto m : values_of(rule.by_month)) {
    // Leap months belong to other calendars: none of them is a Gregorian month.
    if (icalrecurrencetype_month_is_leap(m)) continue;
    const int month = icalrecurrencetype_month_month(m);
    if (month >= 1 && month <= 12) r.months.set(static_cast<std::size_t>(month));
  }
  r.by_month = rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX;
  // Week numbers belong to yearly rules only.
  if (rule.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX) return std::nullopt;
  r.month_days = values_of(rule.by_month_day);
  r.year_days = values_of(rule.by_year_day);
  for (const auto d : values_of(rule.by_day)) {
    // An ordinal weekday ("2MO") has no meaning within a day's frequency.
    if (icalrecurrencetype_day_position(d) != 0) return std::nullopt;
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(d));  // Sunday = 1
    if (weekday >= 1 && weekday <= 7) r.weekdays.set(static_cast<std::size_t>(weekday - 1));
  }
  r.by_weekday = rule.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
  const auto hours = values_of(rule.by_hour);
  const auto minutes = values_of(rule.by_minute);
  const auto secs = values_of(rule.by_second);
  if (hours.empty()) r.hours.set();
  for (const auto h : hours)
    if (h >= 0 && h < 24) r.hours.set(static_cast<std::size_t>(h));
  r.minutes.set();
  r.secs.set();
  if (r.unit <= 60 && !minutes.empty()) {
    r.minutes.reset();
    for (const auto m : minutes)
      if (m >= 0 && m < 60) r.minutes.set(static_cast<std::size_t>(m));
  } else if (r.unit == 3600) {
    r.minute_list = minutes;
  }
  if (r.unit == 1 && !secs.empty()) {
    r.secs.reset();
    for (const auto s : secs)
      if (s >= 0 && s <= 60) r.secs.set(static_cast<std::size_t>(s));
  } else if (r.unit >= 60) {
    r.second_list = secs;
  }
  r.positions = values_of(rule.by_set_pos);
  std::int64_t size = 1;
  if (!r.minute_list.empty()) size *= static_cast<std::int64_t>(r.minute_list.size());
  if (!r.second_list.empty()) size *= static_cast<std::int64_t>(r.second_list.size());
  r.per_point = size;
  if (!r.positions.empty()) {
    std::vector<LocalTime> set;
    for (std::int64_t i = 0; i < size; ++i) set.push_back(LocalTime{seconds{i}});
    r.per_point = static_cast<std::int64_t>(picked(r.positions, set).size());
  }
  return r;
}

bool day_passes(const Rule& r, std::int64_t day) {
  const date::local_days d{date::days{day}};
  const date::year_month_day ymd{d};
  if (r.by_month && !r.months[static_cast<unsigned>(ymd.month())]) return false;
  if (!r.month_days.empty()) {
    const auto last = static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day());
    if (!matches(r.month_days, static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(last)))
      return false;
  }
  if (!r.year_days.empty()) {
    const auto number = (d - date::local_days{ymd.year() / 1 / 1}).count() + 1;
    if (!matches(r.year_days, static_cast<int>(number), ymd.year().is_leap() ? 366 : 365)) return false;
  }
  if (r.by_weekday && !r.weekdays[date::weekday{d}.c_encoding()]) return false;
  return true;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Calls `each` with every grid point of the day from `first` (seconds since
// the epoch, on the grid, perhaps past the day) that passes the time limits,
// in order, while it returns true. Points in hours or minutes that the
// limits leave out are jumped over.
template <class Each>
void each_point(const Rule& r, std::int64_t day, std::int64_t first, Each each) {
  const auto day_start = day * kDay;
  const auto day_end = day_start + kDay;
  // The first grid point at or after `at`.
  auto from = [&](std::int64_t point, std::int64_t at) {
    return at <= point ? point : point + (at - point + r.step - 1) / r.step * r.step;
  };
  for (auto t = first; t < day_end;) {
    const auto x = t - day_start;
    const auto h = x / 3600, m = x / 60 % 60;
    if (!r.hours[static_cast<std::size_t>(h)]) {
      t = from(t, day_start + (h + 1) * 3600);
      continue;
    }
    if (!r.minutes[static_cast<std::size_t>(m)]) {
      t = from(t, day_start + h * 3600 + (m + 1) * 60);
      continue;
    }
    if (r.secs[static_cast<std::size_t>(x % 60)] && !each(t)) return;
    t += r.step;
  }
}

// The instances of one grid point that passes the limits, ascending, into
// `set`.
void set_of(const Rule& r, std::int64_t point, std::vector<LocalTime>& set) {
  const auto s = point - floor_div(point, 60) * 60;
  const auto m = point - s - floor_div(point, 3600) * 3600;
  const auto hour = point - m - s;
  set.clear();
  const short own_minute[] = {static_cast<short>(m / 60)}, own_second[] = {static_cast<short>(s)};
  const std::span<const short> minutes = r.minute_list.empty() ? std::span<const short>(own_minute) : r.minute_list;
  const std::span<const short> secs = r.second_list.empty() ? std::span<const short>(own_second) : r.second_list;
  for (const auto mm : minutes)
    for (const auto ss : secs) set.push_back(LocalTime{seconds{hour + mm * 60 + ss}});
  if (!r.positions.empty()) set = picked(r.positions, set);
}

}  // namespace

bool walked_here(const icalrecurrencetype& rule) {
  return unit_of(rule.freq) != 0;
}

std::vector<LocalTime> picked(const std::vector<short>& positions, const std::vector<LocalTime>& set) {
  std::vector<LocalTime> out;
  const auto n = static_cast<std::int64_t>(set.size());
  for (const auto pos : positions) {
    const std::int64_t i = pos > 0 ? pos - 1 : n + pos;
    if (pos != 0 && i >= 0 && i < n) out.push_back(set[static_cast<std::size_t>(i)]);
  }
  std::ranges::sort(out);
  const auto dup = std::ranges::unique(out);
  out.erase(dup.begin(), dup.end());
  return out;
}

Outcome walk(const icalrecurrencetype& rule, LocalTime start, LocalTime near, LocalTime end,
             const std::function<bool(LocalTime)>& take,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto r = read(rule);
  if (!r) return Outcome::refused;
  const auto begin = start.time_since_epoch().count();
  std::optional<std::int64_t> until;
  if (!icaltime_is_null_time(rule.until)) {
    const date::year_month_day ymd{date::year{rule.until.year}, date::month{static_cast<unsigned>(rule.until.month)},
                                   date::day{static_cast<unsigned>(rule.until.day)}};
    if (!ymd.ok()) return Outcome::refused;
    const auto midnight = date::local_days{ymd}.time_since_epoch().count() * kDay;
    // A date alone ends the rule before that day, as the library reads it.
    until = rule.until.is_date ? midnight - 1
                               : midnight + rule.until.hour * 3600 + rule.until.minute * 60 + rule.until.second;
    if (*until < begin) return Outcome::done;
  }
  const std::int64_t count = rule.count;
  const auto first_day = floor_div(begin, kDay);
  const auto from_day = std::max(first_day, floor_div(near.time_since_epoch().count(), kDay));
  const auto last_day = floor_div(end.time_since_epoch().count(), kDay);
  if (until && floor_div(*until, kDay) < from_day) return Outcome::done;
  auto late = [&] { return deadline && std::chrono::steady_clock::now() > *deadline; };

  // The first grid point of a later day; the day's instances depend on
  // nothing else, so their number is counted once per phase.
  auto first_point = [&](std::int64_t day) {
    const auto day_start = day * kDay;
    return day_start + ((begin - day_start) % r->step + r->step) % r->step;
  };
  const bool keep_phases = r->step / std::gcd(r->step, kDay) <= kPhasesKept;
  std::unordered_map<std::int64_t, std::int64_t> per_phase;
  auto instances = [&](std::int64_t day) {
    const auto point = first_point(day);
    const auto phase = point - day * kDay;
    if (keep_phases)
      if (const auto known = per_phase.find(phase); known != per_phase.end()) return known->second;
    std::int64_t n = 0;
    each_point(*r, day, point, [&](std::int64_t) {
      n += r->per_point;
      return true;
    });
    if (keep_phases) per_phase.emplace(phase, n);
    return n;
  };

  std::int64_t taken = 0;
  std::vector<LocalTime> set;
  // Occurrences before the window still count for COUNT. Only DTSTART's own
  // period may hold instances before it.
  if (count > 0 && from_day > first_day) {
    if (day_passes(*r, first_day))
      each_point(*r, first_day, begin, [&](std::int64_t point) {
        if (point != begin) {
          taken += r->per_point;
          return true;
        }
        set_of(*r, point, set);
        taken += std::ranges::count_if(set, [&](LocalTime t) { return t.time_since_epoch().count() >= begin; });
        return true;
      });
    for (auto day = first_day + 1; day < from_day && taken < count; ++day) {
      if ((day - first_day) % kDaysPerCheck == 0 && late()) return Outcome::out_of_time;
      if (day_passes(*r, day)) taken += instances(day);
    }
    if (taken >= count) return Outcome::done;
  }

  // Without COUNT, the first day's steps well before `near` (an hour's set
  // reaches an hour back) need not be taken.
  const auto skip_to = count > 0 ? begin : near.time_since_epoch().count() - 3600;
  bool more = true;
  for (auto day = from_day; more && day <= last_day; ++day) {
    if ((day - from_day) % kDaysPerCheck == 0 && late()) return Outcome::out_of_time;
    if (!day_passes(*r, day)) continue;
    if (day > first_day && instances(day) == 0) continue;
    auto first = day > first_day ? first_point(day) : begin;
    if (first < skip_to) first += (skip_to - first) / r->step * r->step;
    each_point(*r, day, first, [&](std::int64_t point) {
      set_of(*r, point, set);
      for (const auto t : set) {
        const auto at = t.time_since_epoch().count();
        if (at < begin) continue;
        if ((until && at > *until) || (count > 0 && ++taken > count) || !take(t)) return more = false;
      }
      return true;
    });
  }
  return Outcome::done;
}

}  // namespace corvantis::recurrence
