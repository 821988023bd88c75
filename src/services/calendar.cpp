/*
 * Turns the configured iCalendar feeds into a JSON list of the next few meetings of the coming
 * week. get_calendar() answers from the cached reply while it is fresh; otherwise it fetches the
 * feeds in turn, has meetings() read each body, and merge() joins the results. meetings() unfolds
 * the text, collects the properties of its events and passes a repeating one, rewritten as a few
 * lines, to expand(), which yields start instants. Times are worked out on the event's own clock
 * and become UTC instants late, so a weekly 09:00 stays at 09:00 across a clock change. The cache
 * and the record of logged notices live in a State that bind() must supply first, and the lock in
 * it covers both.
 */
#include "services/calendar.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <sstream>

#include "core/async_mutex.hpp"
#include "core/bound.hpp"
#include "core/log.hpp"
#include "core/outside.hpp"
#include "core/outside_detailed.hpp"
#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "services/recurrence.hpp"

namespace corvantis::calendar {
namespace {

using std::chrono::seconds;
using LocalTime = date::local_seconds;

// Seven days, counted from the moment of the request rather than from midnight.
constexpr seconds kWindow{604800};
constexpr seconds kDefaultDuration{3600};
// Bounds the starts taken from one repeating event, so a rule that fires by the minute cannot
// flood the list; kShown cuts the merged list much later.
constexpr std::size_t kPerEvent = 100;
constexpr std::size_t kShown = 5;
// The time one feed's recurring events may take to expand: a safety net
// above each rule's own bound of steps, which 20,000 real rules together do
// not come near.
constexpr std::int64_t kExpandMs = 10000;
// How long a reply is kept when the safety net cut a feed short, since the
// next one may be whole.
constexpr std::int64_t kCutCacheMs = 30000;
// The one text for a feed whose recurring events were not all expanded.
constexpr std::string_view kLeftOut = "some recurring events were left out: too many to expand";

// Changes ASCII letters alone, whatever the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The key must be given in capitals, because parse_prop() stores parameter names that way. The
// first match wins, and the pointer leads into p, so it lasts no longer than p does.
const std::string* param(const Prop& p, std::string_view key) {
  for (const auto& [k, v] : p.params)
    if (k == key) return &v;
  return nullptr;
}

// Outlook writes Windows zone names; these are the ones met in practice,
// with the zone the Unicode CLDR maps each to for its main territory.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kWindowsZones{{
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"China Standard Time", "Asia/Shanghai"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Eastern Standard Time", "America/New_York"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"GMT Standard Time", "Europe/London"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Mountain Standard Time", "America/Denver"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"UTC", "Etc/UTC"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"W. Europe Standard Time", "Europe/Berlin"},
}};

// locate_zone() throws on a name it does not know. Feeds hold such names, so the exception ends
// here as a null pointer and the caller can try another way.
const date::time_zone* iana(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// "%Y%m%dT%H%M%S" exactly.
std::optional<LocalTime> parse_basic(std::string_view text) {
  // The length is tested first, which makes text[8] and the fixed offsets below valid for any
  // input, the empty string included.
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(4, 2))},
                                 date::day{static_cast<unsigned>(num(6, 2))}};
  const int h = num(9, 2), m = num(11, 2), s = num(13, 2);
  // ok() turns down dates such as 30 February. A second of 60 is let through for leap seconds and
  // simply carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  return LocalTime{date::local_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{m} + seconds{s};
}

