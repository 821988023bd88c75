#include "services/calendar.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures/random_rules.hpp"

using namespace corvantis;

namespace {

using calendar::Instant;
using namespace date::literals;

Instant at(const char* text) {
  std::istringstream in(text);
  Instant t;
  in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
  return t;
}

std::string iso(Instant t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

std::vector<std::string> starts(const std::vector<calendar::Meeting>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(iso(m.start));
  return out;
}

std::string feed(const std::string& head, const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + head + events + "END:VCALENDAR\r\n";
}

TEST(Calendar, ParsesContentLines) {
  auto p = calendar::parse_prop(R"(dtStart;tzid="Europe/Berlin";X:20250301T100000)");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "DTSTART");
  ASSERT_EQ(p->params.size(), 1u);
  EXPECT_EQ(p->params[0], (std::pair<std::string, std::string>{"TZID", "Europe/Berlin"}));
  EXPECT_EQ(p->value, "20250301T100000");

  auto quoted = calendar::parse_prop(R"(ATTENDEE;CN="Doe: Jane";PARTSTAT=DECLINED:mailto:j@x.org)");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->value, "mailto:j@x.org");
  EXPECT_EQ(quoted->params[0].second, "Doe: Jane");
  EXPECT_FALSE(calendar::parse_prop("no colon here"));
  // One pass per sequence, "\n" first, so an escaped backslash before "n" ends the line.
  // An escaped backslash before "n" is a backslash and an "n"; an unknown
  // escape stays as written.
  EXPECT_EQ(calendar::unescape(R"(a\, b\; c\Nd\\x\\n\q\)"), "a, b; c\nd\\x\\n\\q\\");
}

TEST(Calendar, ReadsTimesInTheirZones) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    const char* line;
    const date::time_zone* fallback;
    std::optional<const char*> want;
  } cases[] = {
      {"DTSTART;TZID=Europe/Berlin:20250301T100000", nullptr, "2025-03-01T09:00:00Z"},
      {"DTSTART:20250301T100000", berlin, "2025-03-01T09:00:00Z"},
      {"DTSTART:20250301T100000", nullptr, "2025-03-01T10:00:00Z"},
      {"DTSTART:20250301T100000Z", berlin, "2025-03-01T10:00:00Z"},
      // Outlook's Windows zone names.
      {"DTSTART;TZID=W. Europe Standard Time:20250301T100000", nullptr, "2025-03-01T09:00:00Z"},
      {"DTSTART;TZID=\"Pacific Standard Time\":20250301T100000", nullptr, "2025-03-01T18:00:00Z"},
      // A name still unknown takes the feed's zone, else UTC.
      {"DTSTART;TZID=Mars Standard Time:20250301T100000", berlin, "2025-03-01T09:00:00Z"},
      {"DTSTART;TZID=Mars Standard Time:20250301T100000", nullptr, "2025-03-01T10:00:00Z"},
      // Clocks turned forward: the time never happened; turned back: the earlier one.
      {"DTSTART;TZID=Europe/Berlin:20250330T023000", nullptr, std::nullopt},
      {"DTSTART;TZID=Europe/Berlin:20251026T023000", nullptr, "2025-10-26T00:30:00Z"},
      {"DTSTART;VALUE=DATE:20250301", nullptr, std::nullopt},
      {"DTSTART:20250301", nullptr, std::nullopt},
      {"DTSTART:2025-03-01 10:00", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = calendar::parse_dt(*calendar::parse_prop(c.line), c.fallback);
    if (!c.want) {
      EXPECT_FALSE(t) << c.line;
    } else {
      ASSERT_TRUE(t) << c.line;
      EXPECT_EQ(iso(*t), *c.want) << c.line;
    }
  }
}

