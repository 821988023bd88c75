/*
 * Starts a real server process for each test and checks it over HTTP. The asset tests compare what
 * is served with the files under ui/ in the source tree, so the expected bytes follow the sources.
 * The page state tests save through PUT /api/ui, then look at both the GET answer and ui.json in
 * the server's home folder. Several of them write state.json or ui.json directly while the server
 * is running, and expect the next request to go by the new content.
 */
#include "web/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <vector>

#include "core/files.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using nlohmann::json;
using testing_support::ServerProcess;

const std::filesystem::path kUi = std::filesystem::path(CORVANTIS_SOURCE_DIR) / "ui";

// Creates missing parent folders, as a new home may not have them yet. Binary mode keeps the bytes
// as given, and the temporary stream is closed at the end of the statement, so the text is on disk
// before the next request.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// File and skin names are case-sensitive, and only the listed kinds of path are served; each route
// has its own refusal text.
TEST(PageAssets, ServesEmbeddedFilesAndRefusesOtherNames) {
  ServerProcess s;
  struct Case {
    std::string path;
    unsigned status;
    std::string content_type;
    std::string cache;
    std::string body;  // a file under ui/ for a 200, else the error text
  };
  // For a logo the ".png" ending is optional and may even be repeated, but it must be lower case,
  // and ".png" alone leaves no skin name. A photo needs its full file name.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-cache", "index.html"},
      {"/ui/index.html", 200, "text/html; charset=utf-8", "no-cache", "index.html"},
      {"/ui/Index.html", 404, "text/plain; charset=utf-8", "", "no such file"},
      {"/ui/App.js", 404, "text/plain; charset=utf-8", "", "no such file"},
      {"/ui/app.js.map", 404, "text/plain; charset=utf-8", "", "no such file"},
      {"/ui/logo.png", 404, "text/plain; charset=utf-8", "", "no such file"},
      {"/ui/logo%2Fdark.png", 404, "text/plain; charset=utf-8", "", "no such file"},
      {"/logo/dark", 200, "image/png", "max-age=86400", "logo/dark.png"},
      {"/logo/dark.png", 200, "image/png", "max-age=86400", "logo/dark.png"},
      {"/logo/dark.png.png", 200, "image/png", "max-age=86400", "logo/dark.png"},
      {"/logo/Dark", 404, "text/plain; charset=utf-8", "", "no such skin"},
      {"/logo/.png", 404, "text/plain; charset=utf-8", "", "no such skin"},
      {"/logo/dark.PNG", 404, "text/plain; charset=utf-8", "", "no such skin"},
      {"/photo/nature.jpg", 200, "image/jpeg", "max-age=86400", "photo/nature.jpg"},
      {"/photo/nature", 404, "text/plain; charset=utf-8", "", "no such photo"},
      {"/photo/dark.jpg", 404, "text/plain; charset=utf-8", "", "no such photo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testing_support::get(s.base() + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.header("cache-control"), c.cache);
    // The body column is read in two ways: as a path whose file must match byte for byte on a 200,
    // or as the literal answer otherwise.
    EXPECT_EQ(r.body, c.status == 200 ? files::read_file(kUi / c.body).value() : c.body);
  }
}

// The JSON value at the front of text; what follows it is left unread.
nlohmann::ordered_json front_value(std::string_view text) {
  // An ordered_json keeps object members in the order they were read, which the caller compares.
  nlohmann::ordered_json out;
  // This class comes from the library's detail namespace, so a library upgrade may require a
  // change here. The false turns exceptions off, which is why is_errored() is asked below.
  nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> sax(out, false);
  // The last argument switches off strict parsing, which would reject text after the value. From
  // "{\"a\":1};\nconst B" it reads {"a":1} and stops. A failed parse returns null, not a partly
  // built value.
  const bool ok = nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &sax,
                                                    nlohmann::ordered_json::input_format_t::json, false);
  return ok && !sax.is_errored() ? out : nlohmann::ordered_json();
}

