// Calendar feeds (ICS text): the meetings of a window and the recurrence
// expansion, with property lines, date-times and zone names.
#include "services/calendar.hpp"

#include "fuzz.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const calendar::Instant now{std::chrono::seconds(1765500000)};  // December 2025
  (void)calendar::meetings(text, now, now + std::chrono::days(2));
  (void)calendar::expand(text, now - std::chrono::days(1), now + std::chrono::days(30), 50, nullptr);
  const auto first = text.substr(0, text.find('\n'));
  if (auto p = calendar::parse_prop(first)) {
    (void)calendar::parse_dt(*p, nullptr);
    (void)calendar::rrule_line(*p, calendar::zone_named("Europe/Berlin"));
  }
  (void)calendar::unescape(text);
  (void)calendar::zone_named(first);
  return 0;
}
