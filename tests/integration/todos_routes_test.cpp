// The todo board through the running server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

namespace {
using nlohmann::json;
using testing_support::send_json;
using testing_support::ServerProcess;

class Todos : public ::testing::Test {
 protected:
  ServerProcess server;
  std::filesystem::path file() const { return server.home() / ".corvantis" / "todos.json"; }
  std::string url(const std::string& path) const { return server.base() + path; }
  outside::Response post(const std::string& path, const json& body) { return send_json("POST", url(path), body); }
  outside::Response put(const json& body) { return send_json("PUT", url("/api/todos"), body); }
  json board() { return json::parse(testing_support::get(url("/api/todos")).body); }
  std::string stored() { return files::read_file(file()).value_or("<none>"); }
  // The contents of the damaged boards set aside.
  std::vector<std::string> aside() const {
    // Directory order is unspecified, so callers count or search this list and never index into
    // it.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
      if (e.path().filename().string().starts_with("todos.json.damaged-"))
        out.push_back(files::read_file(e.path()).value_or("<unreadable>"));
    return out;
  }
  // Writes in place, bypassing the server. Binary mode keeps the bytes exact for later comparison
  // with stored(), and the temporary stream closes at the end of the statement, so the text is
  // flushed before the next request.
  void store(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. After a refusal, a reply that
  // isn't JSON makes the parse throw, which also fails the test.
  json add(const std::string& text) {
    auto r = post("/api/todos/add", {{"text", text}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
};

// std::string's fill constructor repeats a single char; this repeats a multi-byte UTF-8 character
// as a unit.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(Todos, AddCreatesTheFileWithTheFirstNumberedTask) {
  // A missing file is an empty board, not a damaged one: reading gives [], and changes to an
  // unknown id are refused as "no such task".
  EXPECT_EQ(board(), json::array());
  EXPECT_EQ(post("/api/todos/update", {{"id", "x"}}).body, "no such task");
  EXPECT_EQ(post("/api/todos/delete", {{"id", "x"}}).status, 404u);

  auto t = add("  write tests\t");
  EXPECT_EQ(t["text"], "write tests");
  EXPECT_EQ(t["col"], "todo");
  EXPECT_EQ(t["pri"], 0);
  EXPECT_EQ(t["n"], 1);
  EXPECT_TRUE(t["at"].is_number_integer());
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(board(), json::array({t}));
  // Indented by two spaces, keys in lexical order, no line break at the end.
  EXPECT_EQ(stored(), json::array({t}).dump(2));
  // rfind with position 0 can match only at the start, so this is a prefix test. "at" comes first
  // because it sorts before "col", "id" and the other keys.
  EXPECT_EQ(stored().rfind("[\n  {\n    \"at\": ", 0), 0u);
}

TEST_F(Todos, RefusalsOfAddAndUpdate) {
  // A real card is needed so that the update rows below fail on the value they send and not on an
  // unknown id. It also shows at the end that no refusal changed the board.
  auto t = add("card");
  const auto id = t["id"].get<std::string>();
  struct Case {
    std::string path;
    json body;
    unsigned status;
    std::string text;  // the whole body, or its start for the reader's texts
  };
  const std::string too_long = "task text is limited to 2000 characters";
  const std::string bad_col = "unknown column: backlog, todo, doing, done or canceled";
  const std::string reader = "Failed to deserialize the JSON body into the target type: ";
  // A 422 means the body doesn't fit the expected types; a 400 means it was read but the value is
  // refused. So pri 5 gives 400, while 300 and -1 already fail in the reader. Column names are
  // case-sensitive, and the blank text includes a non-ASCII space (U+2003). The padded update text
  // is 2001 characters as sent and is refused, though trimming would leave 1999.
  const Case cases[] = {
      {"/api/todos/add", {{"text", ""}}, 400, "write the task text"},
      {"/api/todos/add", {{"text", " \n\xE2\x80\x83"}}, 400, "write the task text"},
      {"/api/todos/add", {{"text", std::string(2001, 'a')}}, 400, too_long},
      {"/api/todos/add", {{"text", "x"}, {"col", "Todo"}}, 400, bad_col},
      {"/api/todos/add", {{"text", "x"}, {"col", "later"}}, 400, bad_col},
      {"/api/todos/add", {{"col", "todo"}}, 422, reader},
      {"/api/todos/add", {{"text", 5}}, 422, reader},
      {"/api/todos/update", {{"id", id}, {"col", "DONE"}}, 400, bad_col},
      {"/api/todos/update", {{"id", id}, {"pri", 5}}, 400, "pri must be 0 (none) to 4 (low)"},
      {"/api/todos/update", {{"id", id}, {"pri", 300}}, 422, reader},
      {"/api/todos/update", {{"id", id}, {"pri", -1}}, 422, reader},
      {"/api/todos/update", {{"id", id}, {"text", "  "}}, 400, "task text can't be empty"},
      {"/api/todos/update", {{"id", id}, {"text", " " + std::string(1999, 'b') + " "}}, 400, too_long},
      {"/api/todos/update", {{"text", "x"}}, 422, reader},
      {"/api/todos/update", {{"id", "nope"}, {"text", "x"}}, 404, "no such task"},
      {"/api/todos/delete", {{"id", 1}}, 422, reader},
      {"/api/todos/delete", {{"id", "nope"}}, 404, "no such task"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    // Only as many characters as the expected text has are compared, so the reader's rows may go
    // on with details that aren't pinned here.
    EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.path << " " << c.body.dump() << ": " << r.body;
  }
  // The body is a valid add request, so the content type alone accounts for the refusal.
  auto r = testing_support::request("POST", url("/api/todos/add"), R"({"text":"x"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 415u);
  EXPECT_EQ(board(), json::array({t}));
}

TEST_F(Todos, TextLimitsCountCharacters) {
  EXPECT_EQ(add(std::string(2000, 'a'))["text"].get<std::string>().size(), 2000u);
  // Three bytes per character: a limit counted in bytes would refuse this text, which is exactly
  // at the limit in characters.
  const auto wide = repeat("\xE2\x82\xAC", 2000);  // 6000 bytes
  EXPECT_EQ(add(wide)["text"], wide);
  // Add trims before it counts; update counts what was sent.
  auto t = add(" " + std::string(1999, 'c') + " ");
  auto r = post("/api/todos/update", {{"id", t["id"]}, {"text", wide}});
  EXPECT_EQ(r.status, 200u) << r.body;
}

TEST_F(Todos, UpdateChangesOnlyWhatIsGiven) {
  auto t = add("first");
  auto r = post("/api/todos/update", {{"id", t["id"]}, {"col", "doing"}});
  auto u = json::parse(r.body);
  EXPECT_EQ(u["col"], "doing");
  for (const char* key : {"text", "pri", "n", "at", "id"}) EXPECT_EQ(u[key], t[key]) << key;

  // The column set by the previous request must survive this one, which doesn't mention it. Update
  // trims the text it stores, as add does.
  u = json::parse(post("/api/todos/update", {{"id", t["id"]}, {"text", " second "}, {"pri", 4}}).body);
  EXPECT_EQ(u["text"], "second");
  EXPECT_EQ(u["pri"], 4);
  EXPECT_EQ(u["col"], "doing");

  // Only an id: the record comes back unchanged, and the file is rewritten
  // (here from compact to indented), keeping keys the page added.
  store(R"([{"id":"a","text":"t","extra":{"x":1}}])");
  r = post("/api/todos/update", {{"id", "a"}});
  // The stored record has no col, pri, n or at, and the reply shows that update fills in no
  // defaults for them.
  EXPECT_EQ(r.body, R"({"extra":{"x":1},"id":"a","text":"t"})");
  EXPECT_EQ(stored(), json::parse(R"([{"id":"a","text":"t","extra":{"x":1}}])").dump(2));
  // A key the record lacks is added.
  EXPECT_EQ(json::parse(post("/api/todos/update", {{"id", "a"}, {"pri", 2}}).body)["pri"], 2);
}

TEST_F(Todos, NumbersFollowTheLargestIntegerN) {
  // Only integer values of n count. 9.5 and 1e3 parse as floating point, "12" is a string and g
  // has no n, which leaves 3, 7 and -9. The largest is 7, so the next card gets 8.
  ASSERT_EQ(put(json::parse(R"([{"id":"a","n":3},{"id":"b","n":7},{"id":"c","n":-9},{"id":"d","n":9.5},
                               {"id":"e","n":"12"},{"id":"f","n":1e3},{"id":"g"}])"))
                .status,
            200u);
  auto t = add("next");
  EXPECT_EQ(t["n"], 8);
  // The next number is worked out from the cards present, not from a stored counter, so deleting
  // the card with the highest number frees that number for reuse.
  ASSERT_EQ(post("/api/todos/delete", {{"id", t["id"]}}).body, R"({"ok":true})");
  EXPECT_EQ(add("again")["n"], 8);
}

TEST_F(Todos, DuplicateIdsUpdateTheFirstAndDeleteAll) {
  // Ids aren't checked for uniqueness across cards, so a board with two cards "a" is accepted and
  // the other routes have to cope with it.
  ASSERT_EQ(put(json::parse(R"([{"id":"a","text":"1"},{"id":"b"},{"id":"a","text":"2"}])")).status, 200u);
  post("/api/todos/update", {{"id", "a"}, {"text", "changed"}});
  EXPECT_EQ(board(), json::parse(R"([{"id":"a","text":"changed"},{"id":"b"},{"id":"a","text":"2"}])"));
  post("/api/todos/delete", {{"id", "a"}});
  EXPECT_EQ(board(), json::parse(R"([{"id":"b"}])"));
}

// A damaged board is never replaced behind the operator's back: a change
// refuses it, and before it reads as empty (after which the page saves its
// whole list over it) it is moved aside whole, with one line saying so.
TEST_F(Todos, ADamagedBoardIsSetAsideBeforeItReadsAsEmpty) {
  // Five kinds of damage: text cut off inside a string, valid JSON that isn't an array, an empty
  // file, extra text after a complete array, and a byte that is not valid UTF-8.
  const std::string damaged[] = {R"([{"id":"c1","text":"a"},{"id":"c2","text":"b"},{"id":"c3","te)", R"({"id":"a"})",
                                 "", "[1] x", "[\"\xFF\"]"};
  for (const auto& text : damaged) {
    store(text);
    // The changes must come before the first board() call: reading the list moves the damaged file
    // aside, and after that these requests would find no board to refuse.
    for (const auto& [path, body] : {std::pair<std::string, json>{"/api/todos/add", {{"text", "x"}}},
                                     {"/api/todos/update", {{"id", "a"}}},
                                     {"/api/todos/delete", {{"id", "a"}}}}) {
      auto r = post(path, body);
      EXPECT_EQ(r.status, 500u) << path << " " << text;
      EXPECT_EQ(r.body, "~/.corvantis/todos.json isn't valid JSON; fix or move it") << path;
    }
    EXPECT_EQ(stored(), text);
    EXPECT_EQ(board(), json::array()) << text;
    EXPECT_FALSE(std::filesystem::exists(file())) << text;
    // The damaged texts are all different, so exactly one match means this one was moved with its
    // bytes intact.
    EXPECT_EQ(std::ranges::count(aside(), text), 1) << text;
    // The empty board is now a board like any other.
    EXPECT_EQ(add("after")["n"], 1);
    std::filesystem::remove(file());
  }
  // One file per damaged text: the names did not collide, so no earlier copy was overwritten by a
  // later one.
  EXPECT_EQ(aside().size(), std::size(damaged));
  std::size_t lines = 0;
  // Counts the matches by restarting the search one character past the last hit; each damaged
  // board must be reported once.
  for (auto at = server.err().find("todos.json: damaged ("); at != std::string::npos;
       at = server.err().find("todos.json: damaged (", at + 1))
    ++lines;
  EXPECT_EQ(lines, std::size(damaged)) << server.err();
  EXPECT_NE(server.err().find("), moved aside as todos.json.damaged-"), std::string::npos) << server.err();

  // A board that cannot be read at all is not taken as empty either, and
  // stays where it is.
  std::filesystem::create_directories(file() / "inside");
  auto r = post("/api/todos/add", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind("todos.json: ", 0), 0u) << r.body;
  EXPECT_EQ(board(), json::array());
  EXPECT_TRUE(std::filesystem::exists(file() / "inside"));
  std::filesystem::remove_all(file());
  // PUT replaces whatever is there.
  store("{oops");
  // Unlike add, update and delete, PUT doesn't depend on the old content, so a damaged board
  // doesn't block it.
  ASSERT_EQ(put(json::array({{{"id", "z"}}})).status, 200u);
  EXPECT_EQ(board(), json::parse(R"([{"id":"z"}])"));
}

// Readers share one reading of each version of the board, and every reader
// sees the version on disk when it asks, however the file was changed.
TEST_F(Todos, ReadersSeeEveryVersionOfTheBoard) {
  json last;
  // The ids v0 to v4 are equally long, so the length of the content can't tell one version from
  // the next.
  for (int version = 0; version < 5; ++version) {
    last = json::array({{{"id", "v" + std::to_string(version)}}});
    ASSERT_EQ(put(last).status, 200u);
    std::vector<std::thread> readers;
    // Sized before the threads start, so each thread writes to its own element and no reference is
    // invalidated. The elements are read only after every join.
    std::vector<json> seen(6);
    for (auto& out : seen) readers.emplace_back([&] { out = board(); });
    for (auto& t : readers) t.join();
    for (const auto& b : seen) EXPECT_EQ(b, last);
  }
  // Rewritten in place by another program, to the same size.
  store(R"([{"id":"v9"}])");
  EXPECT_EQ(board(), json::parse(R"([{"id":"v9"}])"));
  add("card");
  EXPECT_EQ(board().size(), 2u);
  // Removing the file must also be noticed: the next read gives an empty board, not the last one
  // seen.
  std::filesystem::remove(file());
  EXPECT_EQ(board(), json::array());
}

TEST_F(Todos, PutRefusesWhatIsNotABoardAndLeavesTheFile) {
  ASSERT_EQ(put(json::parse(R"([{"id":"kept"}])")).status, 200u);
  const auto before = stored();
  // Cards nested as deep as the reader allows: a 20 KB body that indented
  // would make a file of megabytes.
  std::string deep_card = std::string(500, '[') + std::string(500, ']');
  // 500 arrays inside an object inside the board's array make 502 levels, just under the reader's
  // limit of 512, so the refusal has to come from the check made before saving.
  deep_card = "{\"a\":" + deep_card + "}";
  std::string deep_board = "[";
  for (int i = 0; i < 20; ++i) deep_board += (i ? "," : "") + deep_card;
  deep_board += "]";
  // Not too deep, but 1.2 MB of zeros 30 levels down indent to 37 MB.
  std::string zeros = "0";
  // Indented, each zero takes a line of 60 spaces, the digit, a comma and a line break, 63 bytes
  // in all. 600,001 of them come to about 37.8 million bytes, well over the 16 MB limit.
  for (int i = 0; i < 600000; ++i) zeros += ",0";
  const std::string large_board = "[{\"a\":" + std::string(28, '[') + zeros + std::string(28, ']') + "}]";
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::string not_cards = "todos must be an array of at most 2000 cards";
  // The bodies are raw strings because a json value could not hold the duplicate id. One element
  // that isn't an object refuses the whole board.
  const Case cases[] = {
      {"[1]", 400, not_cards},
      {"[[]]", 400, not_cards},
      {R"([{"id":"a"},"b"])", 400, not_cards},
      {R"([{"id":"a","id":"b"}])", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
      {deep_board, 400, "cards are nested too deeply to save"},
      {large_board, 400, "the board is too large to save (over 16 MB once written)"},
      {std::string(10000, '[') + std::string(10000, ']'), 400,
       "Failed to parse the request body as JSON: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto r = testing_support::request("PUT", url("/api/todos"), c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(std::filesystem::file_size(file()), before.size()) << c.body.substr(0, 40);
    EXPECT_EQ(stored(), before);
  }
  // Flat cards with keys of the page's own are saved.
  ASSERT_EQ(put(json::parse(R"([{"id":"a","tags":["x"],"meta":{"by":"page"}}])")).status, 200u);
  // However many short values they hold: 1,000 cards, 0.8 MB, three levels.
  json flat = json::array();
  // 400,000 digits at three levels take about 9 bytes each once indented, roughly 3.6 MB, so this
  // board stays under the size limit that the deeper zeros exceed.
  for (int i = 0; i < 1000; ++i) {
    json digits = json::array();
    for (int d = 0; d < 400; ++d) digits.push_back(d % 10);
    flat.push_back({{"id", "c" + std::to_string(i)}, {"digits", digits}});
  }
  auto r = put(flat);
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(board(), flat);
}

TEST_F(Todos, PutTakesAnArrayOfAtMost2000AndAddStopsThereToo) {
  const std::string refused = "todos must be an array of at most 2000 cards";
  for (const json& body :
       {json::object(), json("cards"), json(nullptr), json(std::vector<json>(2001, json::object()))}) {
    auto r = put(body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, refused);
  }
  add("kept");
  // An empty array is a valid board and replaces the whole list, including the card just added.
  EXPECT_EQ(put(json::array()).body, R"({"ok":true})");
  EXPECT_EQ(board(), json::array());

  json full = json::array();
  for (int i = 1; i <= 2000; ++i) full.push_back({{"id", std::to_string(i)}, {"n", i}, {"text", "t"}, {"col", "todo"}});
  ASSERT_EQ(put(full).status, 200u);
  const auto before = stored();
  auto r = post("/api/todos/add", {{"text", "one too many"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "the board is full: at most 2000 cards");
  EXPECT_EQ(stored(), before);
  // Deleting card 2000 makes room for one more and leaves 1999 as the largest n, so the new card
  // gets 2000 again.
  ASSERT_EQ(post("/api/todos/delete", {{"id", "2000"}}).status, 200u);
  EXPECT_EQ(add("fits")["n"], 2000);
}

TEST_F(Todos, ConcurrentAddsLoseNothing) {
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // The thread number and the counter make every text unique, so a lost or repeated card shows
      // up in the sets below.
      for (int i = 0; i < kEach; ++i) {
        auto r = post("/api/todos/add", {{"text", std::to_string(t) + "-" + std::to_string(i)}});
        EXPECT_EQ(r.status, 200u) << r.body;
      }
    });
  // A reader meanwhile always finds a whole board on disk.
  for (int i = 0; i < 50; ++i)
    if (auto text = files::read_file(file())) {
      // json::parse throws on incomplete text, so a half-written file would not go unnoticed.
      // Before the first add lands there may be no file, and that pass is skipped.
      EXPECT_TRUE(json::parse(*text).is_array());
    }
  for (auto& t : threads) t.join();
  auto b = json::parse(stored());
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<int> numbers;
  std::set<std::string> texts;
  for (const auto& t : b) {
    numbers.insert(t["n"].get<int>());
    texts.insert(t["text"].get<std::string>());
  }
  // Two adds working from the same old board would take the same number or drop a card. 96 cards
  // with 96 distinct numbers and a largest of 96 show that the adds ran one after another.
  EXPECT_EQ(numbers.size(), b.size());
  EXPECT_EQ(texts.size(), b.size());
  EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
}

}  // namespace