// The served script and stylesheet are the section files joined in name
// order, the script opening with the section the build writes from the
// ontology schema's source; the browser client comes from the pinned npm
// package.
TEST(PageAssets, JoinsSectionFilesAndServesThePinnedClient) {
  ServerProcess s;
  for (const auto& [served, folder, ext] : {std::tuple{"app.js", "js", ".js"}, {"app.css", "css", ".css"}}) {
    SCOPED_TRACE(served);
    std::vector<std::filesystem::path> parts;
    // The extension filter keeps 00-schema.json out of the script's parts, though it lies in the
    // same folder.
    for (const auto& e : std::filesystem::directory_iterator(kUi / folder))
      if (e.path().extension() == ext) parts.push_back(e.path());
    // directory_iterator gives no fixed order, so the name order has to be made here.
    std::sort(parts.begin(), parts.end());
    ASSERT_FALSE(parts.empty());
    std::string joined;
    for (const auto& p : parts) {
      joined += files::read_file(p).value();
      // A newline is added only where a file lacks one: "a" followed by "b\n" becomes "a\nb\n".
      if (!joined.ends_with('\n')) joined += '\n';
    }
    auto r = testing_support::get(s.base() + "/ui/" + served);
    EXPECT_EQ(r.status, 200u);
    // served is a char pointer; without the string_view this would compare addresses.
    if (std::string_view(served) == "app.css") {
      EXPECT_EQ(r.body, joined);
      continue;
    }
    // Fatal, because the subtraction below relies on the body being at least as long as joined.
    ASSERT_TRUE(r.body.ends_with(joined));
    // Each constant is "const NAME = " and strict JSON, in the source's
    // order, with the source's value and the order of its members.
    const std::string_view section(r.body.data(), r.body.size() - joined.size());
    const auto source = nlohmann::ordered_json::parse(files::read_file(kUi / "js/00-schema.json").value());
    ASSERT_EQ(source.size(), 4u);
    // Moves only forward, so a constant that comes before its predecessor in the section is not
    // found.
    std::size_t at = 0;
    for (const auto& [name, value] : source.items()) {
      // The leading newline ties the match to the start of a line.
      const auto needle = "\nconst " + name + " = ";
      at = section.find(needle, at);
      ASSERT_NE(at, std::string_view::npos) << name;
      at += needle.size();
      // Comparing the dumped text makes a different member order count as a difference.
      EXPECT_EQ(front_value(section.substr(at)).dump(), value.dump()) << name;
    }
  }
  auto r = testing_support::get(s.base() + "/ui/supabase.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.body, files::read_file(kUi / "node_modules/@supabase/supabase-js/dist/umd/supabase.js").value());
  EXPECT_EQ(testing_support::get(s.base() + "/ui/package.json").status, 404u);
}

// Looks only at the opening bytes and the size, to show that each name leads to a picture of the
// right format.
TEST(PageAssets, EverySkinHasItsPictures) {
  ServerProcess s;
  for (const char* skin : {"quenmarle", "halloween", "nature", "clean", "dark", "synthwave", "neon"}) {
    auto r = testing_support::get(s.base() + "/logo/" + skin);
    EXPECT_EQ(r.status, 200u) << skin;
    // These are the eight bytes of the PNG signature. The hex escape ends before the P because P
    // is not a hex digit.
    EXPECT_TRUE(r.body.starts_with("\x89PNG\r\n\x1a\n")) << skin;
  }
  for (const char* photo : {"quenmarle.jpg", "halloween.jpg", "nature.jpg"}) {
    auto r = testing_support::get(s.base() + "/photo/" + photo);
    EXPECT_EQ(r.status, 200u) << photo;
    EXPECT_TRUE(r.body.starts_with("\xFF\xD8\xFF")) << photo;
    EXPECT_NE(r.body.find("JFIF"), std::string::npos) << photo;
    EXPECT_LT(r.body.size(), 300'000u) << photo;
  }
}

// The server is destroyed at the end of each round, so the second round talks to a new process
// while the page sources stay the same.
TEST(PageAssets, VersionIsTheBootIdAndTheNewestPageSource) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    ServerProcess s;
    auto a = testing_support::get(s.base() + "/api/dev/version");
    auto b = testing_support::get(s.base() + "/api/dev/version");
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, b.body) << "one boot id per process";
    auto j = json::parse(a.body);
    EXPECT_EQ(j["dev"], false);
    const std::string version = j["version"];
    // The version is a 36-character id, a colon and the stamp: 37 plus the stamp's digits, so 47
    // for a stamp of ten digits. A shorter string would make the substr calls below throw or
    // mislead, hence ASSERT.
    ASSERT_EQ(version.size(), 37 + std::to_string(page::stamp(CORVANTIS_SOURCE_DIR)).size()) << version;
    EXPECT_EQ(version.substr(36), ":" + std::to_string(page::stamp(CORVANTIS_SOURCE_DIR)));
    if (run == 0)
      first = version;
    else
      EXPECT_NE(version.substr(0, 36), first.substr(0, 36)) << "a new process draws a new boot id";
  }
}

class PageState : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return s.home() / ".corvantis"; }
  // Replaces the default settings, in which "personal" is the workspace. From here on w1 is the
  // active one that GET answers for, and "personal" is unknown.
  void two_workspaces() {
    write(dir() / "state.json",
          json{{"active", "w1"},
               {"workspaces",
                {{{"id", "w1"}, {"name", "One"}, {"hue", 10}}, {{"id", "w2"}, {"name", "Two"}, {"hue", 20}}}}}
              .dump(2));
  }
  outside::Response put(const json& body) { return testing_support::send_json("PUT", s.base() + "/api/ui", body); }
  json get() {
    auto r = testing_support::get(s.base() + "/api/ui");
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  std::string file() { return files::read_file(dir() / "ui.json").value_or("<none>"); }
  ServerProcess s;
};

