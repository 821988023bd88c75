#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/settings.hpp"
#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/raw_server.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"
#include "support/stub_server.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::FakeBin;
using testing_support::ServerProcess;
using testing_support::StubServer;
using testing_support::TempDir;

// Formats an instant as an iCalendar UTC time. The floor to whole seconds matters because
// date::format prints fractional digits for finer clocks: 14:07:09.5 on 5 March 2024 has to come
// out as 20240305T140709Z, not with .5 before the Z.
std::string ics_time(std::chrono::system_clock::time_point t) {
  return date::format("%Y%m%dT%H%M%SZ", date::floor<std::chrono::seconds>(t));
}

// Returns the server on the heap so that a fixture can hold an empty pointer until its settings
// are written, and a test can run two servers one after the other on the same home.
std::unique_ptr<ServerProcess> start(const std::filesystem::path& home, std::map<std::string, std::string> env) {
  ServerProcess::Options o;
  o.home = home;
  o.env = std::move(env);
  return std::make_unique<ServerProcess>(o);
}

// Goes through settings::to_file, so the tests follow the server's own file format instead of
// repeating it. Calling it again on the same home replaces the settings, which RefusalsInOrder
// does while the server is running.
void write_state(const std::filesystem::path& home, const settings::State& s) {
  testing_support::write_text(home / ".corvantis/state.json", settings::to_file(s));
}

// The feeds are plain-HTTP stand-ins, which the settings route refuses, so
// the settings file is written directly.
TEST(CalendarRoute, FeedsErrorsAndTheCache) {
  // Read once, so the eight events sit exactly one to eight hours ahead of the same instant and
  // their order in the reply is fixed.
  const auto now = std::chrono::system_clock::now();
  const auto hour = std::chrono::hours{1};
  std::string events;
  // The first title is folded inside its "é", as feeds that fold at 75
  // bytes do: decoding comes after unfolding, so it stays whole.
  for (int i = 1; i <= 8; ++i)
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
              "\r\nSUMMARY:" + (i == 1 ? std::string("R\xC3\r\n \xA9union ") : std::string("Meeting ")) +
              std::to_string(i) + "\r\nDTSTART:" + ics_time(now + i * hour) + "\r\nLOCATION:https://zoom.us/j/" +
              std::to_string(i) + "\r\nEND:VEVENT\r\n";
  // X-WR-CALNAME is where the "Work" expected in each meeting's calendar field comes from.
  const std::string body =
      "BEGIN:VCALENDAR\r\nX-WR-CALNAME:Work\r\nX-WR-TIMEZONE:Europe/Berlin\r\n" + events + "END:VCALENDAR\r\n";
  // Any target other than /missing gets the good calendar. Handler and body are tied by reference,
  // so body has to stay alive as long as the stub.
  StubServer feeds{[&](const StubServer::Request& r) {
    if (r.target.starts_with("/missing")) return StubServer::Response{404, "no", "text/plain"};
    return StubServer::Response{200, body, "text/calendar; charset=utf-8"};
  }};
  testing_support::SilentListener closed;  // never answers: the fetch limit ends it

  TempDir home;
  auto s = settings::default_state();
  // Four of the five feeds fail, each in its own way: an HTTP error, a refused port, a scheme that
  // is not fetched and a server that stays silent. Position in this list gives the number in the
  // error text, so the good feed is number 2 and the errors name 1, 3, 4 and 5. The word "secret"
  // is planted in two query strings and one path, so a single search of the reply covers both
  // places.
  s.calendars = {feeds.base() + "/missing?token=secret-one", feeds.base() + "/work.ics",
                 "webcal://127.0.0.1:1/x.ics?token=secret-two", "file:///etc/hostname",
                 "http://127.0.0.1:" + std::to_string(closed.port()) + "/private/secret-three/basic.ics"};
  write_state(home.path(), s);
  // The limit is cut to 300 ms so that the silent feed costs the test a fraction of a second.
  auto server = start(home.path(), {{"CORVANTIS_CALENDAR_FETCH_MS", "300"}});

  auto r = testing_support::get(server->base() + "/api/calendar");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Error texts may name a feed by number and reason but not by address, since private feed
  // addresses carry their token in the query or the path.
  EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["errors"],
            json({"feed 1: 404 Not Found", "feed 3: unreachable", "feed 4: unreachable", "feed 5: unreachable"}));
  // The feed offers eight upcoming meetings and the reply lists the nearest five, so the last one
  // is "Meeting 5".
  ASSERT_EQ(j["meetings"].size(), 5u);
  EXPECT_EQ(j["meetings"][0]["title"], "R\xC3\xA9union 1");
  EXPECT_EQ(j["meetings"][4]["title"], "Meeting 5");
  EXPECT_EQ(j["meetings"][0]["link"], "https://zoom.us/j/1");
  EXPECT_EQ(j["meetings"][0]["calendar"], "Work");
  EXPECT_TRUE(j["meetings"][0]["start"].get<std::string>().ends_with("Z"));

  // Within the five minutes the reply is reused without fetching again.
  const auto asked = feeds.requests().size();
  // The body has to match byte for byte, and the stub's request count has to stay put. Either
  // check alone could pass with a refetch that happened to give the same answer.
  EXPECT_EQ(testing_support::get(server->base() + "/api/calendar").body, r.body);
  EXPECT_EQ(feeds.requests().size(), asked);
}