TEST(Calendar, FindsMeetingLinks) {
  struct Case {
    std::vector<std::string_view> texts;
    std::optional<std::string> want;
  } cases[] = {
      {{"", "Room 4", "(Zoom: https://acme.zoom.us/j/123)."}, "https://acme.zoom.us/j/123"},
      {{"", "<https://meet.google.com/abc-defg-hij>", ""}, "https://meet.google.com/abc-defg-hij"},
      {{"https://teams.microsoft.com/l/meetup-join/x,", "", ""}, "https://teams.microsoft.com/l/meetup-join/x"},
      {{"", "", "http://zoom.us/j/1 and https://example.com/zoom"}, std::nullopt},
      {{"", "", "see https://whereby.com/standup\u00a0today"}, "https://whereby.com/standup"},
      {{"Join here (https://us02web.zoom.us/j/123?pwd=abc). Thanks", "", ""}, "https://us02web.zoom.us/j/123?pwd=abc"},
      {{"", "((https://meet.google.com/x)),", ""}, "https://meet.google.com/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar::find_link(c.texts), c.want);
}

// A weekly 10:00 meeting in Berlin stays at 10:00 local across the March
// clock change: 09:00 UTC before it, 08:00 UTC after.
TEST(Calendar, WeeklyMeetingFollowsTheClockChange) {
  const std::string events =
      "BEGIN:VEVENT\r\nUID:standup@x\r\nSUMMARY:Standup\r\n"
      "DTSTART;TZID=Europe/Berlin:20250106T100000\r\nDTEND;TZID=Europe/Berlin:20250106T101500\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEND:VEVENT\r\n";
  const auto now = at("2025-03-20T00:00:00Z"), end = at("2025-04-10T00:00:00Z");
  const std::vector<std::string> want = {"2025-03-24T09:00:00Z", "2025-03-31T08:00:00Z", "2025-04-07T08:00:00Z"};
  EXPECT_EQ(starts(calendar::meetings(feed("", events), now, end)), want);

  // The same from an Outlook export, with its Windows zone name and a
  // VTIMEZONE block that is not read.
  std::string outlook = events;
  outlook.replace(outlook.find("Europe/Berlin"), 13, "W. Europe Standard Time");
  outlook.replace(outlook.find("Europe/Berlin"), 13, "W. Europe Standard Time");
  const std::string vtimezone =
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  auto ms = calendar::meetings(feed(vtimezone, outlook), now, end);
  EXPECT_EQ(starts(ms), want);
  EXPECT_EQ(iso(ms[1].end), "2025-03-31T08:15:00Z");

  // Without a zone of its own, the feed's X-WR-TIMEZONE counts.
  std::string floating = events;
  floating.replace(floating.find(";TZID=Europe/Berlin"), 19, "");
  floating.replace(floating.find(";TZID=Europe/Berlin"), 19, "");
  EXPECT_EQ(starts(calendar::meetings(feed("X-WR-TIMEZONE:Europe/Berlin\r\n", floating), now, end)), want);
}

TEST(Calendar, OverridesExceptionsAndSkippedEvents) {
  const std::string events =
      // Weekly on Tuesday 15:00 UTC: 1 Apr moved to 16:00, 8 Apr cancelled,
      // 15 Apr excluded.
      "BEGIN:VEVENT\r\nUID:w1\r\nSUMMARY:Weekly\r\nDTSTART:20250311T150000Z\r\n"
      "RRULE:FREQ=WEEKLY\r\nEXDATE:20250415T150000Z\r\nRDATE:20250419T090000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w1\r\nSUMMARY:Weekly (moved)\r\nRECURRENCE-ID:20250401T150000Z\r\n"
      "DTSTART:20250401T160000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w1\r\nSTATUS:CANCELLED\r\nRECURRENCE-ID:20250408T150000Z\r\n"
      "DTSTART:20250408T150000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:Gone\r\nStatus:Cancelled\r\nDTSTART:20250402T100000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:Declined\r\nDTSTART:20250402T110000Z\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:MAILTO:Me@Example.com\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:e\r\nSUMMARY:Others declined\r\nDTSTART:20250402T120000Z\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:mailto:other@example.com\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:f\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20250403\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:g\r\nSUMMARY:Bare date\r\nDTSTART:20250403\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:h\r\nSUMMARY:Folded \r\n title\r\nDTSTART:20250404T080000Z\r\n"
      "DESCRIPTION:Join https://meet.google.com/\r\n abc-defg-hij\r\nEND:VEVENT\r\n";
  auto ms = calendar::meetings(feed("X-WR-CALNAME:me@example.com\r\n", events), at("2025-03-30T00:00:00Z"),
                               at("2025-04-20T00:00:00Z"));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : ms) got.emplace_back(iso(m.start), m.title);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"2025-04-01T16:00:00Z", "Weekly (moved)"},
      {"2025-04-02T12:00:00Z", "Others declined"},
      {"2025-04-04T08:00:00Z", "Folded title"},
      {"2025-04-19T09:00:00Z", "Weekly"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(ms[2].link, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(ms[0].calendar, "me@example.com");
  EXPECT_EQ(iso(ms[0].end), "2025-04-01T17:00:00Z");  // no DTEND: one hour
}

// Text as feeds write it: folded anywhere (inside a multi-byte character
// too, and with a tab), escaped, with invalid bytes, and with blocks nested
// in an event whose lines are not the event's.
TEST(Calendar, ReadsFoldedEscapedAndNestedText) {
  struct Case {
    const char* lines;  // one event's lines after DTSTART
    const char* title;
    const char* location;
  } cases[] = {
      {"SUMMARY:Plan\\, review\\; ship\r\nLOCATION:Room 4\\, floor 2\r\n", "Plan, review; ship", "Room 4, floor 2"},
      {"SUMMARY:R\xC3\xA9union d\xE2\x80\r\n \x99\xC3\xA9quipe\r\n", "R\xC3\xA9union d\xE2\x80\x99\xC3\xA9quipe", ""},
      {"SUMMARY:Stand\r\n\tup\r\nLOCATION:\r\n  Hall\r\n", "Standup", " Hall"},
      {"summary:lower case name\r\n", "lower case name", ""},
      {"BEGIN:VALARM\r\nSUMMARY:Alarm\r\nLOCATION:Nowhere\r\nEND:VALARM\r\nSUMMARY:Outer\r\n", "Outer", ""},
      {"SUMMARY:Line\\none\\Ntwo\r\n", "Line\none\ntwo", ""},
      {"SUMMARY:Bad \xFF byte\r\n", "Bad \xEF\xBF\xBD byte", ""},
  };
  for (const auto& c : cases) {
    const std::string events =
        std::string("BEGIN:VEVENT\r\nUID:u\r\nDTSTART:20250301T100000Z\r\n") + c.lines + "END:VEVENT\r\n";
    auto ms = calendar::meetings(feed("X-WR-CALNAME:Work\\, team\r\n", events), at("2025-03-01T00:00:00Z"),
                                 at("2025-03-02T00:00:00Z"));
    ASSERT_EQ(ms.size(), 1u) << c.lines;
    EXPECT_EQ(ms[0].title, c.title) << c.lines;
    EXPECT_EQ(ms[0].location, c.location) << c.lines;
    EXPECT_EQ(ms[0].calendar, "Work, team");
  }

  // "VEVENT" is matched as written; a block named otherwise is no event.
  const std::string other =
      "begin:VEVENT\r\nSUMMARY:Counted\r\nDTSTART:20250301T100000Z\r\nEND:VEVENT\r\n"
      "BEGIN:vevent\r\nSUMMARY:Not counted\r\nDTSTART:20250301T110000Z\r\nEND:vevent\r\n";
  auto ms = calendar::meetings(feed("", other), at("2025-03-01T00:00:00Z"), at("2025-03-02T00:00:00Z"));
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].title, "Counted");
}

TEST(Calendar, WindowEdges) {
  const auto now = at("2025-03-01T12:00:00Z"), end = at("2025-03-08T12:00:00Z");
  const std::string events =
      "BEGIN:VEVENT\r\nSUMMARY:Running\r\nDTSTART:20250301T110000Z\r\nDTEND:20250301T121000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:Over\r\nDTSTART:20250301T110000Z\r\nDTEND:20250301T115900Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:Too late\r\nDTSTART:20250308T120000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:Far\r\nDTSTART:99991231T230000Z\r\nDTEND:00010101T000000Z\r\nEND:VEVENT\r\n";
  auto ms = calendar::meetings(feed("", events), now, end);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].title, "Running");
}

