#include "services/calendar.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>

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
  // With BY parts the end of a COUNT is not known in advance: the walk from
  // 1970 stops after its bounded number of steps, showing nothing.
  EXPECT_TRUE(calendar::expand("DTSTART:19700101T000000Z\nRRULE:FREQ=SECONDLY;BYMINUTE=0,30;COUNT=2000000000", now, end,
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