TEST_F(PageState, FreshUntilTheFirstSaveThenPerWorkspace) {
  EXPECT_EQ(get(), (json{{"ws", "personal"}, {"data", json::object()}, {"fresh", true}}));
  // Saving no values still creates the workspace's entry and ends the fresh state.
  ASSERT_EQ(put({{"ws", "personal"}, {"values", json::object()}}).body, R"({"ok":true})");
  EXPECT_EQ(file(), R"({"personal":{}})");
  EXPECT_EQ(get(), (json{{"ws", "personal"}, {"data", json::object()}, {"fresh", false}}));

  two_workspaces();
  ASSERT_EQ(put({{"ws", "w1"}, {"values", {{"corv.tabs", {1, 2}}, {"b", "x"}, {"a", {{"z", 1}, {"y", 2}}}}}}).status,
            200u);
  ASSERT_EQ(put(json::array({"w2", {{"corv.tabs", "two"}}})).status, 200u) << "the array form is read too";
  // A null removes its key, and removing a key that was never there is no error. Keys not named,
  // here "a", stay as they are.
  ASSERT_EQ(put({{"ws", "w1"}, {"values", {{"corv.tabs", nullptr}, {"gone", nullptr}, {"b", "y"}}}}).status, 200u);
  // Each save touches its own workspace: w1 loses its tabs while w2 keeps its own, and "personal"
  // stays in the file although the settings no longer list it.
  EXPECT_EQ(file(), R"({"personal":{},"w1":{"a":{"y":2,"z":1},"b":"y"},"w2":{"corv.tabs":"two"}})");
  EXPECT_EQ(get(), (json{{"ws", "w1"}, {"data", {{"a", {{"y", 2}, {"z", 1}}}, {"b", "y"}}}, {"fresh", false}}));
}