// Old rules cost no more than new ones: a rule repeating every second since
// 1970 gives its first 100 occurrences from the window's start, a weekly
// meeting begun years ago still shows, and a rule with COUNT stops after a
// bounded number of steps.
TEST(Calendar, OldRulesAreExpandedNearTheWindow) {
  const auto now = at("2026-06-01T10:00:00Z"), end = now + std::chrono::days{7};
  auto secondly = calendar::expand("DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY", now, end, 100, nullptr);
  ASSERT_EQ(secondly.size(), 100u);
  EXPECT_EQ(secondly.front(), now);
  EXPECT_EQ(secondly.back(), now + std::chrono::seconds{99});

  auto weekly =
      calendar::expand("DTSTART;TZID=Europe/Berlin:20150601T100000\nRRULE:FREQ=WEEKLY", now, end, 100, nullptr);
  ASSERT_EQ(weekly.size(), 1u);
  EXPECT_EQ(iso(weekly[0]), "2026-06-08T08:00:00Z");  // 1 June's was at 08:00, before the window

  // Every other day and every third week keep their rhythm from DTSTART.
  const auto begun = at("2020-01-01T10:00:00Z");
  for (const auto& [rule, period] : {std::pair{"FREQ=DAILY;INTERVAL=2", std::chrono::hours{48}},
                                     std::pair{"FREQ=WEEKLY;INTERVAL=3", std::chrono::hours{21 * 24}}}) {
    auto got =
        calendar::expand(std::string("DTSTART:20200101T100000Z\nRRULE:") + rule, now - period, end, 100, nullptr);
    ASSERT_FALSE(got.empty()) << rule;
    for (auto t : got) EXPECT_EQ((t - begun) % period, std::chrono::seconds{0}) << rule << " " << iso(t);
  }

  // Monthly and yearly rules begin near the window too; a plain rule with
  // COUNT still ends where its count does.
  struct Near {
    const char* text;
    std::vector<std::string> want;
  } near[] = {
      {"DTSTART;TZID=Europe/Berlin:20160315T090000\nRRULE:FREQ=MONTHLY;BYMONTHDAY=3,15", {"2026-06-03T07:00:00Z"}},
      {"DTSTART:20110604T120000Z\nRRULE:FREQ=YEARLY;INTERVAL=5", {"2026-06-04T12:00:00Z"}},
      {"DTSTART:20120604T120000Z\nRRULE:FREQ=YEARLY;INTERVAL=5", {}},
      {"DTSTART:20260501T120000Z\nRRULE:FREQ=DAILY;COUNT=34",
       {"2026-06-01T12:00:00Z", "2026-06-02T12:00:00Z", "2026-06-03T12:00:00Z"}},
      {"DTSTART:20160501T120000Z\nRRULE:FREQ=DAILY;COUNT=34", {}},
  };
  for (const auto& c : near) {
    std::vector<std::string> got;
    for (auto t : calendar::expand(c.text, now, end, 100, nullptr)) got.push_back(iso(t));
    EXPECT_EQ(got, c.want) << c.text;
  }

  auto counted =
      calendar::expand("DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;COUNT=2000000000", now, end, 100, nullptr);
  ASSERT_EQ(counted.size(), 100u);
  EXPECT_EQ(counted.front(), now);
  // With BY parts too, a rule within a day counts its occurrences since 1970
  // (2,880 a day here) without walking them: 2,000,000,000 reach past the
  // window, 59,000,000 end in February 2026.
  auto by_parts = calendar::expand("DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;BYMINUTE=0,30;COUNT=2000000000", now,
                                   end, 100, nullptr);
  ASSERT_EQ(by_parts.size(), 100u);
  EXPECT_EQ(by_parts.front(), now);
  EXPECT_EQ(iso(by_parts.back()), "2026-06-01T10:30:39Z");
  EXPECT_TRUE(calendar::expand("DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;BYMINUTE=0,30;COUNT=59000000", now, end,
                               100, nullptr)
                  .empty());
  EXPECT_TRUE(calendar::expand("DTSTART:20260601T100000Z\nRRULE:FREQ=NEVER", now, end, 100, nullptr).empty());
}