// Checks the shape alone: "20241399" passes here and is turned down later by parse_basic(), once a
// time has been put behind it.
bool is_date(std::string_view text) {
  return text.size() == 8 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Earlier instant for a repeated local time; none for one that is skipped.
std::optional<Instant> to_utc(LocalTime t, const date::time_zone* zone, bool skipped_forward) {
  // Throughout these helpers a null zone stands for UTC: the clock reading is taken as the
  // instant, unchanged.
  if (!zone) return Instant{t.time_since_epoch()};
  try {
    const auto info = zone->get_info(t);
    // A time inside the gap of a clock change has no instant of its own. With skipped_forward it
    // becomes the moment of the change: in New York on 10 March 2024, 02:30 turns into 07:00 UTC,
    // which is 03:00 local. Without it the caller gets nothing.
    if (info.result == date::local_info::nonexistent) {
      if (!skipped_forward) return std::nullopt;
      return date::floor<seconds>(zone->to_sys(t, date::choose::latest));
    }
    // When clocks go back a reading occurs twice and the first is taken: 01:30 in New York on 3
    // November 2024 gives 05:30 UTC, not 06:30.
    return date::floor<seconds>(zone->to_sys(t, date::choose::earliest));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The way back from to_utc(), with the same meaning for a null zone. A failed lookup falls back to
// the UTC reading, so callers need not handle an error.
LocalTime to_local(Instant t, const date::time_zone* zone) {
  if (!zone) return LocalTime{t.time_since_epoch()};
  try {
    return date::floor<seconds>(zone->to_local(t));
  } catch (const std::exception&) {
    return LocalTime{t.time_since_epoch()};
  }
}

// The result carries no zone, so the recurrence library counts on the event's local clock and
// never applies a clock change itself; to_utc() does that afterwards, instance by instance.
icaltimetype to_ical(LocalTime t) {
  const auto days = date::floor<date::days>(t);
  const date::year_month_day ymd{days};
  const date::hh_mm_ss hms{t - days};
  icaltimetype out = icaltime_null_time();
  out.year = static_cast<int>(ymd.year());
  out.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  out.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  out.hour = static_cast<int>(hms.hours().count());
  out.minute = static_cast<int>(hms.minutes().count());
  out.second = static_cast<int>(hms.seconds().count());
  out.is_date = 0;
  return out;
}

std::optional<LocalTime> from_ical(const icaltimetype& t) {
  // The library reports the end of a rule, and a rule without UNTIL, as a null time. Both become
  // an empty optional here, which the loop in expand() and end_by() depend on.
  if (icaltime_is_null_time(t)) return std::nullopt;
  const date::year_month_day ymd{date::year{t.year}, date::month{static_cast<unsigned>(t.month)},
                                 date::day{static_cast<unsigned>(t.day)}};
  if (!ymd.ok()) return std::nullopt;
  return LocalTime{date::local_days{ymd}} + std::chrono::hours{t.hour} + std::chrono::minutes{t.minute} +
         seconds{t.second};
}

// Length in seconds of one interval of the rule, or 0 for months and years, whose length varies.
// Local clock time is meant, where a day is always 86400 seconds. A weekly rule with interval 2
// gives 1209600.
std::int64_t fixed_period(const icalrecurrencetype& rule) {
  std::int64_t unit = 0;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
      unit = 1;
      break;
    case ICAL_MINUTELY_RECURRENCE:
      unit = 60;
      break;
    case ICAL_HOURLY_RECURRENCE:
      unit = 3600;
      break;
    case ICAL_DAILY_RECURRENCE:
      unit = 86400;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      unit = 7 * 86400;
      break;
    default:
      return 0;
  }
  // The lower bound of 1 keeps an interval of 0 from yielding a zero period, which aligned_start()
  // would read as "no fixed length".
  return unit * std::max<std::int64_t>(1, rule.interval);
}

// A rule without BY parts: one occurrence per period, at DTSTART's place in it.
bool plain(const icalrecurrencetype& rule) {
  // The library fills unused places of its BY arrays with this marker, so finding it in the first
  // place means the part is absent.
  return rule.by_second[0] == ICAL_RECURRENCE_ARRAY_MAX && rule.by_minute[0] == ICAL_RECURRENCE_ARRAY_MAX &&
         rule.by_hour[0] == ICAL_RECURRENCE_ARRAY_MAX && rule.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
         rule.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX && rule.by_year_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
         rule.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX && rule.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX &&
         rule.by_set_pos[0] == ICAL_RECURRENCE_ARRAY_MAX;
}

// The last start of a rule's period (DTSTART plus whole intervals) at or
// before `near`, where the iterator may begin instead of at DTSTART: steps
// through the recurrence library are costly, and years of them are wasted.
// Months and years are counted on the calendar (only for a DTSTART day that
// every month has).
std::optional<LocalTime> aligned_start(const icalrecurrencetype& rule, LocalTime start, LocalTime near) {
  // near must not lie before start, since the division rounds towards zero. For a daily rule from
  // 1 January 09:00 and near at 10 January 06:00, 766800 / 86400 gives 8, hence 9 January 09:00.
  // Staying on whole intervals keeps an "every third day" rule on its own days.
  if (const auto period = fixed_period(rule)) {
    const auto k = (near - start).count() / period;
    return start + seconds{k * period};
  }
  const bool yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
  if (!yearly && rule.freq != ICAL_MONTHLY_RECURRENCE) return std::nullopt;
  const auto day = date::floor<date::days>(start);
  const date::year_month_day ymd{day};
  if (static_cast<unsigned>(ymd.day()) > 28) return std::nullopt;
  const date::year_month_day until{date::floor<date::days>(near)};
  const int months = (static_cast<int>(until.year()) - static_cast<int>(ymd.year())) * 12 +
                     static_cast<int>(static_cast<unsigned>(until.month())) -
                     static_cast<int>(static_cast<unsigned>(ymd.month()));
  const int step = std::max(1, static_cast<int>(rule.interval)) * (yearly ? 12 : 1);
  // The month difference ignores day and time, so the first guess may land after near and the loop
  // steps back. From 15 January 10:00, monthly, with near at 15 March 07:00: k = 2 gives 15 March
  // 10:00, too late, and k = 1 gives 15 February 10:00.
  for (int k = months / step; k >= 0; --k) {
    const auto moved = date::year_month{ymd.year(), ymd.month()} + date::months{k * step};
    const auto at = LocalTime{date::local_days{moved / ymd.day()}} + (start - day);
    if (at <= near) return at;
  }
  return std::nullopt;
}

// By default the library may abort the process on an error. The setting is global to the process,
// hence the once flag, and it has to be made before a feed's rules are parsed.
void quiet_ical() {
  static std::once_flag once;
  std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

// Lets unique_ptr own the library's iterator, so the early returns and continues in expand()
// release it too.
struct IteratorFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};
using Iterator = std::unique_ptr<icalrecur_iterator, IteratorFree>;

// Whether the budget has run out, which marks it spent.
bool out_of_time(Budget* budget) {
  // Once spent, a budget stays spent and the clock is not read again, so everything that shares it
  // stops as well. A null budget never runs out.
  if (budget && !budget->spent && std::chrono::steady_clock::now() > budget->until) budget->spent = true;
  return budget && budget->spent;
}

// The rule ends no later than `last`: looking for its next instance, the
// library walks on to its own last year, and past the window none is wanted.
void end_by(icalrecurrencetype& rule, LocalTime last) {
  // An earlier UNTIL of the rule's own is kept; this may shorten a rule but never lengthen it.
  const auto until = from_ical(rule.until);
  if (!until || *until > last) rule.until = to_ical(last);
}

// The zone a line's value is read in, and whether it is UTC.
const date::time_zone* line_zone(const Prop& p, const date::time_zone* fallback) {
  // An unknown TZID is treated like a missing one: the value is then read in the calendar's own
  // zone rather than dropped.
  if (const auto* tzid = param(p, "TZID"))
    if (const auto* z = zone_named(*tzid)) return z;
  return fallback;
}

// Every value of a comma-separated date-time list as an instant, and the
// local dates of date-only values.
void list_values(const Prop& p, const date::time_zone* fallback, std::vector<Instant>& at,
                 std::vector<date::local_days>* days) {
  const auto* zone = line_zone(p, fallback);
  std::string_view rest = p.value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = util::trim_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // An RDATE may hold periods, written as start/end or start/duration. Just the start counts
    // here: "20240305T090000Z/PT1H" is read as "20240305T090000Z".
    if (const auto slash = item.find('/'); slash != std::string_view::npos) item = item.substr(0, slash);
    if (is_date(item)) {
      // Date-only values have no instant to compare, so they go to a list of their own. A caller
      // that passes null for days, as RDATE does, drops them. Midnight is added merely so that
      // parse_basic() can check the date.
      if (days)
        if (auto t = parse_basic(std::string(item) + "T000000")) days->push_back(date::floor<date::days>(*t));
      continue;
    }
    if (item.ends_with('Z')) {
      if (auto t = parse_basic(item.substr(0, item.size() - 1))) at.push_back(Instant{t->time_since_epoch()});
    } else if (auto t = parse_basic(item)) {
      // Uses the same forward shift for skipped times as the instances of a rule, so an EXDATE
      // that names such a time still equals the instance it is meant to remove.
      if (auto u = to_utc(*t, zone, true)) at.push_back(*u);
    }
  }
}

// The views point into text, which has to outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  util::each_line(text, [&](std::string_view l) { out.push_back(l); });
  return out;
}