// Rules within a day whose day filters no day meets (30 February, an
// ordinal weekday under SECONDLY) beside the feed's other events: the
// reply comes with those events.
TEST(CalendarRoute, NeverMatchingRulesLeaveTheOtherEvents) {
  const auto now = std::chrono::system_clock::now();
  std::string events;
  // These rules share a start in 2024, so a search that steps second by second or minute by minute
  // has a long way to go without ever finding a match.
  for (const auto* rule : {"FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30",
                           "FREQ=SECONDLY;BYYEARDAY=-366,-366;BYDAY=53WE"})
    events += std::string("BEGIN:VEVENT\r\nUID:never\r\nSUMMARY:Never\r\nDTSTART:20240101T000000Z\r\nRRULE:") + rule +
              "\r\nEND:VEVENT\r\n";
  for (int i = 1; i <= 2; ++i)
    events += "BEGIN:VEVENT\r\nUID:o" + std::to_string(i) + "\r\nSUMMARY:Other " + std::to_string(i) +
              "\r\nDTSTART:" + ics_time(now + i * std::chrono::hours{1}) + "\r\nEND:VEVENT\r\n";
  StubServer feeds{[&](const StubServer::Request&) {
    return StubServer::Response{200, "BEGIN:VCALENDAR\r\n" + events + "END:VCALENDAR\r\n", "text/calendar"};
  }};
  TempDir home;
  auto s = settings::default_state();
  s.calendars = {feeds.base() + "/work.ics"};
  write_state(home.path(), s);
  auto server = start(home.path(), {});
  auto r = testing_support::get(server->base() + "/api/calendar");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = json::parse(r.body);
  // A rule that matches nothing is not a feed left short: no error is reported here, in contrast
  // to the step and time limits tested in AFeedLeftShortSaysSoOnce.
  EXPECT_EQ(j["errors"], json::array());
  ASSERT_EQ(j["meetings"].size(), 2u) << r.body;
  EXPECT_EQ(j["meetings"][0]["title"], "Other 1");
  EXPECT_EQ(j["meetings"][1]["title"], "Other 2");
}