// BYSETPOS picks from each period's whole set, after the other BY parts:
// weeks begin on WKST, a period's instances before DTSTART still count for
// the positions (but are not shown), and COUNT counts what was picked.
TEST(Calendar, SetPositionsPickFromEachPeriodsSet) {
  const auto sunday = at("2026-12-13T00:00:00Z");
  struct Case {
    const char* text;
    Instant from;
    std::vector<std::string> want;
  } cases[] = {
      {"DTSTART:20261207T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=1", sunday, {"2026-12-14T10:00:00Z"}},
      {"DTSTART:20261207T010000Z\nRRULE:FREQ=DAILY;BYSETPOS=-1;BYHOUR=1,2,3",
       sunday,
       {"2026-12-13T03:00:00Z", "2026-12-14T03:00:00Z", "2026-12-15T03:00:00Z", "2026-12-16T03:00:00Z",
        "2026-12-17T03:00:00Z", "2026-12-18T03:00:00Z", "2026-12-19T03:00:00Z"}},
      {"DTSTART:20261207T100000Z\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       at("2026-12-28T00:00:00Z"),
       {"2026-12-31T10:00:00Z"}},
      {"DTSTART:20261209T100000Z\nRRULE:FREQ=WEEKLY;WKST=SU;BYDAY=SU,WE;BYSETPOS=1", sunday, {"2026-12-13T10:00:00Z"}},
      {"DTSTART:20261209T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=SU,WE;BYSETPOS=1", sunday, {"2026-12-16T10:00:00Z"}},
      // Monday 7th is the week's first: it is before DTSTART, so nothing
      // shows that week.
      {"DTSTART:20261209T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=1",
       at("2026-12-08T00:00:00Z"),
       {"2026-12-14T10:00:00Z"}},
      {"DTSTART:20261207T010000Z\nRRULE:FREQ=DAILY;BYHOUR=1,2,3;BYSETPOS=1,-1;COUNT=3",
       at("2026-12-07T00:00:00Z"),
       {"2026-12-07T01:00:00Z", "2026-12-07T03:00:00Z", "2026-12-08T01:00:00Z"}},
      {"DTSTART:20200106T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=-1", sunday, {"2026-12-18T10:00:00Z"}},
      {"DTSTART;TZID=Europe/Berlin:20261207T090000\nRRULE:FREQ=HOURLY;BYMINUTE=0,20,40;BYSETPOS=2;COUNT=2",
       at("2026-12-07T00:00:00Z"),
       {"2026-12-07T08:20:00Z", "2026-12-07T09:20:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto t : calendar::expand(c.text, c.from, c.from + std::chrono::days{7}, 100, nullptr)) got.push_back(iso(t));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The kinds of rule feeds hold, each over its own window: BYSETPOS under
// every frequency, ordinal weekdays, the 31st and the last day of a month,
// COUNT begun years or decades before the window, UNTIL, EXDATE, zones,
// week numbers; and rules of every frequency whose filters no day, no time
// of the rule's grid, or no position of a period's set ever meets.
TEST(Calendar, RuleKinds) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    std::vector<std::string> want;
  } cases[] = {
      // BYSETPOS: a second's set is the second itself.
      {"DTSTART:20260105T100000Z\nRRULE:FREQ=SECONDLY;INTERVAL=20;BYSECOND=0,20;BYSETPOS=1;COUNT=3",
       "2026-01-05T00:00:00Z",
       "2026-01-06T00:00:00Z",
       {"2026-01-05T10:00:00Z", "2026-01-05T10:00:20Z", "2026-01-05T10:01:00Z"}},
      {"DTSTART:20260105T100000Z\nRRULE:FREQ=SECONDLY;BYSECOND=0,20;BYSETPOS=2",
       "2026-01-05T00:00:00Z",
       "2026-01-06T00:00:00Z",
       {}},
      {"DTSTART:20260105T100000Z\nRRULE:FREQ=MINUTELY;INTERVAL=30;BYSECOND=5,10,15;BYSETPOS=-1;COUNT=3",
       "2026-01-05T00:00:00Z",
       "2026-01-06T00:00:00Z",
       {"2026-01-05T10:00:15Z", "2026-01-05T10:30:15Z", "2026-01-05T11:00:15Z"}},
      // 22:15 is the first of its hour's set but before DTSTART.
      {"DTSTART:20260105T223000Z\nRRULE:FREQ=HOURLY;BYMINUTE=15,45;BYSETPOS=1;COUNT=3",
       "2026-01-05T00:00:00Z",
       "2026-01-07T00:00:00Z",
       {"2026-01-05T23:15:00Z", "2026-01-06T00:15:00Z", "2026-01-06T01:15:00Z"}},
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       "2026-12-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {"2026-12-31T09:00:00Z"}},
      // Ordinal weekdays in a month and in a year; none within a day.
      {"DTSTART:20250101T150000Z\nRRULE:FREQ=MONTHLY;BYDAY=2MO,-1FR",
       "2026-01-10T00:00:00Z",
       "2026-02-10T00:00:00Z",
       {"2026-01-12T15:00:00Z", "2026-01-30T15:00:00Z", "2026-02-09T15:00:00Z"}},
      {"DTSTART:20240101T080000Z\nRRULE:FREQ=YEARLY;BYDAY=20MO",
       "2026-05-01T00:00:00Z",
       "2026-06-01T00:00:00Z",
       {"2026-05-18T08:00:00Z"}},
      {"DTSTART:20260105T100000Z\nRRULE:FREQ=SECONDLY;BYDAY=1MO", "2026-01-05T00:00:00Z", "2026-01-06T00:00:00Z", {}},
      {"DTSTART:20260104T060000Z\nRRULE:FREQ=MINUTELY;INTERVAL=720;BYDAY=MO",
       "2026-01-04T00:00:00Z",
       "2026-01-14T00:00:00Z",
       {"2026-01-05T06:00:00Z", "2026-01-05T18:00:00Z", "2026-01-12T06:00:00Z", "2026-01-12T18:00:00Z"}},
      // The 31st, and the last day, of each month.
      {"DTSTART:20260131T120000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31",
       "2026-02-01T00:00:00Z",
       "2026-06-01T00:00:00Z",
       {"2026-03-31T12:00:00Z", "2026-05-31T12:00:00Z"}},
      {"DTSTART:20260131T120000Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1",
       "2026-02-01T00:00:00Z",
       "2026-06-01T00:00:00Z",
       {"2026-02-28T12:00:00Z", "2026-03-31T12:00:00Z", "2026-04-30T12:00:00Z", "2026-05-31T12:00:00Z"}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=HOURLY;INTERVAL=6;BYMONTHDAY=-1",
       "2024-02-28T00:00:00Z",
       "2024-03-02T00:00:00Z",
       {"2024-02-29T00:00:00Z", "2024-02-29T06:00:00Z", "2024-02-29T12:00:00Z", "2024-02-29T18:00:00Z"}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYHOUR=12;BYMINUTE=0",
       "2025-01-01T00:00:00Z",
       "2028-03-01T00:00:00Z",
       {"2028-02-29T12:00:00Z"}},
      // COUNT begun five years before: four a Monday since 6 January 2020,
      // the 1,098th on 7 April 2025 at 09:15.
      {"DTSTART:20200101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=15;BYHOUR=9;BYDAY=MO;COUNT=1098",
       "2025-03-31T00:00:00Z",
       "2025-04-14T00:00:00Z",
       {"2025-03-31T09:00:00Z", "2025-03-31T09:15:00Z", "2025-03-31T09:30:00Z", "2025-03-31T09:45:00Z",
        "2025-04-07T09:00:00Z", "2025-04-07T09:15:00Z"}},
      {"DTSTART:20200101T100000Z\nRRULE:FREQ=DAILY;BYDAY=MO;COUNT=275",
       "2025-03-31T12:00:00Z",
       "2025-04-14T00:00:00Z",
       {"2025-04-07T10:00:00Z"}},
      // UNTIL is the last possible instant.
      {"DTSTART:20260105T080000Z\nRRULE:FREQ=HOURLY;INTERVAL=3;BYHOUR=8,11,14;UNTIL=20260107T110000Z",
       "2026-01-06T00:00:00Z",
       "2026-01-14T00:00:00Z",
       {"2026-01-06T08:00:00Z", "2026-01-06T11:00:00Z", "2026-01-06T14:00:00Z", "2026-01-07T08:00:00Z",
        "2026-01-07T11:00:00Z"}},
      {"DTSTART:20260105T080000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO,TH;UNTIL=20260115T080000Z",
       "2026-01-06T00:00:00Z",
       "2026-01-20T00:00:00Z",
       {"2026-01-08T08:00:00Z", "2026-01-12T08:00:00Z", "2026-01-15T08:00:00Z"}},
      // EXDATE, at a time and on a whole day.
      {"DTSTART:20260105T090000Z\nRRULE:FREQ=MINUTELY;INTERVAL=30;BYHOUR=9\nEXDATE:20260105T093000Z",
       "2026-01-05T00:00:00Z",
       "2026-01-06T00:00:00Z",
       {"2026-01-05T09:00:00Z"}},
      {"DTSTART;TZID=Europe/Berlin:20260105T090000\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE;VALUE=DATE:20260106",
       "2026-01-05T00:00:00Z",
       "2026-01-10T00:00:00Z",
       {"2026-01-05T08:00:00Z", "2026-01-07T08:00:00Z"}},
      // Zones: the rule's grid is on the event's clock, across a change too.
      {"DTSTART;TZID=America/New_York:20260105T090000\nRRULE:FREQ=MINUTELY;INTERVAL=30;BYHOUR=9;BYDAY=MO;COUNT=3",
       "2026-01-05T00:00:00Z",
       "2026-01-19T00:00:00Z",
       {"2026-01-05T14:00:00Z", "2026-01-05T14:30:00Z", "2026-01-12T14:00:00Z"}},
      {"DTSTART;TZID=Europe/Berlin:20260301T090000\nRRULE:FREQ=HOURLY;INTERVAL=24;BYDAY=SU",
       "2026-03-20T00:00:00Z",
       "2026-04-01T00:00:00Z",
       {"2026-03-22T08:00:00Z", "2026-03-29T07:00:00Z"}},
      // No day, or no time on the grid, ever passes.
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30",
       "2024-01-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5",
       "2026-01-01T00:00:00Z",
       "2026-03-10T00:00:00Z",
       {}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=SECONDLY;BYYEARDAY=-366,-366;BYDAY=53WE",
       "2024-01-01T00:00:00Z",
       "2024-01-08T00:00:00Z",
       {}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=SECONDLY;INTERVAL=2;BYSECOND=1",
       "2024-01-01T00:00:00Z",
       "2024-01-08T00:00:00Z",
       {}},
      {"DTSTART:20260115T100000Z\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTH=2,4",
       "2026-01-01T00:00:00Z",
       "2027-01-01T00:00:00Z",
       {}},
      {"DTSTART:20260115T100000Z\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTH=2,3",
       "2026-02-01T00:00:00Z",
       "2026-06-01T00:00:00Z",
       {"2026-03-15T10:00:00Z"}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=MONTHLY;BYDAY=MO;BYMONTHDAY=30;BYMONTH=2",
       "2024-01-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {}},
      // Longer rules whose days or positions never meet.
      {"DTSTART:20180826T141350Z\nRRULE:FREQ=MONTHLY;BYMONTHDAY=12;BYMINUTE=7,0;BYSETPOS=4",
       "2026-06-01T00:00:00Z",
       "2026-07-01T00:00:00Z",
       {}},
      {"DTSTART:20200510T112400Z\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-21;BYDAY=1FR",
       "2026-06-01T00:00:00Z",
       "2026-07-01T00:00:00Z",
       {}},
      {"DTSTART:20240331T030453Z\nRRULE:FREQ=MONTHLY;BYMONTH=6;BYMINUTE=7,4",
       "2026-06-01T00:00:00Z",
       "2026-07-01T00:00:00Z",
       {}},
      {"DTSTART:20240101T000000Z\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
       "2024-01-01T00:00:00Z",
       "2024-03-10T00:00:00Z",
       {}},
      {"DTSTART:20221019T004526Z\nRRULE:FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=-19;BYDAY=FR;BYSETPOS=2;COUNT=5",
       "2026-06-01T00:00:00Z",
       "2026-07-01T00:00:00Z",
       {}},
      // Examples of RFC 5545: WKST moves a two-weekly rule's weeks; Friday
      // the 13th; BYYEARDAY every third year with COUNT; a week number.
      {"DTSTART:19970805T090000Z\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       "1997-08-01T00:00:00Z",
       "1997-09-10T00:00:00Z",
       {"1997-08-05T09:00:00Z", "1997-08-10T09:00:00Z", "1997-08-19T09:00:00Z", "1997-08-24T09:00:00Z"}},
      {"DTSTART:19970805T090000Z\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       "1997-08-01T00:00:00Z",
       "1997-09-10T00:00:00Z",
       {"1997-08-05T09:00:00Z", "1997-08-17T09:00:00Z", "1997-08-19T09:00:00Z", "1997-08-31T09:00:00Z"}},
      {"DTSTART:19970902T090000Z\nRRULE:FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
       "1998-01-01T00:00:00Z",
       "1999-01-01T00:00:00Z",
       {"1998-02-13T09:00:00Z", "1998-03-13T09:00:00Z", "1998-11-13T09:00:00Z"}},
      {"DTSTART:19970101T090000Z\nRRULE:FREQ=YEARLY;BYYEARDAY=1,100,200;INTERVAL=3;COUNT=10",
       "2000-01-01T00:00:00Z",
       "2007-01-01T00:00:00Z",
       {"2000-01-01T09:00:00Z", "2000-04-09T09:00:00Z", "2000-07-18T09:00:00Z", "2003-01-01T09:00:00Z",
        "2003-04-10T09:00:00Z", "2003-07-19T09:00:00Z", "2006-01-01T09:00:00Z"}},
      {"DTSTART:19970512T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
       "1998-01-01T00:00:00Z",
       "2000-01-01T00:00:00Z",
       {"1998-05-11T09:00:00Z", "1999-05-17T09:00:00Z"}},
      // Week 53 only in the years that have it (2026, from a Thursday).
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=53;BYDAY=TH",
       "2024-06-01T00:00:00Z",
       "2027-06-01T00:00:00Z",
       {"2026-12-31T09:00:00Z"}},
      // Week 1 may begin in December; without BYDAY, DTSTART's weekday.
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=1",
       "2024-06-01T00:00:00Z",
       "2026-06-01T00:00:00Z",
       {"2024-12-30T09:00:00Z", "2025-12-29T09:00:00Z"}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=-1;BYDAY=SU;WKST=SU",
       "2024-06-01T00:00:00Z",
       "2025-06-01T00:00:00Z",
       {"2024-12-22T09:00:00Z"}},
      // COUNT from decades back: the first Friday of January since 1990.
      {"DTSTART:19900105T100000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYDAY=1FR;COUNT=37",
       "2026-01-01T00:00:00Z",
       "2026-02-01T00:00:00Z",
       {"2026-01-02T10:00:00Z"}},
      {"DTSTART:19900105T100000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYDAY=1FR;COUNT=36",
       "2026-01-01T00:00:00Z",
       "2026-02-01T00:00:00Z",
       {}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYYEARDAY=366,-1",
       "2024-12-01T00:00:00Z",
       "2026-01-01T00:00:00Z",
       {"2024-12-31T09:00:00Z", "2025-12-31T09:00:00Z"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto t : calendar::expand(c.text, at(c.from), at(c.to), 100, nullptr)) got.push_back(iso(t));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// In a yearly rule BYMONTH, BYWEEKNO, BYYEARDAY and BYMONTHDAY are each a
// filter on the year's days, as RFC 5545 reads them together. Weeks are
// numbered from WKST, week 1 the first with four days of its year; a day's
// week is that of the year holding the week's fourth day, so the first days
// of January may be the last week of the year before, and the last days of
// December week 1 of the next. The recurrence library refuses several of
// these rules and misplaces weeks across a year's end; where it differs,
// it is named.
TEST(Calendar, YearlyPartsAreFiltersTogether) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    std::vector<const char*> days;  // each at 09:00 UTC
  } cases[] = {
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=51,52;BYDAY=WE",
       "2020-01-01",
       "2022-01-01",
       {"2020-12-16", "2020-12-23", "2021-12-22", "2021-12-29"}},
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=51;BYDAY=WE,TH,FR",
       "2020-01-01",
       "2021-01-01",
       {"2020-12-16", "2020-12-17", "2020-12-18"}},
      // Week 1 of 2025 and of 2026 begins in December (the library refuses
      // the rule).
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=1;BYDAY=MO,TU,WE,TH,FR,SA,SU",
       "2024-01-01",
       "2026-06-01",
       {"2024-12-30", "2024-12-31", "2025-12-29", "2025-12-30", "2025-12-31"}},
      // 1-3 January 2021 are week 53 of 2020, the last; 1-2 January 2022
      // week 52 of 2021, the last. (The library also gives 8-9 January 2022
      // for week 53, and leaves out 2021's days for week -1.)
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYWEEKNO=53;BYDAY=MO,TU,WE,TH,FR,SA,SU",
       "2020-06-01",
       "2022-06-01",
       {"2021-01-01", "2021-01-02", "2021-01-03"}},
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYWEEKNO=-1;BYDAY=MO,TU,WE,TH,FR,SA,SU",
       "2020-06-01",
       "2022-06-01",
       {"2021-01-01", "2021-01-02", "2021-01-03", "2022-01-01", "2022-01-02"}},
      // Weeks from Sunday: week 1 of 2025 begins on 29 December 2024, and
      // 2025 has a week 53 (28 December to 3 January); from Monday it has 52.
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=1;WKST=SU;BYDAY=MO,TU,WE,TH,FR,SA,SU",
       "2024-06-01",
       "2026-06-01",
       {"2024-12-29", "2024-12-30", "2024-12-31"}},
      {"DTSTART:20250101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYWEEKNO=53;BYDAY=SA;WKST=SU",
       "2025-06-01",
       "2026-06-01",
       {"2026-01-03"}},
      {"DTSTART:20250101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=1;BYWEEKNO=53;BYDAY=SA", "2025-06-01", "2026-06-01", {}},
      // Day 60 is 29 February in a leap year and 1 March in a common one;
      // -307 is 29 and 28 February. (The library refuses these three.)
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=2;BYYEARDAY=60,-307",
       "2024-01-01",
       "2026-01-01",
       {"2024-02-29", "2025-02-28"}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYMONTHDAY=-1;BYYEARDAY=60",
       "2024-01-01",
       "2029-01-01",
       {"2024-02-29", "2028-02-29"}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYYEARDAY=1,-1",
       "2024-01-01",
       "2028-01-01",
       {"2024-01-01", "2024-12-31", "2025-01-01", "2025-12-31", "2026-01-01"}},
      // 31 December is in the last week of 2026 (53), 2027 and 2028 (52,
      // leap year), in week 1 of the next year otherwise.
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=-1;BYYEARDAY=-1",
       "2024-01-01",
       "2030-01-01",
       {"2026-12-31", "2027-12-31", "2028-12-31"}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYMONTHDAY=1",
       "2024-01-01",
       "2030-01-01",
       {"2024-01-01", "2025-01-01", "2026-01-01", "2029-01-01"}},
      {"DTSTART:20240101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=1;BYMONTHDAY=31",
       "2024-01-01",
       "2030-01-01",
       {"2024-12-31", "2025-12-31", "2029-12-31"}},
      // BYSETPOS picks from the days the parts leave together; COUNT counts
      // them.
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=51,52;BYDAY=WE;BYSETPOS=-1",
       "2020-01-01",
       "2022-01-01",
       {"2020-12-23", "2021-12-29"}},
      {"DTSTART:20200101T090000Z\nRRULE:FREQ=YEARLY;BYMONTHDAY=1,2,3;BYYEARDAY=1,2,3,32,33;BYSETPOS=2,-1",
       "2020-01-01",
       "2021-01-01",
       {"2020-01-02", "2020-02-02"}},
      {"DTSTART:20201216T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=51,52;BYDAY=WE;COUNT=3",
       "2020-01-01",
       "2023-01-01",
       {"2020-12-16", "2020-12-23", "2021-12-22"}},
      {"DTSTART:20201216T090000Z\nRRULE:FREQ=YEARLY;BYMONTH=12;BYWEEKNO=51,52;BYDAY=WE;COUNT=3",
       "2021-01-01",
       "2023-01-01",
       {"2021-12-22"}},
      // RFC 5545 forbids an ordinal weekday beside week numbers.
      {"DTSTART:19970512T090000Z\nRRULE:FREQ=YEARLY;BYWEEKNO=2;BYDAY=1MO", "1998-01-01", "2000-01-01", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got, want;
    for (auto t : calendar::expand(c.text, at((c.from + std::string("T00:00:00Z")).c_str()),
                                   at((c.to + std::string("T00:00:00Z")).c_str()), 100, nullptr))
      got.push_back(iso(t));
    for (const auto* d : c.days) want.push_back(d + std::string("T09:00:00Z"));
    EXPECT_EQ(got, want) << c.text;
  }
}