// Unfolded content lines.
std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that begins with a blank continues the one before; exactly one blank is the fold mark
    // and any further ones belong to the text. "SUMM" followed by " ARY:x" gives "SUMMARY:x". With
    // nothing before it, such a line stands on its own.
    if ((line.starts_with(' ') || line.starts_with('\t')) && !out.empty()) {
      out.back().append(line.substr(1));
      continue;
    }
    while (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

std::chrono::milliseconds cache_age() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CALENDAR_CACHE_MS", 300000));
}
std::chrono::milliseconds expand_limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CALENDAR_EXPAND_MS", kExpandMs));
}
std::chrono::milliseconds cut_cache_age() {
  // The smaller of the two ages, so a cut reply is never kept longer than a whole one, even when
  // the normal age is set very short.
  return std::min(cache_age(), std::chrono::milliseconds(util::env_ms("CORVANTIS_CALENDAR_CUT_CACHE_MS", kCutCacheMs)));
}
std::chrono::milliseconds fetch_limit() {
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CALENDAR_FETCH_MS", 15000));
}
// Most bytes of one feed. Real feeds of years of events stay near 15 MB; a
// feed of any size would otherwise be held whole, then read, while every
// other calendar request waits behind it.
std::size_t feed_max_bytes() {
  // env_ms() serves as a plain number reader here; the default is 52428800 bytes. The floor of 1
  // matters because a negative setting would turn into a huge limit when cast to an unsigned type.
  return static_cast<std::size_t>(std::max<std::int64_t>(1, util::env_ms("CORVANTIS_CALENDAR_MAX_BYTES", 50ll << 20)));
}