TEST_F(PageState, EveryRefusalHasItsTextAndLeavesTheFileAlone) {
  two_workspaces();
  ASSERT_EQ(put({{"ws", "w1"}, {"values", {{"k", "kept"}}}}).status, 200u);
  const auto before = file();
  // One such value fits under the limit and two do not. They go to w2 and w1, so the limit is
  // shown to cover the whole file, not one workspace.
  const std::string big(600'000, 'x');
  ASSERT_EQ(put({{"ws", "w2"}, {"values", {{"big", big}}}}).status, 200u);
  const auto with_big = file();
  // Stored as 600,000 digits, 599,999 commas and two brackets, 1,200,001 bytes.
  const json many = std::vector<int>(600'000, 1);
  // Nested, escaped and null values count by their stored form.
  const json mixed = {{"a", std::vector<std::string>(120'000, "\n")},
                      {"b", {{"c", nullptr}, {"d", std::vector<bool>(100'000, false)}}}};
  struct Case {
    const char* what;
    json body;
    unsigned status;
    std::string text;
  };
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // In mixed, each "\n" is stored as four characters and a comma, 600,000 bytes in all, and each
  // false with its comma adds six, another 600,000. Neither half passes the limit alone. Status
  // 400 is for a well-formed request that is refused, 422 for a body of the wrong shape.
  const Case cases[] = {
      {"workspace not in the settings", {{"ws", "personal"}, {"values", {{"k", 1}}}}, 400, "unknown workspace"},
      {"file over 1 MB", {{"ws", "w1"}, {"values", {{"big2", big}}}}, 400, "page state is over 1 MB"},
      // Values that alone pass the limit are judged before they are built;
      // the workspace is still checked first.
      {"values alone over 1 MB", {{"ws", "w1"}, {"values", {{"n", many}}}}, 400, "page state is over 1 MB"},
      {"values alone over 1 MB, as an array", json::array({"w2", {{"n", many}}}), 400, "page state is over 1 MB"},
      {"values alone over 1 MB, of several kinds", {{"ws", "w1"}, {"values", mixed}}, 400, "page state is over 1 MB"},
      {"values alone over 1 MB, unknown workspace",
       {{"ws", "personal"}, {"values", {{"n", many}}}},
       400,
       "unknown workspace"},
      {"no ws", {{"values", json::object()}}, 422, shape + "missing field `ws`"},
      {"values not an object",
       {{"ws", "w1"}, {"values", json::array()}},
       422,
       shape + "`values`: invalid type: sequence, expected a map"},
      {"ws not text",
       {{"ws", 1}, {"values", json::object()}},
       422,
       shape + "`ws`: invalid type: integer, expected a string"},
      {"array of one", json::array({"w1"}), 422, shape + "invalid length 1, expected struct UiPut with 2 elements"},
      {"array of the wrong types", json::array({"w1", 2}), 422, shape + "[1]: invalid type: integer, expected a map"},
      {"not a record", "w1", 422, shape + "invalid type: string, expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = put(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(file(), with_big);
  }
  EXPECT_EQ(get()["data"], (json{{"k", "kept"}}));
  // Shows that the large save really changed the file, so the comparisons with with_big were not
  // made against an old state.
  EXPECT_NE(before, with_big);
  // A workspace spelled with an escape is the same workspace.
  const auto escaped = R"({"ws":"w\u0031","values":{"n":)" + many.dump() + "}}";
  auto e = testing_support::request("PUT", s.base() + "/api/ui", escaped, {{"Content-Type", "application/json"}});
  EXPECT_EQ(e.status, 400u);
  EXPECT_EQ(e.body, "page state is over 1 MB");
  // The limit is on the stored form: a body long only in its spaces is saved.
  const auto spaced = R"({"ws":"w1","values":{"s":[1,)" + std::string(1'500'000, ' ') + "2]}}";
  auto r = testing_support::request("PUT", s.base() + "/api/ui", spaced, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(get()["data"]["s"], json::array({1, 2}));
}

TEST_F(PageState, ADamagedFileIsSetAsideOnce) {
  // Only this server writes the page state: a file that does not read as it
  // is moved aside (kept for the operator) and the save starts afresh.
  for (const std::string& damaged :
       {std::string("{\"personal\":{\"k\":1}"), std::string("[1,2]"), std::string("\"text\""), std::string("\xFF")}) {
    SCOPED_TRACE(damaged);
    std::filesystem::create_directories(dir());
    // Clears what the previous round set aside, so that the count below concerns this round alone.
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("ui.json.damaged-")) std::filesystem::remove(e.path());
    write(dir() / "ui.json", damaged);
    // Reading a damaged file is no error: the data is empty, but fresh is false because a file is
    // there.
    EXPECT_EQ(get(), (json{{"ws", "personal"}, {"data", json::object()}, {"fresh", false}}));
    auto r = put({{"ws", "personal"}, {"values", {{"k", 2}}}});
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(file(), R"({"personal":{"k":2}})");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("ui.json.damaged-"))
        aside.push_back(files::read_file(e.path()).value());
    // Exactly one file was set aside, and it holds the damaged bytes unchanged.
    EXPECT_EQ(aside, std::vector<std::string>{damaged});
  }
  // A file that cannot be read at all is still never replaced.
  std::filesystem::remove(dir() / "ui.json");
  // A folder under the file's name makes reading fail whatever the user's permissions.
  std::filesystem::create_directories(dir() / "ui.json");
  EXPECT_EQ(put({{"ws", "personal"}, {"values", {{"k", 2}}}}).status, 500u);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "ui.json"));
  std::filesystem::remove(dir() / "ui.json");

  // An entry that is not an object is replaced by one.
  write(dir() / "ui.json", R"({"other":[1],"personal":7})");
  ASSERT_EQ(put({{"ws", "personal"}, {"values", {{"k", 2}}}}).status, 200u);
  // Only the entry being saved is repaired; "other" is just as wrong but is left alone.
  EXPECT_EQ(file(), R"({"other":[1],"personal":{"k":2}})");
}

// Both routes need the settings to know the workspace, so neither may fall back to a default, and
// no page state is written.
TEST_F(PageState, UnreadableSettingsAreReportedByBothRoutes) {
  write(dir() / "state.json", "{");
  auto g = testing_support::get(s.base() + "/api/ui");
  auto p = put({{"ws", "personal"}, {"values", json::object()}});
  for (const auto& r : {g, p}) {
    EXPECT_EQ(r.status, 500u);
    EXPECT_TRUE(r.body.starts_with("state.json is corrupt, not overwriting: ")) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(dir() / "ui.json"));
}

// All saves go into one file, so two that overlap could each write back a copy without the other's
// key.
TEST_F(PageState, ConcurrentSavesLoseNoKey) {
  two_workspaces();
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even threads write to w2 and odd ones to w1, so saves compete both within a workspace
        // and between the two.
        const auto ws = t % 2 ? "w1" : "w2";
        auto r = put({{"ws", ws}, {"values", {{"k" + std::to_string(t) + "-" + std::to_string(i), i}}}});
        if (r.status != 200) ++failures;
      }
    });
  // Joined before the file is read, so no save is still under way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto saved = json::parse(file());
  // Each key holds its thread and turn, such as "k3-7", and none repeats. All 8 * 12 = 96 must be
  // there, and a lost save would lower the sum.
  EXPECT_EQ(saved["w1"].size() + saved["w2"].size(), std::size_t{kThreads * kEach});
  // Finished saves leave no temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

}  // namespace