// Expands `rules` random rules from `seed` (by `make`, or of the given kind)
// over `window` and compares each with the brute-force reference; how many
// had an occurrence there.
template <class Make, class Reference>
int matches_reference(unsigned seed, random_rules::Instant near, int rules, Make make, std::chrono::seconds window,
                      Reference reference) {
  std::mt19937 rng(seed);
  int matched = 0;
  for (int n = 0; n < rules; ++n) {
    const auto rule = make(rng, near);
    const auto from = near + std::chrono::hours{n % 30};
    const auto to = from + window;
    const auto want = reference(rule, from, to);
    const auto got = calendar::expand(rule.text, from, to, 100000, nullptr);
    EXPECT_EQ(got, want) << rule.text << " from " << iso(from);
    matched += !want.empty();
  }
  return matched;
}

auto drawn(random_rules::Frequencies kinds) {
  return [kinds](std::mt19937& rng, random_rules::Instant near) {
    return random_rules::make(rng, near, std::chrono::days{800}, 40000, kinds);
  };
}

// Random rules within a day (every filter, INTERVAL, COUNT, UNTIL, BYSETPOS)
// give what every step of their frequency from DTSTART gives.
TEST(Calendar, RulesWithinADayMatchEveryStep) {
  const int matched =
      matches_reference(20240101, at("2025-02-28T00:00:00Z"), 300, drawn(random_rules::Frequencies::within_day),
                        std::chrono::days{1}, random_rules::brute_force);
  EXPECT_GT(matched, 80);  // the rules lean towards days that match
}

