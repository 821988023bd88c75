#include "services/recurrence.hpp"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <span>
#include <unordered_map>

namespace corvantis::recurrence {
namespace {

using std::chrono::seconds;
constexpr std::int64_t kDay = 86400;
// Steps of one rule between checks of the deadline.
constexpr std::int64_t kStepsPerCheck = 65536;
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

// The steps a walk has left, and its deadline.
class Meter {
 public:
  explicit Meter(const Limits& limits) : left_(limits.steps), deadline_(limits.deadline) {}
  void spend(std::int64_t steps) {
    left_ -= steps;
    unchecked_ += steps;
  }
  // Whether the walk must end here, past its steps or its deadline; why in
  // `outcome`.
  bool over() {
    if (left_ < 0) {
      outcome = Outcome::too_much;
      return true;
    }
    if (unchecked_ < kStepsPerCheck) return false;
    unchecked_ = 0;
    if (deadline_ && std::chrono::steady_clock::now() > *deadline_) {
      outcome = Outcome::out_of_time;
      return true;
    }
    return false;
  }
  Outcome outcome = Outcome::done;

 private:
  std::int64_t left_;
  std::int64_t unchecked_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Calls `each` with every grid point of the day from `first` (seconds since
// the epoch, on the grid, perhaps past the day) that passes the time limits,
// in order, while it returns true. Points in hours or minutes that the
// limits leave out are jumped over. Gives the points stepped.
template <class Each>
std::int64_t each_point(const Rule& r, std::int64_t day, std::int64_t first, Each each) {
  const auto day_start = day * kDay;
  const auto day_end = day_start + kDay;
  // The first grid point at or after `at`.
  auto from = [&](std::int64_t point, std::int64_t at) {
    return at <= point ? point : point + (at - point + r.step - 1) / r.step * r.step;
  };
  std::int64_t steps = 0;
  for (auto t = first; t < day_end; ++steps) {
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
    if (r.secs[static_cast<std::size_t>(x % 60)] && !each(t)) return steps + 1;
    t += r.step;
  }
  return steps;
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

// Rules of a day or longer with BY parts. The library looks for the next
// instance of such a rule as long as it takes (a rule that never matches
// walks to its last year, a second and more in one call, and even its
// iterator's set-up looks for the first one): here each period of the rule
// (a day, a week from WKST, a month, a year) is made at once from its days
// that pass the rule's day parts, times the rule's times of day, and
// BYSETPOS picks from that set. A period costs at most a year of day tests,
// and only the periods of the window are made, or, for COUNT, those from
// DTSTART, counted without listing their instances.
struct Periodic {
  icalrecurrencetype_frequency freq = ICAL_NO_RECURRENCE;
  std::int64_t interval = 1;
  std::bitset<13> months;
  bool by_month = false;
  std::vector<short> week_numbers, year_days, month_days;
  std::bitset<7> weekdays;                    // Sunday first
  std::vector<std::pair<int, int>> ordinals;  // (n, weekday Sunday 0): "2MO", "-1FR"
  bool by_weekday = false;
  bool ordinals_in_month = false;   // else in the year
  int week_start = 1;               // Monday
  std::vector<std::int64_t> times;  // seconds into the day, ascending
  std::vector<short> positions;
};

bool in_range(const std::vector<short>& list, int most) {
  return std::ranges::all_of(list, [&](short v) { return v != 0 && std::abs(v) <= most; });
}

std::optional<Periodic> read_periodic(const icalrecurrencetype& rule, LocalTime start) {
  Periodic r;
  r.freq = rule.freq;
  r.interval = std::max<std::int64_t>(1, rule.interval);
  const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
  const bool by_month = rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX;
  r.week_numbers = values_of(rule.by_week_no);
  r.year_days = values_of(rule.by_year_day);
  r.month_days = values_of(rule.by_month_day);
  const bool by_day = rule.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX;
  // The combinations RFC 5545 forbids give nothing. In a yearly rule,
  // BYMONTH, BYWEEKNO, BYYEARDAY and BYMONTHDAY together are each a filter
  // on the year's days.
  if ((!r.week_numbers.empty() || !r.year_days.empty()) && !yearly) return std::nullopt;
  if (!r.month_days.empty() && rule.freq == ICAL_WEEKLY_RECURRENCE) return std::nullopt;
  if (!in_range(r.week_numbers, 53) || !in_range(r.year_days, 366) || !in_range(r.month_days, 31)) return std::nullopt;
  for (const auto m : values_of(rule.by_month)) {
    if (icalrecurrencetype_month_is_leap(m)) continue;
    const int month = icalrecurrencetype_month_month(m);
    if (month < 1 || month > 12) return std::nullopt;
    r.months.set(static_cast<std::size_t>(month));
  }
  r.by_month = by_month;
  for (const auto d : values_of(rule.by_day)) {
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(d)) - 1;  // Sunday 0
    if (weekday < 0 || weekday > 6) return std::nullopt;
    if (const int n = icalrecurrencetype_day_position(d); n != 0) {
      // An ordinal counts within a month or a year only, and not beside
      // week numbers.
      if (std::abs(n) > 53 || (rule.freq != ICAL_MONTHLY_RECURRENCE && !yearly) || !r.week_numbers.empty())
        return std::nullopt;
      r.ordinals.emplace_back(n, weekday);
    } else {
      r.weekdays.set(static_cast<std::size_t>(weekday));
    }
  }
  r.by_weekday = by_day;
  r.ordinals_in_month = rule.freq == ICAL_MONTHLY_RECURRENCE || by_month;
  if (rule.week_start != ICAL_NO_WEEKDAY) r.week_start = static_cast<int>(rule.week_start) - 1;
  r.positions = values_of(rule.by_set_pos);
  if (!in_range(r.positions, 366)) return std::nullopt;

  // What the rule leaves out is DTSTART's: its weekday in a week, its day
  // in a month, its day and month in a year.
  const auto day = date::floor<date::days>(start);
  const date::year_month_day ymd{day};
  const auto own_weekday = date::weekday{day}.c_encoding();
  const auto own_day = static_cast<short>(static_cast<unsigned>(ymd.day()));
  if (rule.freq == ICAL_WEEKLY_RECURRENCE && !by_day) {
    r.weekdays.set(own_weekday);
    r.by_weekday = true;
  }
  if (rule.freq == ICAL_MONTHLY_RECURRENCE && !by_day && r.month_days.empty()) r.month_days = {own_day};
  if (yearly && !by_day && r.month_days.empty() && r.year_days.empty()) {
    if (!r.week_numbers.empty()) {
      r.weekdays.set(own_weekday);
      r.by_weekday = true;
    } else {
      r.month_days = {own_day};
      if (!by_month) {
        r.months.set(static_cast<unsigned>(ymd.month()));
        r.by_month = true;
      }
    }
  }
  const date::hh_mm_ss clock{start - day};
  auto or_own = [](std::vector<short> list, std::int64_t own) {
    return list.empty() ? std::vector<short>{static_cast<short>(own)} : list;
  };
  const auto hours = or_own(values_of(rule.by_hour), clock.hours().count());
  const auto minutes = or_own(values_of(rule.by_minute), clock.minutes().count());
  const auto secs = or_own(values_of(rule.by_second), clock.seconds().count());
  for (const auto h : hours)
    for (const auto m : minutes)
      for (const auto s : secs) r.times.push_back(h * 3600 + m * 60 + s);
  // A leap second (60) is the next minute's first.
  std::ranges::sort(r.times);
  const auto dup = std::ranges::unique(r.times);
  r.times.erase(dup.begin(), dup.end());
  return r;
}

// The first day of the week (from `week_start`) that holds `day`.
std::int64_t week_of(std::int64_t day, int week_start) {
  // Day 0, 1 January 1970, was a Thursday.
  return day - ((day + 4 - week_start) % 7 + 7) % 7;
}

// The week number of a day (RFC 5545: week 1 is the first with four days
// of the year, weeks from WKST), and the number of weeks of its year.
std::pair<int, int> week_number(std::int64_t day, int week_start) {
  const auto start = week_of(day, week_start);
  // A week belongs to the year that holds its fourth day, and 4 January
  // is always in week 1.
  const auto year = date::year_month_day{date::local_days{date::days{start + 3}}}.year();
  auto first = [&](date::year y) {
    return week_of(date::local_days{y / 1 / 4}.time_since_epoch().count(), week_start);
  };
  const auto week1 = first(year);
  return {static_cast<int>((start - week1) / 7 + 1), static_cast<int>((first(year + date::years{1}) - week1) / 7)};
}

bool day_in(const Periodic& r, std::int64_t day) {
  const date::local_days d{date::days{day}};
  const date::year_month_day ymd{d};
  const auto month = static_cast<unsigned>(ymd.month());
  if (r.by_month && !r.months[month]) return false;
  const int mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  const int mlen = static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
  if (!r.month_days.empty() && !matches(r.month_days, mday, mlen)) return false;
  const int ylen = ymd.year().is_leap() ? 366 : 365;
  const int yday = static_cast<int>((d - date::local_days{ymd.year() / 1 / 1}).count()) + 1;
  if (!r.year_days.empty() && !matches(r.year_days, yday, ylen)) return false;
  if (!r.week_numbers.empty()) {
    const auto [week, weeks] = week_number(day, r.week_start);
    if (!matches(r.week_numbers, week, weeks)) return false;
  }
  if (!r.by_weekday) return true;
  const auto weekday = static_cast<int>(date::weekday{d}.c_encoding());
  if (r.weekdays[static_cast<std::size_t>(weekday)]) return true;
  const int at = r.ordinals_in_month ? mday : yday, len = r.ordinals_in_month ? mlen : ylen;
  return std::ranges::any_of(r.ordinals, [&](auto o) {
    return o.second == weekday && (o.first > 0 ? (at - 1) / 7 + 1 == o.first : -((len - at) / 7 + 1) == o.first);
  });
}

// The rule's periods, numbered: days, weeks (by their first day), months
// and years.
std::int64_t period_of(const Periodic& r, std::int64_t day) {
  switch (r.freq) {
    case ICAL_DAILY_RECURRENCE:
      return day;
    case ICAL_WEEKLY_RECURRENCE:
      return floor_div(week_of(day, r.week_start), 7);
    default: {
      const date::year_month_day ymd{date::local_days{date::days{day}}};
      const auto year = static_cast<std::int64_t>(static_cast<int>(ymd.year()));
      return r.freq == ICAL_MONTHLY_RECURRENCE ? year * 12 + static_cast<unsigned>(ymd.month()) - 1 : year;
    }
  }
}

// The first and last day of a period.
std::pair<std::int64_t, std::int64_t> days_of(const Periodic& r, std::int64_t period) {
  switch (r.freq) {
    case ICAL_DAILY_RECURRENCE:
      return {period, period};
    case ICAL_WEEKLY_RECURRENCE: {
      const auto first = week_of(period * 7 + 6, r.week_start);
      return {first, first + 6};
    }
    default: {
      const bool monthly = r.freq == ICAL_MONTHLY_RECURRENCE;
      const date::year year{static_cast<int>(monthly ? floor_div(period, 12) : period)};
      const date::month month{monthly ? static_cast<unsigned>(period - floor_div(period, 12) * 12 + 1) : 1u};
      const auto first = date::local_days{year / month / 1}.time_since_epoch().count();
      const auto last =
          date::local_days{monthly ? year / month / date::last : year / 12 / 31}.time_since_epoch().count();
      return {first, last};
    }
  }
}

// What decides which days of a month or a year pass the rule's day parts:
// for a month, which month it is, whether its year is a leap year and the
// weekday of its first day; for a year, whether it and the years on either
// side are leap years (week numbers at its ends belong to them) and the
// weekday of its first day. None for days and weeks.
std::optional<std::int64_t> shape_of(const Periodic& r, std::int64_t period) {
  if (r.freq != ICAL_MONTHLY_RECURRENCE && r.freq != ICAL_YEARLY_RECURRENCE) return std::nullopt;
  const auto first = date::local_days{date::days{days_of(r, period).first}};
  const std::int64_t weekday = date::weekday{first}.c_encoding();
  const date::year_month_day ymd{first};
  const auto y = ymd.year();
  if (r.freq == ICAL_MONTHLY_RECURRENCE) return (static_cast<unsigned>(ymd.month()) * 2 + y.is_leap()) * 7 + weekday;
  return ((((y - date::years{1}).is_leap() * 2) + y.is_leap()) * 2 + (y + date::years{1}).is_leap()) * 7 + weekday;
}

// One period's set: its instances are `days` times `times`, in order.
struct Set {
  const Periodic* r = nullptr;
  std::vector<std::int64_t> days;
  std::int64_t size() const { return static_cast<std::int64_t>(days.size() * r->times.size()); }
  std::int64_t at(std::int64_t i) const {
    const auto per_day = static_cast<std::int64_t>(r->times.size());
    return days[static_cast<std::size_t>(i / per_day)] * kDay + r->times[static_cast<std::size_t>(i % per_day)];
  }
  // The set's indices that BYSETPOS picks, ascending; all when it is absent.
  std::vector<std::int64_t> picked() const {
    std::vector<std::int64_t> out;
    const auto n = size();
    for (const auto pos : r->positions) {
      const std::int64_t i = pos > 0 ? pos - 1 : n + pos;
      if (i >= 0 && i < n) out.push_back(i);
    }
    std::ranges::sort(out);
    const auto dup = std::ranges::unique(out);
    out.erase(dup.begin(), dup.end());
    return out;
  }
  // The first index whose instance is at or after `t`.
  std::int64_t first_at(std::int64_t t) const {
    std::int64_t lo = 0, hi = size();
    while (lo < hi) {
      const auto mid = lo + (hi - lo) / 2;
      if (at(mid) < t)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
};

void make_set(const Periodic& r, std::int64_t period, Set& set, Meter& meter) {
  set.r = &r;
  set.days.clear();
  const auto [first, last] = days_of(r, period);
  meter.spend(last - first + 1);
  for (auto day = first; day <= last; ++day)
    if (day_in(r, day)) set.days.push_back(day);
}

// When the rule ends, in local seconds (none without UNTIL); false for an
// UNTIL that is no date. A date alone ends the rule before that day, as the
// library reads it.
bool read_until(const icalrecurrencetype& rule, std::optional<std::int64_t>& until) {
  if (icaltime_is_null_time(rule.until)) return true;
  const date::year_month_day ymd{date::year{rule.until.year}, date::month{static_cast<unsigned>(rule.until.month)},
                                 date::day{static_cast<unsigned>(rule.until.day)}};
  if (!ymd.ok()) return false;
  const auto midnight = date::local_days{ymd}.time_since_epoch().count() * kDay;
  until = rule.until.is_date ? midnight - 1
                             : midnight + rule.until.hour * 3600 + rule.until.minute * 60 + rule.until.second;
  return true;
}

Outcome walk_periods(const icalrecurrencetype& rule, LocalTime start, LocalTime near, LocalTime end,
                     const std::function<bool(LocalTime)>& take, Meter& meter) {
  const auto r = read_periodic(rule, start);
  if (!r) return Outcome::refused;
  const auto begin = start.time_since_epoch().count();
  std::optional<std::int64_t> until;
  if (!read_until(rule, until)) return Outcome::refused;
  if (until && *until < begin) return Outcome::done;
  const std::int64_t count = rule.count;
  const auto first_day = floor_div(begin, kDay);
  const auto from_day = std::max(first_day, floor_div(near.time_since_epoch().count(), kDay));
  const auto last_day = floor_div(end.time_since_epoch().count(), kDay);
  if (until && floor_div(*until, kDay) < from_day) return Outcome::done;
  const auto first_period = period_of(*r, first_day);
  const auto from_period = period_of(*r, from_day);
  const auto last_period = period_of(*r, last_day);

  std::int64_t taken = 0;
  Set set;
  auto period = first_period;
  if (count > 0) {
    // Instances before the window still count for COUNT: only DTSTART's
    // period may hold some before DTSTART, and none are past UNTIL there.
    // A later period's number depends only on its shape, so each shape's
    // is made once: a COUNT begun centuries ago costs a step a period.
    std::unordered_map<std::int64_t, std::int64_t> per_shape;
    for (; period < from_period && taken < count; period += r->interval) {
      const auto shape = period == first_period ? std::nullopt : shape_of(*r, period);
      if (shape)
        if (const auto known = per_shape.find(*shape); known != per_shape.end()) {
          taken += known->second;
          meter.spend(1);
          if (meter.over()) return meter.outcome;
          continue;
        }
      make_set(*r, period, set, meter);
      if (meter.over()) return meter.outcome;
      const auto picked = set.picked();
      const auto n = r->positions.empty()
                         ? set.size() - (period == first_period ? set.first_at(begin) : 0)
                         : std::ranges::count_if(picked, [&](std::int64_t i) { return set.at(i) >= begin; });
      if (shape) per_shape.emplace(*shape, n);
      taken += n;
    }
    if (taken >= count) return Outcome::done;
  } else if (from_period > first_period) {
    period += (from_period - first_period + r->interval - 1) / r->interval * r->interval;
  }

  const auto window_start = from_day * kDay;
  for (; period <= last_period; period += r->interval) {
    make_set(*r, period, set, meter);
    if (meter.over()) return meter.outcome;
    // False once the rule has nothing more for the window.
    auto one = [&](std::int64_t at) {
      if (at < begin) return true;
      if ((until && at > *until) || (count > 0 && ++taken > count) || floor_div(at, kDay) > last_day) return false;
      return at < window_start || take(LocalTime{seconds{at}});
    };
    if (!r->positions.empty()) {
      for (const auto i : set.picked())
        if (!one(set.at(i))) return Outcome::done;
      continue;
    }
    // Instances before the window are only counted.
    auto i = set.first_at(std::max(begin, window_start));
    if (count > 0) taken += i - set.first_at(begin);
    for (; i < set.size(); ++i)
      if (!one(set.at(i))) return Outcome::done;
  }
  return Outcome::done;
}

}  // namespace

bool within_day(const icalrecurrencetype& rule) {
  return unit_of(rule.freq) != 0;
}

bool walked_here(const icalrecurrencetype& rule) {
  if (unit_of(rule.freq) != 0) return true;
  if (rule.freq < ICAL_DAILY_RECURRENCE || rule.freq > ICAL_YEARLY_RECURRENCE) return false;
  auto has = [](const auto& list) { return list[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  return has(rule.by_second) || has(rule.by_minute) || has(rule.by_hour) || has(rule.by_day) ||
         has(rule.by_month_day) || has(rule.by_year_day) || has(rule.by_week_no) || has(rule.by_month) ||
         has(rule.by_set_pos);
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
             const std::function<bool(LocalTime)>& take, const Limits& limits) {
  Meter meter(limits);
  if (unit_of(rule.freq) == 0) return walk_periods(rule, start, near, end, take, meter);
  const auto r = read(rule);
  if (!r) return Outcome::refused;
  const auto begin = start.time_since_epoch().count();
  std::optional<std::int64_t> until;
  if (!read_until(rule, until)) return Outcome::refused;
  if (until && *until < begin) return Outcome::done;
  const std::int64_t count = rule.count;
  const auto first_day = floor_div(begin, kDay);
  const auto from_day = std::max(first_day, floor_div(near.time_since_epoch().count(), kDay));
  const auto last_day = floor_div(end.time_since_epoch().count(), kDay);
  if (until && floor_div(*until, kDay) < from_day) return Outcome::done;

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
    meter.spend(each_point(*r, day, point, [&](std::int64_t) {
      n += r->per_point;
      return true;
    }));
    if (keep_phases) per_phase.emplace(phase, n);
    return n;
  };

  std::int64_t taken = 0;
  std::vector<LocalTime> set;
  // Occurrences before the window still count for COUNT. Only DTSTART's own
  // period may hold instances before it.
  if (count > 0 && from_day > first_day) {
    if (day_passes(*r, first_day))
      meter.spend(each_point(*r, first_day, begin, [&](std::int64_t point) {
        if (point != begin) {
          taken += r->per_point;
          return true;
        }
        set_of(*r, point, set);
        taken += std::ranges::count_if(set, [&](LocalTime t) { return t.time_since_epoch().count() >= begin; });
        return true;
      }));
    for (auto day = first_day + 1; day < from_day && taken < count; ++day) {
      meter.spend(1);
      if (day_passes(*r, day)) taken += instances(day);
      if (meter.over()) return meter.outcome;
    }
    if (taken >= count) return Outcome::done;
  }

  // Without COUNT, the first day's steps well before `near` (an hour's set
  // reaches an hour back) need not be taken.
  const auto skip_to = count > 0 ? begin : near.time_since_epoch().count() - 3600;
  bool more = true;
  for (auto day = from_day; more && day <= last_day; ++day) {
    meter.spend(1);
    if (meter.over()) return meter.outcome;
    if (!day_passes(*r, day)) continue;
    if (day > first_day && instances(day) == 0) continue;
    auto first = day > first_day ? first_point(day) : begin;
    if (first < skip_to) first += (skip_to - first) / r->step * r->step;
    meter.spend(each_point(*r, day, first, [&](std::int64_t point) {
      set_of(*r, point, set);
      for (const auto t : set) {
        const auto at = t.time_since_epoch().count();
        if (at < begin) continue;
        if ((until && at > *until) || (count > 0 && ++taken > count) || !take(t)) return more = false;
      }
      return true;
    }));
  }
  return Outcome::done;
}

}  // namespace corvantis::recurrence