using Cached = State::Cached;

bound::Bound<State> bound_state;

// The three accessors reach into the bound State. Hold this lock while using cached() or told().
runtime::AsyncMutex& calendar_lock() {
  return bound_state->lock;
}
std::optional<Cached>& cached() {
  return bound_state->cached;
}
State::Told& told() {
  return bound_state->told;
}

}  // namespace

// Has to run before the first get_calendar(), which takes its lock, cache and notices from this
// state.
void bind(State& state) {
  bound_state.bind(state);
}

// Splits one unfolded line into name, parameters and value. Names are put in capitals so later
// lookups need one spelling, while values stay as written. A line without a usable colon gives
// nothing, which is also how blank lines fall away.
std::optional<Prop> parse_prop(std::string_view line) {
  std::size_t colon = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A colon inside quotes belongs to a parameter: in X;A="b:c":d the value is "d" and A is
    // "b:c". Later colons stay in the value, as the scan stops at the first one that counts.
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  Prop p;
  p.value = line.substr(colon + 1);
  std::string_view head = line.substr(0, colon);
  const auto semi = head.find(';');
  p.name = upper(head.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
  while (semi != std::string_view::npos) {
    const auto next = rest.find(';');
    const auto piece = rest.substr(0, next);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      auto value = piece.substr(eq + 1);
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      p.params.emplace_back(upper(piece.substr(0, eq)), std::string(value));
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return p;
}

// The IANA name is tried first, since feeds use both kinds; the table is searched by exact
// spelling. Null means neither matched, and line_zone() then falls back.
const date::time_zone* zone_named(std::string_view name) {
  if (const auto* z = iana(name)) return z;
  for (const auto& [windows, zone] : kWindowsZones)
    if (windows == name) return iana(zone);
  return nullptr;
}

std::optional<Instant> parse_dt(const Prop& p, const date::time_zone* fallback) {
  const auto text = util::trim_space(p.value);
  // All-day values have no time of day and so no instant. The length is checked too, because some
  // lines give a bare date without VALUE=DATE.
  if (const auto* v = param(p, "VALUE"); (v && *v == "DATE") || text.size() == 8) return std::nullopt;
  if (text.ends_with('Z')) {
    auto t = parse_basic(text.substr(0, text.size() - 1));
    if (!t) return std::nullopt;
    return Instant{t->time_since_epoch()};
  }
  auto t = parse_basic(text);
  if (!t) return std::nullopt;
  // A single time that a clock change skips is refused here, unlike the instances of a rule in
  // expand(), which move forward.
  return to_utc(*t, line_zone(p, fallback), false);
}

// Writes a property back as a line for expand(), with its zone spelled out. Other parameters are
// dropped. With Europe/Berlin as fallback, a DTSTART of 20240305T090000 becomes
// "DTSTART;TZID=Europe/Berlin:20240305T090000"; a value ending in Z needs no zone and gets none.
std::string rrule_line(const Prop& p, const date::time_zone* fallback) {
  if (const auto* tzid = param(p, "TZID")) return fmt::format("{};TZID={}:{}", p.name, *tzid, p.value);
  if (!fallback || p.value.ends_with('Z')) return fmt::format("{}:{}", p.name, p.value);
  return fmt::format("{};TZID={}:{}", p.name, fallback->name(), p.value);
}

std::string unescape(std::string_view text) {
  // One pass from the left, so that an escaped backslash is taken before the
  // letter after it: "\\n" in a feed is a backslash and an "n", not a line break.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has nothing to escape and is kept as text.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    switch (const char next = text[i + 1]) {
      case 'n':
      case 'N':
        out += '\n';
        ++i;
        break;
      case ',':
      case ';':
      case '\\':
        out += next;
        ++i;
        break;
      default:
        // Just the backslash is written and the index is not moved on, so the next round copies
        // the letter after it: "\x" comes out as "\x".
        out += c;  // an unknown escape stays as written
    }
  }
  return out;
}