// One small feed with a meeting an hour from now.
std::string one_meeting(const std::string& title) {
  // The clock is read on each call, and the stubs call this from inside their handlers, so every
  // fetch gets a meeting a full hour ahead however long the test has been running. The title
  // doubles as the UID.
  const auto at = std::chrono::system_clock::now() + std::chrono::hours{1};
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + ics_time(at) +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A feed whose recurring events were not all expanded says so in errors,
// once, with its number, and its other meetings are listed: rules past
// their bound of steps (before the daily meeting in the file) keep the
// reply for the usual five minutes; a feed cut by its time keeps it only
// briefly, since the next may be whole. Each is logged once per feed and
// reason while the feed list stays.
TEST(CalendarRoute, AFeedLeftShortSaysSoOnce) {
  const auto now = std::chrono::system_clock::now();
  auto event = [](const std::string& title, const std::string& start, const std::string& rule) {
    return "BEGIN:VEVENT\r\nUID:" + title + "\r\nSUMMARY:" + title + "\r\nDTSTART:" + start + "\r\nRRULE:" + rule +
           "\r\nEND:VEVENT\r\n";
  };
  // COUNT ties a rule to its start, as occurrences have to be counted from there. From year 1 in
  // steps of 4999 seconds, reaching the present takes over twelve million steps, and two billion
  // occurrences mean the rule has not run out by then. Two such events in one feed show that the
  // error is given per feed, not per event. Daily comes last to prove that events after the costly
  // ones are still expanded.
  const auto costly =
      event("Costly", "00010101T000000Z", "FREQ=SECONDLY;INTERVAL=4999;COUNT=2000000000") +
      event("Costly too", "17000101T000000Z", "FREQ=SECONDLY;INTERVAL=4099;BYMINUTE=0,30;COUNT=2000000000") +
      event("Daily", ics_time(now - std::chrono::hours{24 * 400 + 1}), "FREQ=DAILY");
  StubServer feeds{[&](const StubServer::Request& r) {
    return StubServer::Response{
        200, r.target == "/costly.ics" ? "BEGIN:VCALENDAR\r\n" + costly + "END:VCALENDAR\r\n" : one_meeting("Standup"),
        "text/calendar"};
  }};
  const std::string left_out = "feed 2: some recurring events were left out: too many to expand";
  // Counts how often a text occurs in everything the server has printed on either stream, so the
  // log checks do not depend on which one it logs to.
  auto said = [](ServerProcess& server, const std::string& text) {
    const auto all = server.out() + server.err();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  TempDir home;
  auto s = settings::default_state();
  s.calendars = {feeds.base() + "/work.ics", feeds.base() + "/costly.ics"};
  write_state(home.path(), s);
  {
    // Runs with the default limits, so the bound on steps is what stops the two costly rules.
    auto server = start(home.path(), {});
    auto r = testing_support::get(server->base() + "/api/calendar");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["errors"], json({left_out}));
    std::vector<std::string> titles;
    for (const auto& m : j["meetings"]) titles.push_back(m["title"]);
    // Daily began 400 days and one hour ago, so it last fell one hour before now and falls next in
    // 23, 47, 71 and 95 hours. Standup, one hour ahead, comes first, and the four daily
    // occurrences fill the list of five.
    EXPECT_EQ(titles, (std::vector<std::string>{"Standup", "Daily", "Daily", "Daily", "Daily"})) << r.body;
    const auto asked = feeds.requests().size();
    EXPECT_EQ(testing_support::get(server->base() + "/api/calendar").body, r.body);
    EXPECT_EQ(feeds.requests().size(), asked);
    EXPECT_EQ(said(*server, "calendar: feed 2: a recurring event needs more steps"), 1u);
  }
  {
    // An expansion time of 0 ms cuts the costly feed at once, before Daily is reached, so Standup
    // is the only meeting left. The second variable sets the lifetime of a cut reply to zero,
    // which makes each request in the loop fetch both feeds anew.
    auto server = start(home.path(), {{"CORVANTIS_CALENDAR_EXPAND_MS", "0"}, {"CORVANTIS_CALENDAR_CUT_CACHE_MS", "0"}});
    for (int i = 0; i < 2; ++i) {
      const auto asked = feeds.requests().size();
      auto j = json::parse(testing_support::get(server->base() + "/api/calendar").body);
      EXPECT_EQ(j["errors"], json({left_out}));
      ASSERT_EQ(j["meetings"].size(), 1u);
      EXPECT_EQ(j["meetings"][0]["title"], "Standup");
      EXPECT_EQ(feeds.requests().size(), asked + 2);  // fetched again: the cut reply is not kept
    }
    // Two requests met the same cut, yet the log holds it once.
    EXPECT_EQ(said(*server, "calendar: feed 2: its recurring events took over 0 ms"), 1u);
  }
}

// A feed past the bound is dropped as it streams in, declared length or
// not, and the others still answer.
TEST(CalendarRoute, AFeedPastTheBoundIsTooLarge) {
  // The filler is 3034 bytes against the bound of 2000 set below, while the one-meeting feed stays
  // well under it.
  const std::string filler = "BEGIN:VCALENDAR\r\n" + std::string(3000, 'X') + "\r\nEND:VCALENDAR\r\n";
  StubServer feeds{[&](const StubServer::Request& r) {
    return StubServer::Response{200, r.target == "/big.ics" ? filler : one_meeting("Standup"), "text/calendar"};
  }};
  // Sends no Content-Length and ends the body by closing the connection, so the size can only be
  // noticed by counting bytes as they arrive.
  testing_support::RawServer streamed(
      [&](const std::string&) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + filler; });
  TempDir home;
  auto s = settings::default_state();
  s.calendars = {feeds.base() + "/big.ics", streamed.base() + "/stream.ics", feeds.base() + "/work.ics"};
  write_state(home.path(), s);
  auto server = start(home.path(), {{"CORVANTIS_CALENDAR_MAX_BYTES", "2000"}});
  auto r = testing_support::get(server->base() + "/api/calendar");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["errors"], json({"feed 1: too large", "feed 2: too large"}));
  ASSERT_EQ(j["meetings"].size(), 1u);
  EXPECT_EQ(j["meetings"][0]["title"], "Standup");
}