// Random rules of a day or longer (every filter, BYSETPOS, ordinal weekdays,
// BYWEEKNO, COUNT from DTSTART, UNTIL) give over a week what every period
// from DTSTART's, tested day by day, gives.
TEST(Calendar, LongerRulesMatchEveryPeriod) {
  const int matched =
      matches_reference(20260612, at("2026-06-12T00:00:00Z"), 400, drawn(random_rules::Frequencies::day_or_longer),
                        std::chrono::days{7}, random_rules::brute_force_long);
  EXPECT_GT(matched, 80);  // the rules lean towards days that match
}

// Random yearly rules with two or three of BYMONTH, BYWEEKNO, BYYEARDAY and
// BYMONTHDAY (with BYDAY, BYSETPOS, WKST, COUNT, UNTIL at times) give what
// every day of every year from DTSTART's, each part a filter, gives: at the
// ends of years with 53 weeks and 52, leap and common, and in mid-year.
TEST(Calendar, YearlyRulesCombiningPartsMatchEveryPeriod) {
  auto make = [](std::mt19937& rng, random_rules::Instant near) {
    return random_rules::make_yearly_parts(rng, near, std::chrono::days{1500});
  };
  int matched = 0;
  unsigned seed = 53;
  for (const auto* near :
       {"2020-12-27T00:00:00Z", "2024-12-28T00:00:00Z", "2025-12-29T00:00:00Z", "2026-12-30T00:00:00Z",
        "2027-01-01T00:00:00Z", "2028-02-26T00:00:00Z", "2026-06-12T00:00:00Z"})
    matched += matches_reference(seed++, at(near), 60, make, std::chrono::days{7}, random_rules::brute_force_long);
  EXPECT_GT(matched, 100);  // the parts lean towards the window's days
}