// Returns the first meeting link, searching the texts in the order given, so a caller puts the
// most telling field first.
std::optional<std::string> find_link(const std::vector<std::string_view>& texts) {
  static constexpr std::array<std::string_view, 4> kHosts{"meet.google.com", "zoom.us", "teams.microsoft.com",
                                                          "whereby.com"};
  for (auto text : texts) {
    std::size_t at = 0;
    while (at < text.size()) {
      // Separators: white space (ASCII, and the Unicode spaces that occur
      // in UTF-8 as no-break and ideographic spaces) and < > ".
      auto is_sep = [&](std::size_t i, std::size_t& len) {
        const auto c = static_cast<unsigned char>(text[i]);
        len = 1;
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '<' || c == '>' || c == '"') return true;
        // The two-byte forms are the no-break space and the next-line control. The bounds checks
        // here and below keep a sequence cut off at the end of the text from being read past it.
        if (c == 0xC2 && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) == 0xA0 || static_cast<unsigned char>(text[i + 1]) == 0x85)) {
          len = 2;
          return true;
        }
        // These are the typographic spaces from U+2000 to U+200A, the line and paragraph
        // separators, and the narrow no-break space.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
          const auto d = static_cast<unsigned char>(text[i + 2]);
          if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) {
            len = 3;
            return true;
          }
        }
        if (c == 0xE3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) == 0x80) {
          len = 3;
          return true;
        }
        return false;
      };
      std::size_t len = 1;
      if (is_sep(at, len)) {
        at += len;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && !is_sep(end, len)) ++end;
      auto token = text.substr(at, end - at);
      // Moved on before the token is trimmed or turned down, so each round of the loop makes
      // progress whatever happens to the token.
      at = end;
      // A link in parentheses is as common as one followed by a full stop.
      while (token.starts_with('(')) token.remove_prefix(1);
      if (!token.starts_with("https://")) continue;
      if (std::ranges::none_of(kHosts, [&](auto h) { return token.find(h) != std::string_view::npos; })) continue;
      // Closing marks are taken off in any order and number, so a link written as "(link)." loses
      // both the full stop and the bracket.
      while (!token.empty() && (token.back() == ')' || token.back() == ',' || token.back() == '.'))
        token.remove_suffix(1);
      return std::string(token);
    }
  }
  return std::nullopt;
}