// A proxy in the server's environment that does not exempt loopback leaves
// a feed on this machine reachable.
TEST(CalendarRoute, ALoopbackFeedIsReachedPastAProxy) {
  StubServer feeds{[&](const StubServer::Request&) {
    return StubServer::Response{200, one_meeting("Review"), "text/calendar"};
  }};
  TempDir home;
  auto s = settings::default_state();
  s.calendars = {feeds.base() + "/work.ics"};
  write_state(home.path(), s);
  // The proxy address is not the stub's, so a fetch sent through it would end in an error instead
  // of the "Review" meeting.
  auto server = start(home.path(), {{"http_proxy", "http://127.0.0.1:9"}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  auto j = json::parse(testing_support::get(server->base() + "/api/calendar").body);
  EXPECT_EQ(j["errors"], json::array());
  ASSERT_EQ(j["meetings"].size(), 1u);
  EXPECT_EQ(j["meetings"][0]["title"], "Review");
}

// With no feeds the route still answers with the full shape, and configured tells this case apart
// from feeds without meetings. Comparing parsed JSON leaves key order out of it.
TEST(CalendarRoute, NoFeeds) {
  TempDir home;
  write_state(home.path(), settings::default_state());
  auto server = start(home.path(), {});
  auto j = json::parse(testing_support::get(server->base() + "/api/calendar").body);
  EXPECT_EQ(j, json::parse(R"({"configured":false,"errors":[],"meetings":[]})"));
}

// Runs the docker route with a fake docker command. Each ask starts a new server, so nothing
// carries over between the cases of one test.
class DockerRoute : public ::testing::Test {
 protected:
  json ask(std::map<std::string, std::string> env = {}) {
    auto e = fakes.env();
    e["CORVANTIS_DOCKER_MS"] = "5000";  // the fake is a script: room for a loaded machine
    // The caller's entries are applied last and win, which is how Failures swaps in a PATH of its
    // own.
    for (auto& [k, v] : env) e[k] = v;
    auto server = start(home.path(), e);
    auto r = testing_support::get(server->base() + "/api/docker");
    // Holds for failures too: a docker that cannot be used is reported in the body, with available
    // set to false, not through the HTTP status.
    EXPECT_EQ(r.status, 200u);
    return json::parse(r.body);
  }
  TempDir home;
  FakeBin fakes{{"docker"}};
};

TEST_F(DockerRoute, ListsContainersSkippingOtherLines) {
  // The warning is not JSON and has to be passed over without losing the rest. The first container
  // line ends in CRLF and the second has no Ports, which has to become null instead of dropping
  // the key or the container.
  fakes.set_output("docker",
                   "WARNING: the config file could not be read\n"
                   R"({"ID":"abc","Names":"web","Image":"nginx","Status":"Up 2 hours","Ports":"80/tcp"})"
                   "\r\n"
                   R"({"ID":"def","Names":"db","Image":"postgres","Status":"Up 1 hour"})"
                   "\n");
  auto j = ask();
  // The exact text can be compared because nlohmann::json keeps object keys sorted, so dump gives
  // them in alphabetical order.
  EXPECT_EQ(j.dump(), R"({"available":true,"containers":[)"
                      R"({"id":"abc","image":"nginx","name":"web","ports":"80/tcp","status":"Up 2 hours"},)"
                      R"({"id":"def","image":"postgres","name":"db","ports":null,"status":"Up 1 hour"}]})");
  ASSERT_EQ(fakes.calls("docker").size(), 1u);
  EXPECT_EQ(fakes.calls("docker")[0].argv, (std::vector<std::string>{"ps", "--format", "{{json .}}"}));
}

// An empty want stands for success. No output with exit status 0 is an empty list, not an error.
// On failure the known daemon message becomes a short fixed text, other output is passed on
// trimmed, even from standard output, and silence gives "docker failed".
TEST_F(DockerRoute, Failures) {
  struct Case {
    std::string out, err;
    int status;
    std::string want;
  } cases[] = {
      {"", "", 0, ""},
      {"", "\n  Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n", 1,
       "Docker Desktop isn't running"},
      {"", "", 1, "docker failed"},
      {"  permission denied  \n", "", 1, "permission denied"},
  };
  for (const auto& c : cases) {
    fakes.set_output("docker", c.out, c.status, c.err);
    auto j = ask();
    if (c.want.empty()) {
      EXPECT_EQ(j.dump(), R"({"available":true,"containers":[]})");
    } else {
      EXPECT_EQ(j.dump(), json({{"available", false}, {"error", c.want}}).dump()) << c.want;
    }
  }
  // The script sleeps far beyond the 5000 ms limit set in ask, so this step takes about five
  // seconds.
  fakes.set_script("docker", "sleep 30");
  EXPECT_EQ(ask()["error"], "docker didn't answer");

  TempDir empty;  // no docker anywhere on PATH
  auto j = ask({{"PATH", empty.path().string()}});
  EXPECT_EQ(j["available"], false);
  // The wording is left open here; it is enough that the user gets some explanation.
  EXPECT_FALSE(j["error"].get<std::string>().empty());
}

// Runs the image route against a stub Gemini whose next answer a test sets beforehand. Member
// order matters: the stub's handler reads answer through this, so answer is declared first, and
// server comes last so that it is destroyed before the stub and the folders it uses.
class ImageRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::default_state();
    s.workspaces.front().gemini_key = "gem-key-1";
    // A second temporary folder, apart from the home, serves as the workspace, so both kinds of
    // permitted output folder can be tested.
    s.workspaces.front().folder = outside_ws.path().string();
    write_state(home.path(), s);
    server = start(home.path(), {{"CORVANTIS_URL_GEMINI", gemini.base()}});
  }
  outside::Response post(const json& body) {
    return testing_support::send_json("POST", server->base() + "/api/image", body);
  }
  // The eight-byte PNG signature followed by filler. The tests need content recognised as PNG, not
  // a picture that decodes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  TempDir home, outside_ws;
  StubServer::Response answer{200, ""};
  // Returns whatever answer holds when the request arrives, so a test can change it between posts
  // without restarting anything.
  StubServer gemini{[this](const StubServer::Request&) { return answer; }};
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ImageRoute, GeneratesAndSavesTheImage) {
  // Text stands before and after the image to show that the parts are searched for the picture and
  // all text is collected, joined by a newline, into the note.
  answer.body = json({{"candidates",
                       {{{"content",
                          {{"parts",
                            {{{"text", "Here it is"}},
                             {{"inlineData", {{"mimeType", "image/png"}, {"data", base64::encode(png)}}}},
                             {{"text", "Enjoy"}}}}}}}}}})
                    .dump();
  // The upper-case extension shows that a reference's type does not depend on letter case: it is
  // sent as image/jpeg.
  const auto ref = home.path() / "style.JPG";
  const std::string jpeg = "\xFF\xD8\xFF\xE0jpegbytes";
  testing_support::write_text(ref, jpeg);
  const auto out = home.path() / "art/logo.jpg";
  auto r = post({{"prompt", "a fox"}, {"out", out.string()}, {"refs", {ref.string()}}, {"aspect", "16:9"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = json::parse(r.body);
  // The caller asked for logo.jpg but Gemini sent a PNG, so the extension follows the data. The
  // test never creates the art folder; the route has to.
  EXPECT_EQ(j["path"], (home.path() / "art/logo.png").string());
  EXPECT_EQ(j["mime"], "image/png");
  EXPECT_EQ(j["bytes"], png.size());
  EXPECT_EQ(j["note"], "Here it is\nEnjoy");
  EXPECT_EQ(testing_support::get(server->base() + "/api/image?path=" + j["path"].get<std::string>()).body, png);

  auto sent = gemini.requests().at(0);
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-2.5-flash-image:generateContent");
  EXPECT_EQ(sent.headers.at("x-goog-api-key"), "gem-key-1");
  auto body = json::parse(sent.body);
  EXPECT_EQ(body["contents"][0]["parts"][1]["inline_data"]["mime_type"], "image/jpeg");
  EXPECT_EQ(body["contents"][0]["parts"][1]["inline_data"]["data"], base64::encode(jpeg));
  EXPECT_EQ(body["generationConfig"]["imageConfig"]["aspectRatio"], "16:9");
}

TEST_F(ImageRoute, RefusalsInOrder) {
  const auto h = home.path().string();
  testing_support::write_text(home.path() / "notes.txt", "x");
  ::mkfifo((home.path() / "pipe.png").c_str(), 0600);
  // A link with an image name that leads to an endless device: reading it to the end would never
  // finish, so the file type has to be checked first. The same goes for the pipe, where merely
  // opening it can block.
  std::filesystem::create_symlink("/dev/zero", home.path() / "zero.png");
  {
    std::ofstream big(home.path() / "big.png", std::ios::binary);
    // Seeking past 21 MiB and writing one byte gives a file over the 20 MB limit without writing
    // its content. The enclosing block closes the stream so the size is on disk before the
    // request.
    big.seekp(21 * 1024 * 1024);
    big.put('x');
  }
  // The path with .. leads back into the home folder and is still refused, so the rule is on the
  // text of the path, not where it ends up. The workspace path with "x" appended guards against a
  // bare prefix comparison: /tmp/ws must not admit /tmp/wsx/a.png. A leading ~ is not expanded and
  // so does not count as absolute.
  struct Case {
    json body;
    unsigned status;
    std::string text;
  } cases[] = {
      {{{"out", h + "/a.png"}}, 400, "need a prompt and an absolute out path"},
      {{{"prompt", "x"}, {"out", "~/a.png"}}, 400, "need a prompt and an absolute out path"},
      {{{"prompt", "x"}, {"out", h + "/../" + home.path().filename().string() + "/a.png"}},
       400,
       "out can't contain .."},
      {{{"prompt", "x"}, {"out", "/tmp/elsewhere-corvantis/a.png"}},
       400,
       "out must be inside your home folder or a workspace folder"},
      {{{"prompt", "x"}, {"out", outside_ws.path().string() + "x/a.png"}},
       400,
       "out must be inside your home folder or a workspace folder"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/notes.txt"}}},
       400,
       "not an image: " + h + "/notes.txt"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/none.png"}}},
       400,
       h + "/none.png: No such file or directory"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/pipe.png"}}}, 400, h + "/pipe.png: not a regular file"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/zero.png"}}}, 400, h + "/zero.png: not a regular file"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/big.png"}}}, 400, h + "/big.png: larger than 20 MB"},
      {{{"prompt", "x"}, {"out", h + "/a.png"}, {"model", "a/b"}}, 400, "bad model name"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.text) << c.body.dump();
  }
  // All refusals above have to happen before anything is sent, so bad input costs no call to
  // Gemini.
  EXPECT_TRUE(gemini.requests().empty());

  // Gemini's own refusals and answers without an image.
  struct Answer {
    unsigned status;
    std::string body;
    unsigned want_status;
    std::string want;
  } answers[] = {
      {429, R"({"error":{"code":429,"message":"Resource exhausted"}})", 429, "Resource exhausted"},
      {403, R"({"error":{"code":403}})", 403, "Gemini request failed"},
      {200, R"({"candidates":[{"content":{"parts":[{"text":"I can't draw that"}]}}]})", 400,
       "no image came back: I can't draw that"},
      {200, R"({"candidates":[]})", 400, "no image came back"},
  };
  // Error statuses from Gemini are passed on with its message, or with a general text when it
  // gives none. A 200 without an image becomes a 400, with the model's own words added when there
  // are any.
  for (const auto& a : answers) {
    answer = {a.status, a.body};
    auto r = post({{"prompt", "x"}, {"out", h + "/a.png"}});
    EXPECT_EQ(r.status, a.want_status);
    EXPECT_EQ(r.body, a.want);
  }

  // The settings are read on every request: without a usable key, nothing
  // is sent.
  auto s = settings::default_state();
  // A key made only of spaces counts as no key.
  s.workspaces.front().gemini_key = "  ";
  write_state(home.path(), s);
  const auto asked = gemini.requests().size();
  // The reference to notes.txt was refused as "not an image" earlier. Getting the message about
  // the key instead shows that the key is checked before the references are read.
  auto r = post({{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {h + "/notes.txt"}}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "no Nano Banana key: add one in corvantis's Settings → Integrations");
  EXPECT_EQ(gemini.requests().size(), asked);
}

TEST_F(ImageRoute, ServesRegularImageFilesOnly) {
  // The length is given because the header contains NUL bytes; without it the string would stop
  // after five bytes.
  const std::string webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  testing_support::write_text(home.path() / "pic.WebP", webp);
  // A real image under another image extension keeps its extension's type.
  testing_support::write_text(home.path() / "really-png.jpg", png);
  std::filesystem::create_symlink("/dev/zero", home.path() / "zero.png");
  testing_support::write_text(home.path() / "secret.txt", "token=abc\n");
  std::filesystem::create_symlink(home.path() / "secret.txt", home.path() / "link.png");
  // Begins like a GIF but lacks the full signature, so a check of only the first four bytes would
  // wrongly accept it.
  testing_support::write_text(home.path() / "fake.gif", "GIF8 but not quite");
  auto get = [&](const std::string& q) { return testing_support::get(server->base() + "/api/image" + q); };
  auto ok = get("?path=" + (home.path() / "pic.WebP").string());
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.header("content-type"), "image/webp");
  EXPECT_EQ(ok.body, webp);
  auto jpg = get("?path=" + (home.path() / "really-png.jpg").string());
  EXPECT_EQ(jpg.status, 200u);
  EXPECT_EQ(jpg.header("content-type"), "image/jpeg");
  EXPECT_EQ(jpg.body, png);
  // The operating system stops reading a path at a NUL byte: everything
  // before it must not be served as the image it claims to be.
  const auto secret = (home.path() / "secret.txt").string();
  // These cover a missing path, a relative one, a wrong extension, NUL bytes and image names over
  // content that is not an image. All give the same reply, which therefore does not reveal which
  // check failed.
  for (const std::string& q :
       {std::string(""), std::string("?path=pic.png"), std::string("?path=/etc/hostname.txt"),
        "?path=" + secret + "%00.png", std::string("?path=/etc/passwd%00.png"),
        "?path=" + (home.path() / "link.png").string(), "?path=" + (home.path() / "fake.gif").string()}) {
    auto r = get(q);
    EXPECT_EQ(r.status, 400u) << q;
    EXPECT_EQ(r.body, "not an image path") << q;
  }
  // The same over HTTP/2 (prior knowledge and upgrade).
  for (const char* mode : {"--http2-prior-knowledge", "--http2"}) {
    // The -w format appends the status and protocol version after the body. The 2 in the expected
    // output proves that the exchange really ran over HTTP/2, including for --http2, which starts
    // as HTTP/1.1 and upgrades.
    auto res = testing_support::run({"curl", "-s", mode, "-w", "\n%{http_code} %{http_version}",
                                     server->base() + "/api/image?path=" + secret + "%00.png"});
    EXPECT_EQ(res.out, "not an image path\n400 2") << mode;
  }
  // A path that is acceptable as an image name but has no regular file behind it gives 404, unlike
  // the 400 for the paths above.
  EXPECT_EQ(get("?path=" + (home.path() / "missing.png").string()).status, 404u);
  auto dev = get("?path=" + (home.path() / "zero.png").string());
  EXPECT_EQ(dev.status, 404u);
  EXPECT_EQ(dev.body, "not a regular file");
}

// The written path is `out` with its extension replaced or added: it is
// that path that must lie inside the home folder or a workspace folder.
TEST_F(ImageRoute, TheWrittenFileStaysInsideItsFolder) {
  // A valid image is ready from the start, so a path that slipped through would really be written
  // and show up in the checks for stray files below.
  answer.body =
      json({{"candidates",
             {{{"content",
                {{"parts", {{{"inlineData", {{"mimeType", "image/png"}, {"data", base64::encode(png)}}}}}}}}}}}})
          .dump();
  const auto h = home.path().string();
  const auto ws = outside_ws.path().string();
  // Naming the home folder itself would give a file beside it: /tmp/h becomes /tmp/h.png, which
  // lies outside. A trailing slash or /. names a folder and gets its own message. The last entry
  // has a NUL after "/a"; the explicit length of 22 keeps the part behind it in the string.
  struct Case {
    std::string out;
    std::string text;
  } refused[] = {
      {h, "out must be inside your home folder or a workspace folder"},
      {ws, "out must be inside your home folder or a workspace folder"},
      {h + "/", "out must name a file, not a folder"},
      {h + "/art/", "out must name a file, not a folder"},
      {h + "/art/.", "out must name a file, not a folder"},
      {h + std::string("/a\0/../../../tmp/x.png", 22), "need a prompt and an absolute out path"},
  };
  for (const auto& c : refused) {
    auto r = post({{"prompt", "x"}, {"out", c.out}});
    EXPECT_EQ(r.status, 400u) << c.out;
    EXPECT_EQ(r.body, c.text) << c.out;
  }
  EXPECT_FALSE(std::filesystem::exists(h + ".png"));
  EXPECT_FALSE(std::filesystem::exists(ws + ".png"));
  EXPECT_TRUE(gemini.requests().empty());

  // A folder inside the home folder may still get its sibling image.
  std::filesystem::create_directories(home.path() / "art");
  // The folder art exists, but the written path is art.png next to it, still within the home
  // folder, so this is accepted and the folder is left alone.
  auto r = post({{"prompt", "x"}, {"out", h + "/art"}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["path"], h + "/art.png");
}

TEST_F(ImageRoute, ReferencesMustBeImages) {
  const auto h = home.path().string();
  testing_support::write_text(home.path() / "secret.txt", "token=abc\n");
  std::filesystem::create_symlink(home.path() / "secret.txt", home.path() / "link.png");
  // Both references end in .png yet lead to a text file, one through a link and one through a NUL
  // that cuts the path short at secret.txt. The length of 16 keeps the NUL and the ending.
  for (const std::string& ref : {h + "/link.png", h + std::string("/secret.txt\0.png", 16)}) {
    auto r = post({{"prompt", "x"}, {"out", h + "/a.png"}, {"refs", {ref}}});
    EXPECT_EQ(r.status, 400u);
    // The message repeats the reference in full, including the NUL and what follows it.
    EXPECT_EQ(r.body, "not an image: " + ref);
  }
  EXPECT_TRUE(gemini.requests().empty());
}

}  // namespace