// COUNT begun decades back counts what every period gave, though the
// periods of a month or a year of one shape are made once: week numbers at
// the years' ends, leap days, ordinals and positions in the month, every
// third year. With COUNT ending just before the window, and just in it.
TEST(Calendar, CountBegunLongAgoCountsEveryPeriod) {
  const auto near = at("2026-12-20T00:00:00Z"), to = near + std::chrono::days{15 * 365};
  for (const auto* rrule :
       {"FREQ=YEARLY;BYMONTH=1;BYWEEKNO=-1;BYDAY=MO,TU,WE,TH,FR,SA,SU",
        "FREQ=YEARLY;BYWEEKNO=53,1;BYDAY=TH,FR,SA,SU;WKST=SU", "FREQ=YEARLY;BYYEARDAY=60;BYMONTHDAY=29",
        "FREQ=YEARLY;BYMONTH=12;BYWEEKNO=1;BYDAY=MO,TU,WE;BYSETPOS=-1", "FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYDAY=-1SU",
        "FREQ=MONTHLY;BYDAY=-1FR,2MO;BYSETPOS=1", "FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=1,3,5,7,8,10,12"}) {
    random_rules::Rule open{"", at("1961-03-01T10:00:00Z"), rrule};
    const auto before = static_cast<int>(random_rules::brute_force_long(open, open.start, near).size());
    for (const int count : {before, before + 1, before + 3}) {
      random_rules::Rule rule{"", open.start, std::string(rrule) + ";COUNT=" + std::to_string(count)};
      rule.text = "DTSTART:19610301T100000Z\nRRULE:" + rule.rrule;
      const auto want = random_rules::brute_force_long(rule, near, to);
      EXPECT_EQ(want.size(), static_cast<std::size_t>(count - before)) << rule.rrule;  // the rules recur by then
      EXPECT_EQ(calendar::expand(rule.text, near, to, 100, nullptr), want) << rule.rrule;
    }
  }
}