// Gives the starts in [from, to), ascending and without duplicates, at most limit of them. text
// holds a DTSTART line plus any RRULE, RDATE and EXDATE lines. An unreadable DTSTART or an invalid
// rule gives an empty list. Rules are run on the local clock, and the instants are gathered in a
// set, from which the exclusions are taken at the end.
std::vector<Instant> expand(std::string_view text, Instant from, Instant to, std::size_t limit,
                            const date::time_zone* fallback, Budget* budget) {
  quiet_ical();
  if (out_of_time(budget)) return {};
  std::optional<LocalTime> start;
  const date::time_zone* zone = fallback;
  std::vector<icalrecurrencetype> rules;
  std::vector<Instant> extra, excluded;
  std::vector<date::local_days> excluded_days;
  for (auto line : lines_of(text)) {
    auto p = parse_prop(line);
    if (!p) continue;
    if (p->name == "DTSTART") {
      const auto v = util::trim_space(p->value);
      // A start in UTC sets the zone to null even when the calendar has one, so the rule then
      // repeats at a fixed UTC time.
      if (v.ends_with('Z')) {
        start = parse_basic(v.substr(0, v.size() - 1));
        zone = nullptr;
      } else {
        start = parse_basic(v);
        zone = line_zone(*p, fallback);
      }
      if (!start) return {};
    } else if (p->name == "RRULE") {
      auto rule = icalrecurrencetype_from_string(p->value.c_str());
      if (rule.freq == ICAL_NO_RECURRENCE) return {};
      rules.push_back(rule);
    } else if (p->name == "RDATE") {
      list_values(*p, fallback, extra, nullptr);
    } else if (p->name == "EXDATE") {
      list_values(*p, fallback, excluded, &excluded_days);
    }
  }
  if (!start) return {};

  std::set<Instant> found;
  auto keep = [&](Instant t) {
    if (t >= from && t < to) found.insert(t);
  };
  // Without a rule the start itself is the sole regular instance. With one, the rule is expected
  // to produce it, so it is not added separately.
  if (rules.empty()) {
    if (auto t = to_utc(*start, zone, true)) keep(*t);
  }
  // Where the window begins on the event's own clock, less a margin for a
  // clock change in between.
  const auto window_local = to_local(from, zone) - std::chrono::hours{3};
  // The margin widens this side as well. Extra instances it lets through do no harm, because
  // take() compares real instants with from and to.
  const auto window_end_local = to_local(to, zone) + std::chrono::hours{3};
  for (auto rule : rules) {
    // The instances are compared with UNTIL on the local clock, so a UTC end is moved there first.
    // For a New York event, 20240301T140000Z becomes 09:00 on 1 March; left alone it would admit
    // instances up to five hours too late.
    if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until)) {
      if (auto u = from_ical(rule.until)) {
        rule.until = to_ical(to_local(Instant{u->time_since_epoch()}, zone));
      }
    }
    // A plain rule with COUNT ends at a time known in advance: it becomes
    // a rule with that end, which may begin near the window.
    if (rule.count > 0 && plain(rule))
      if (const auto period = fixed_period(rule)) {
        // The first instance counts as one, hence count - 1: ten daily meetings from 1 January
        // 09:00 end on 10 January 09:00. Swapping the count for an end is what lets the walk start
        // near the window, as a count can only be kept from DTSTART.
        const auto last = *start + seconds{(static_cast<std::int64_t>(rule.count) - 1) * period};
        if (last < window_local) continue;
        rule.count = 0;
        rule.until = to_ical(last);
      }
    // The rule's instances, kept only once it has been expanded in full.
    std::vector<Instant> got;
    // False once the rule has nothing more for the window.
    auto take = [&](LocalTime next) {
      if (got.size() >= limit) return false;
      const auto t = to_utc(next, zone, true);
      if (!t) return true;
      // Stopping at the first instance past the window relies on instances arriving in ascending
      // order. Those before the window are passed over without being stored, so they do not use up
      // limit.
      if (*t >= to) return false;
      if (*t >= from) got.push_back(*t);
      return true;
    };
    auto too_many = [&] {
      if (budget) budget->too_many = true;
    };
    if (recurrence::walked_here(rule)) {
      // The library still says which rules within a day are valid. (Its
      // iterator looks for a longer rule's first instance as it is made.)
      if (recurrence::within_day(rule) && !Iterator(icalrecur_iterator_new(rule, to_ical(*start)))) continue;
      // The walk checks the feed's shared deadline itself; without a budget it has just its bound
      // of steps.
      const auto deadline = budget ? std::optional(budget->until) : std::nullopt;
      const auto outcome =
          recurrence::walk(rule, *start, window_local, window_end_local, take, {recurrence::kMostSteps, deadline});
      if (outcome == recurrence::Outcome::out_of_time) {
        // Marking the budget spent makes expand() return at once for the remaining repeating
        // events of the feed. Instances already found for this event are given up too, so an event
        // is never shown half expanded.
        budget->spent = true;
        return {};
      }
      // One rule that needs too many steps loses its own instances, while the event's other rules
      // and its RDATEs still count.
      if (outcome == recurrence::Outcome::too_much) too_many();
      if (outcome == recurrence::Outcome::done) found.insert(got.begin(), got.end());
      continue;
    }
    end_by(rule, window_end_local);
    const Iterator it(icalrecur_iterator_new(rule, to_ical(*start)));
    if (!it) continue;
    // Skipping ahead is for rules without a count: a counted one has to be stepped through from
    // DTSTART, or instances before the window would not be counted off.
    if (rule.count == 0 && window_local > *start)
      if (auto near = aligned_start(rule, *start, window_local)) icalrecur_iterator_set_start(it.get(), to_ical(*near));
    const int most = budget ? budget->library_steps : Budget{}.library_steps;
    int step = 0;
    for (; step < most; ++step) {
      // Checked at each step, since a single library step may itself be slow.
      if (out_of_time(budget)) return {};
      const auto next = from_ical(icalrecur_iterator_next(it.get()));
      if (!next || !take(*next)) break;
    }
    // Leaving by break keeps step below most, even in the last round, so equality means the steps
    // ran out with the rule unfinished.
    if (step == most) {
      too_many();
      continue;
    }
    found.insert(got.begin(), got.end());
  }
  // Extra dates pass through the same window test, and the set absorbs one that repeats an
  // instance of a rule.
  for (auto t : extra) keep(t);
  std::vector<Instant> out;
  for (auto t : found) {
    if (std::ranges::find(excluded, t) != excluded.end()) continue;
    // A date-only exclusion removes whatever starts on that day by the event's own clock. An event
    // at 20:00 on 5 March in New York is matched by 5 March, although its UTC date is already 6
    // March.
    if (!excluded_days.empty() &&
        std::ranges::find(excluded_days, date::floor<date::days>(to_local(t, zone))) != excluded_days.end())
      continue;
    out.push_back(t);
    // The set is in ascending order, so stopping here keeps the earliest starts.
    if (out.size() == limit) break;
  }
  return out;
}

// Works in three passes: collect the properties of each event, note which instances of a series
// are replaced, then build the meetings that overlap the time from now to end. left_out may be
// null; otherwise it tells whether expansion was cut short.
std::vector<Meeting> meetings(std::string_view text, Instant now, Instant end, LeftOut* left_out) {
  using Event = std::vector<Prop>;
  std::vector<Event> events;
  std::optional<Event> current;
  int depth = 0;
  std::string calname;
  const date::time_zone* zone = nullptr;
  for (const auto& folded : unfold(text)) {
    // Decoded once unfolded: feeds fold at a count of bytes, and a fold may
    // fall inside a multi-byte character.
    const auto line = utf8::lossy(folded);
    auto p = parse_prop(line);
    if (!p) continue;
    if (p->name == "BEGIN" && p->value == "VEVENT") {
      current.emplace();
      depth = 0;
    } else if (p->name == "END" && p->value == "VEVENT") {
      // An event is stored at its END line, so one that the feed breaks off in the middle is left
      // out.
      if (current) events.push_back(std::move(*current));
      current.reset();
    } else if (p->name == "BEGIN" || p->name == "END") {
      // Counts components nested in an event, such as alarms. Their lines are skipped while depth
      // is not 0; otherwise an alarm's DESCRIPTION could be taken for the event's.
      if (current) depth += p->name == "BEGIN" ? 1 : -1;
    } else if (!current && p->name == "X-WR-CALNAME") {
      calname = unescape(p->value);
    } else if (!current && p->name == "X-WR-TIMEZONE") {
      // Used after all lines have been read, so it applies to events that come before it in the
      // feed as well. Null, for a missing or unknown name, makes times without a zone count as
      // UTC.
      zone = iana(p->value);
    } else if (current && depth == 0) {
      current->push_back(std::move(*p));
    }
  }
  auto first = [](const Event& e, std::string_view name) -> const Prop* {
    for (const auto& p : e)
      if (p.name == name) return &p;
    return nullptr;
  };
  // Series id and original start of each instance that has an event of its own. When the 5 March
  // 10:00 meeting of a series moves to 11:00, the pair removes the 10:00 start and the separate
  // event supplies the new one. Gathered beforehand because the replacement may stand before or
  // after its series, and before cancelled events are skipped, so a cancelled instance disappears
  // from its series.
  std::set<std::pair<std::string, Instant>> overrides;
  // One budget for the whole feed, not one per event: its clock starts here and all expand() calls
  // below draw on it.
  Budget budget{std::chrono::steady_clock::now() + expand_limit()};
  for (const auto& e : events) {
    const auto* uid = first(e, "UID");
    const auto* rid = first(e, "RECURRENCE-ID");
    if (uid && rid)
      if (auto t = parse_dt(*rid, zone)) overrides.emplace(uid->value, *t);
  }
  // The calendar's name is compared as a mail address, which works for feeds named after their
  // owner's address. A meeting that this attendee has declined is skipped.
  const std::string owner = "mailto:" + util::lower(calname);
  std::vector<Meeting> out;
  for (const auto& e : events) {
    if (const auto* st = first(e, "STATUS"); st && util::lower(st->value) == "cancelled") continue;
    const bool declined = std::ranges::any_of(e, [&](const Prop& p) {
      if (p.name != "ATTENDEE" || util::lower(p.value) != owner) return false;
      const auto* ps = param(p, "PARTSTAT");
      return ps && *ps == "DECLINED";
    });
    if (declined) continue;
    const auto* dtstart = first(e, "DTSTART");
    if (!dtstart) continue;
    if (const auto* v = param(*dtstart, "VALUE"); v && *v == "DATE") continue;
    if (is_date(util::trim_space(dtstart->value))) continue;
    const auto start = parse_dt(*dtstart, zone);
    if (!start) continue;
    // Stands when DTEND is missing or cannot be read as a date and time.
    seconds duration = kDefaultDuration;
    if (const auto* dtend = first(e, "DTEND"))
      if (auto t = parse_dt(*dtend, zone)) duration = *t - *start;
    auto text_of = [&](std::string_view name) {
      const auto* p = first(e, name);
      return p ? p->value : std::string();
    };
    const auto title = unescape(text_of("SUMMARY"));
    const auto location = unescape(text_of("LOCATION"));
    const auto description = unescape(text_of("DESCRIPTION"));
    const auto conference = text_of("X-GOOGLE-CONFERENCE");
    const auto uid = text_of("UID");
    const auto link = find_link({conference, location, description});
    std::vector<Instant> starts;
    // An event with a RECURRENCE-ID replaces one instance, so it is taken as a single meeting even
    // if it repeats the rule of its series.
    if (first(e, "RRULE") && !first(e, "RECURRENCE-ID")) {
      std::string lines = rrule_line(*dtstart, zone);
      for (const auto& p : e) {
        if (p.name == "EXDATE" || p.name == "RDATE") {
          lines += '\n';
          lines += rrule_line(p, zone);
        } else if (p.name == "RRULE") {
          lines += "\nRRULE:" + p.value;
        }
      }
      // The search begins one duration before now to catch meetings already under way: at 10:30,
      // an hour-long meeting is looked for from 09:30, which finds the one begun at 10:00.
      starts = expand(lines, now - duration, end, kPerEvent, zone, &budget);
      std::erase_if(starts, [&](Instant s) { return overrides.contains({uid, s}); });
    } else {
      starts.push_back(*start);
    }
    // The test for single events and a last check for repeated ones. A meeting that ends exactly
    // now is over, and one that starts exactly at end lies outside.
    for (auto s : starts)
      if (s + duration > now && s < end) out.push_back({title, s, s + duration, location, link, calname});
  }
  // Reported after the loop, since any event may have changed the budget.
  if (left_out) *left_out = {budget.too_many, budget.spent};
  std::ranges::stable_sort(out, {}, &Meeting::start);
  return out;
}