// A rule that needs more steps than one may take gives none of its
// instances and says so; every other rule of the feed is expanded in full,
// before it or after it. Rules begun long ago still fit: a daily one with
// COUNT from year 1, a yearly one by week number from 1700, a yearly one
// that never matches from year 1.
TEST(Calendar, ARulePastItsBoundIsLeftOutAndSaid) {
  const auto now = at("2026-01-05T08:00:00Z"), end = now + std::chrono::days{7};
  auto event = [](const std::string& title, const std::string& start, const std::string& rule) {
    return "BEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + start + "\r\nRRULE:" + rule +
           "\r\nEND:VEVENT\r\n";
  };
  const auto costly =
      event("Costly", "00010101T000000Z", "FREQ=SECONDLY;INTERVAL=4999;COUNT=2000000000") +
      event("Costly too", "17000101T000000Z", "FREQ=SECONDLY;INTERVAL=4099;BYMINUTE=0,30;COUNT=2000000000");
  const auto old = event("Mondays", "00010101T100000Z", "FREQ=DAILY;BYDAY=MO;COUNT=2000000") +
                   event("Week 2", "17000110T110000Z", "FREQ=YEARLY;BYWEEKNO=2;BYDAY=MO;COUNT=400") +
                   event("Never", "00010101T000000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5");
  const auto daily = event("Daily", "20190101T090000Z", "FREQ=DAILY");
  std::vector<std::string> want;
  for (int d = 5; d <= 11; ++d) {
    want.push_back(fmt::format("2026-01-{:02}T09:00:00Z", d));
    if (d == 5) want.push_back("2026-01-05T10:00:00Z");
    if (d == 5) want.push_back("2026-01-05T11:00:00Z");
  }
  for (const auto& events : {costly + old + daily, daily + old + costly}) {
    calendar::LeftOut left_out;
    EXPECT_EQ(starts(calendar::meetings(feed("", events), now, end, &left_out)), want);
    EXPECT_TRUE(left_out.too_many);
    EXPECT_FALSE(left_out.out_of_time);
  }
  calendar::LeftOut left_out;
  EXPECT_EQ(starts(calendar::meetings(feed("", old + daily), now, end, &left_out)), want);
  EXPECT_FALSE(left_out.too_many);
}

// A rule the recurrence library walks gives none of its instances once it
// passes its step cap, not the ones found so far.
TEST(Calendar, ALibraryRulePastItsStepCapIsLeftOut) {
  const auto from = at("2000-01-01T00:00:00Z"), to = at("2010-01-01T00:00:00Z");
  const std::string text = "DTSTART:20000131T100000Z\nRRULE:FREQ=MONTHLY";  // the 31st: walked from DTSTART
  calendar::Budget budget{std::chrono::steady_clock::now() + std::chrono::hours{1}};
  EXPECT_EQ(calendar::expand(text, from, to, 1000, nullptr, &budget).size(), 70u);
  EXPECT_FALSE(budget.too_many);
  budget.library_steps = 69;
  EXPECT_TRUE(calendar::expand(text, from, to, 1000, nullptr, &budget).empty());
  EXPECT_TRUE(budget.too_many);
  EXPECT_FALSE(budget.spent);
}

// Past the feed's time, its recurring events are left out, its single
// events are still listed, and it says so.
TEST(Calendar, ExpansionStopsAtItsTime) {
  calendar::Budget spent{std::chrono::steady_clock::now() - std::chrono::seconds{1}};
  EXPECT_TRUE(calendar::expand("DTSTART:20260105T100000Z\nRRULE:FREQ=DAILY", at("2026-01-05T00:00:00Z"),
                               at("2026-01-08T00:00:00Z"), 100, nullptr, &spent)
                  .empty());
  EXPECT_TRUE(spent.spent);

  const std::string events =
      "BEGIN:VEVENT\r\nSUMMARY:Once\r\nDTSTART:20260105T120000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nSUMMARY:Daily\r\nDTSTART:20260105T100000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
  const auto now = at("2026-01-05T00:00:00Z"), end = at("2026-01-07T00:00:00Z");
  std::vector<std::string> all = {"2026-01-05T10:00:00Z", "2026-01-05T12:00:00Z", "2026-01-06T10:00:00Z"};
  calendar::LeftOut left_out;
  EXPECT_EQ(starts(calendar::meetings(feed("", events), now, end, &left_out)), all);
  EXPECT_FALSE(left_out.out_of_time);
  ::setenv("CORVANTIS_CALENDAR_EXPAND_MS", "0", 1);
  const auto ms = calendar::meetings(feed("", events), now, end, &left_out);
  ::unsetenv("CORVANTIS_CALENDAR_EXPAND_MS");
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].title, "Once");
  EXPECT_TRUE(left_out.out_of_time);
  EXPECT_FALSE(left_out.too_many);
}

TEST(Calendar, MergeKeepsTheFirstFeedsCopy) {
  const auto t = at("2025-03-01T10:00:00Z");
  calendar::Meeting a{"Sync", t, t + std::chrono::hours{1}, "Room A", std::nullopt, "Work"};
  calendar::Meeting b{"Sync", t, t + std::chrono::hours{1}, "Room B", std::nullopt, "Home"};
  calendar::Meeting c{"Earlier", t - std::chrono::hours{1}, t, "", std::nullopt, "Home"};
  auto merged = calendar::merge({{a}, {b, c}});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].title, "Earlier");
  EXPECT_EQ(merged[1].location, "Room A");
  auto j = calendar::to_json(merged[1]);
  EXPECT_EQ(j.dump(),
            R"({"title":"Sync","start":"2025-03-01T10:00:00Z","end":"2025-03-01T11:00:00Z","location":"Room A",)"
            R"("link":null,"calendar":"Work"})");
}

}  // namespace