// Meetings with the same title and start count as one, as when two feeds carry the same
// invitation. The copy from the earlier list wins, with its own link, location and calendar name.
std::vector<Meeting> merge(const std::vector<std::vector<Meeting>>& lists) {
  std::vector<Meeting> out;
  std::set<std::pair<std::string, Instant>> seen;
  for (const auto& list : lists)
    for (const auto& m : list)
      if (seen.emplace(m.title, m.start).second) out.push_back(m);
  std::ranges::stable_sort(out, {}, &Meeting::start);
  return out;
}

runtime::task<http::Reply> get_calendar(http::Request&) {
  auto state = settings::load_state();
  if (!state) co_return http::reply(state.error());
  // Held until the reply is ready, through all the fetches. Requests that arrive meanwhile wait,
  // then find the fresh entry instead of fetching the same feeds again.
  auto guard = co_await calendar_lock().lock();
  auto& entry = cached();
  // The entry counts only for the exact list of feeds it was made from, so a change in the
  // settings takes effect at the next request, whatever the entry's age.
  if (entry && entry->feeds == state->calendars &&
      std::chrono::steady_clock::now() - entry->at < (entry->cut ? cut_cache_age() : cache_age()))
    co_return http::Reply::json(entry->reply);
  // Said once per feed and reason while the list stays: the same feeds are
  // read again every few minutes.
  auto& said = told();
  // A changed list starts the record afresh, because notices are stored by feed number and the
  // numbers may now mean other feeds.
  if (said.feeds != state->calendars) said = {state->calendars, {}};

  const auto now = date::floor<seconds>(std::chrono::system_clock::now());
  const auto end = now + kWindow;
  std::vector<std::string> errors;
  std::vector<std::vector<Meeting>> lists;
  bool cut = false;
  // Counted from 1, as the number appears in the messages; the list itself is indexed with n - 1.
  // A feed that fails adds an error and the others are still read.
  for (std::size_t n = 1; n <= state->calendars.size(); ++n) {
    outside::Request req{.url = state->calendars[n - 1], .timeout = fetch_limit()};
    auto r = co_await outside::fetch_detailed(std::move(req), feed_max_bytes());
    // The feed's address is a secret (private links carry a token): the
    // client's error text names it, so only the status is shown.
    if (!r) {
      const bool too_large = r.error().stage == outside::Failure::Stage::too_large;
      errors.push_back(too_large ? fmt::format("feed {}: too large", n) : fmt::format("feed {}: unreachable", n));
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      const auto phrase = outside::reason(r->status);
      errors.push_back(phrase.empty() ? fmt::format("feed {}: {}", n, r->status)
                                      : fmt::format("feed {}: {} {}", n, r->status, phrase));
      continue;
    }
    // The job owns the body by move and copies the two times, so it holds no reference into this
    // coroutine. Reading and expanding a large feed may take seconds, which is why it goes through
    // blocking().
    auto job = [body = std::move(r->body), now, end] {
      LeftOut left_out;
      auto list = meetings(body, now, end, &left_out);
      return std::pair{std::move(list), left_out};
    };
    auto [list, left_out] = co_await runtime::blocking(std::move(job));
    // Kept even when the feed was cut short: its complete events are shown next to the error.
    lists.push_back(std::move(list));
    if (!left_out.too_many && !left_out.out_of_time) continue;
    errors.push_back(fmt::format("feed {}: {}", n, kLeftOut));
    // Just a lack of time shortens the life of the reply. A rule over its bound of steps would
    // most likely fail again in the same way, so a quick retry gains nothing.
    cut = cut || left_out.out_of_time;
    // emplace() reports true for a new pair only, which limits the log to one line per feed and
    // reason; false marks the step bound and true the time limit.
    if (left_out.too_many && said.said.emplace(n, false).second)
      logs::line("calendar: feed {}: a recurring event needs more steps to expand than one may take; it is left out",
                 n);
    if (left_out.out_of_time && said.said.emplace(n, true).second)
      logs::line("calendar: feed {}: its recurring events took over {} ms to expand; those not done are left out", n,
                 expand_limit().count());
  }
  auto merged = merge(lists);
  // merge() has sorted by start, so the cut keeps the earliest meetings across all feeds.
  if (merged.size() > kShown) merged.resize(kShown);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : merged) list.push_back(to_json(m));
  nlohmann::ordered_json reply;
  reply["configured"] = !state->calendars.empty();
  reply["errors"] = errors;
  reply["meetings"] = std::move(list);
  // The age runs from the end of the work, not from the request. Replies with errors are stored as
  // well, so a feed that failed is not tried again until the entry expires or the list changes.
  entry = Cached{std::chrono::steady_clock::now(), state->calendars, reply, cut};
  co_return http::Reply::json(reply);
}

}  // namespace corvantis::calendar
