// The memories and connectors views, the ideas backlog and image uploads
// through the running server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <set>
#include <thread>

#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeBin;
using testing_support::read_text;
using testing_support::ServerProcess;
using testing_support::TempDir;
using testing_support::write_text;

// Starts real server processes, sends them HTTP requests and checks both the answers and what is
// left on disk. Where a test needs existing files, it lays them out in a temporary folder before
// the server starts, and hands that folder over as the home. The two fixtures further down do the
// same for a faked command and for the ideas folder, which they pass in through the environment.
// No state is shared between tests, so they can run in any order. This helper carries the memory
// writes and deletes, which take a JSON body.
outside::Response memory(const ServerProcess& s, const std::string& method, const std::string& body) {
  return testing_support::request(method, s.base() + "/api/memory", body, {{"Content-Type", "application/json"}});
}

// The folder name "-work-app" is turned back into "/work/app" through the projects in
// .claude.json; "-unmapped" has no entry there and is shown under its folder name. MEMORY.md is
// listed for "-unmapped", where it stands alone, but not for "-work-app", where other memories
// exist. The blank file, the .txt file and the project without a memory folder add nothing.
TEST(MemoriesView, ListsEveryProjectsMemoriesInNameOrder) {
  TempDir home;
  const auto projects = home.path() / ".claude/projects";
  write_text(home.path() / ".claude.json", R"({"projects":{"/work/app":{},"/work/other":{}}})");
  write_text(projects / "-work-app/memory/MEMORY.md", "- [B](b.md)\n");
  write_text(projects / "-work-app/memory/b.md", "---\nname: Bee\ndescription: d\ntype: user\n---\n\nBody.\n");
  write_text(projects / "-work-app/memory/a.md", "plain");
  write_text(projects / "-work-app/memory/blank.md", " \n\t");
  write_text(projects / "-work-app/memory/notes.txt", "not markdown");
  write_text(projects / "-unmapped/memory/MEMORY.md", "index only");
  write_text(projects / "-no-memory/x.jsonl", "{}");
  ServerProcess s(ServerProcess::Options{.home = home.path()});

  auto r = testing_support::get(s.base() + "/api/memory");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto list = json::parse(r.body);
  std::vector<std::string> got;
  for (const auto& m : list) got.push_back(m["project"].get<std::string>() + "|" + m["file"].get<std::string>());
  std::sort(got.begin(), got.end());  // project folders come in listing order
  // "-" sorts before "/" in ASCII, so the unmapped folder comes first here.
  EXPECT_EQ(got, (std::vector<std::string>{"-unmapped|MEMORY.md", "/work/app|a.md", "/work/app|b.md"}));
  for (const auto& m : list) {
    if (m["file"] != "b.md") continue;
    EXPECT_EQ(m["dir"], "-work-app");
    EXPECT_EQ(m["name"], "Bee");
    EXPECT_EQ(m["description"], "d");
    EXPECT_EQ(m["type"], "user");
    // The front matter and the blank line after it are not part of the body, while the final
    // newline is kept.
    EXPECT_EQ(m["body"], "Body.\n");
    EXPECT_TRUE(m["modified"].is_number_integer());
  }
  // Within a project, files in name order.
  std::vector<std::string> app;
  // Reads the server's list itself, not the sorted copy above, which could not show the order
  // within a project.
  for (const auto& m : list)
    if (m["dir"] == "-work-app") app.push_back(m["file"]);
  EXPECT_EQ(app, (std::vector<std::string>{"a.md", "b.md"}));
}

// Having no projects folder is an ordinary state: the answer is an empty array with 200, not an
// error.
TEST(MemoriesView, NoProjectsFolderListsNothing) {
  ServerProcess s;
  auto r = testing_support::get(s.base() + "/api/memory");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "[]");
}

// Refusals come in two steps: a malformed folder or file name is a "bad memory path", and a
// well-formed folder name that does not exist is "no such memory folder". Neither may write
// anything, so accepted writes and deletes follow on the same server to show the difference.
TEST(MemoriesView, WritesAndDeletesOnlyInsideAMemoryFolder) {
  TempDir home;
  const auto folder = home.path() / ".claude/projects/-work-app/memory";
  // The index mixes a CRLF ending, a real link to gone.md, a plain mention of gone.md and a last
  // line without a newline, so the delete below shows how each is treated.
  write_text(folder / "MEMORY.md", "# Memory\r\n- [Gone](gone.md) — old\n- gone.md is mentioned\n- [Kept](kept.md)");
  write_text(folder / "gone.md", "x");
  ServerProcess s(ServerProcess::Options{.home = home.path()});

  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  } refusals[] = {
      {R"({"dir":"","file":"a.md"})", 400, "bad memory path"},
      {R"({"dir":"a.b","file":"a.md"})", 400, "bad memory path"},
      {R"({"dir":"a/b","file":"a.md"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":"x/a.md"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":"x\\a.md"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":".a.md"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":"a.txt"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":".md"})", 400, "bad memory path"},
      {R"({"dir":"-work-app","file":"a\u0000.md"})", 400, "bad memory path"},
      {R"({"dir":"-other","file":"a.md"})", 400, "no such memory folder"},
  };
  for (const auto& c : refusals) {
    auto r = memory(s, "PUT", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // Without "dir" the body does not have the expected shape at all, which is answered with 422
  // before any path rule applies.
  EXPECT_EQ(memory(s, "PUT", R"({"file":"a.md"})").status, 422u);

  EXPECT_EQ(memory(s, "PUT", R"({"dir":"-work-app","file":"new.md","md":"hello"})").body, R"({"ok":true})");
  EXPECT_EQ(read_text(folder / "new.md"), "hello");
  // The fields may also come as an array, in the order dir, file, md. A missing md writes an empty
  // file.
  EXPECT_EQ(memory(s, "PUT", R"(["-work-app","empty.md"])").body, R"({"ok":true})");
  EXPECT_EQ(read_text(folder / "empty.md"), "");

  EXPECT_EQ(memory(s, "DELETE", R"({"dir":"-work-app","file":"gone.md"})").body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(folder / "gone.md"));
  // The line that links to gone.md is gone, while the one that merely mentions it stays. The
  // rewrite also turns "\r\n" into "\n" and ends the last line with a newline.
  EXPECT_EQ(read_text(folder / "MEMORY.md"), "# Memory\n- gone.md is mentioned\n- [Kept](kept.md)\n");

  const auto before = read_text(folder / "MEMORY.md");
  auto r = memory(s, "DELETE", R"({"dir":"-work-app","file":"missing.md"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(read_text(folder / "MEMORY.md"), before);

  // Deleting the index itself must not bring it back through the index update that goes with a
  // delete.
  EXPECT_EQ(memory(s, "DELETE", R"(["-work-app","MEMORY.md"])").body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(folder / "MEMORY.md"));
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// gives 0, which does not match the modes expected by the callers.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(MemoriesView, OnlyFilesAreMemoriesAndTheyKeepTheirModes) {
  TempDir home;
  const auto folder = home.path() / ".claude/projects/-work-app/memory";
  write_text(folder / "MEMORY.md", "- [A](a.md)\n- [B](b.md)\n");
  write_text(folder / "a.md", "a");
  write_text(folder / "b.md", "b");
  fs::create_directories(folder / "sub.md");
  // 0600 is narrower than what new files usually get, so a rewrite that lost the old mode would
  // show. a.md is rewritten by a PUT, MEMORY.md by the delete of b.md.
  for (const auto* f : {"MEMORY.md", "a.md"}) fs::permissions(folder / f, fs::perms(0600));
  write_text(home.path() / "elsewhere.md", "outside");
  fs::create_symlink(home.path() / "elsewhere.md", folder / "link.md");
  ServerProcess s(ServerProcess::Options{.home = home.path()});

  // A folder named like a memory is no memory: it stays, and so does the index.
  auto r = memory(s, "DELETE", R"({"dir":"-work-app","file":"sub.md"})");
  EXPECT_EQ(r.status, 500u);
  // The body is the system's own text for the error, so the expected value is built the same way
  // instead of being spelled out.
  EXPECT_EQ(r.body, std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_TRUE(fs::is_directory(folder / "sub.md"));
  EXPECT_EQ(read_text(folder / "MEMORY.md"), "- [A](a.md)\n- [B](b.md)\n");

  EXPECT_EQ(memory(s, "PUT", R"({"dir":"-work-app","file":"a.md","md":"new"})").body, R"({"ok":true})");
  EXPECT_EQ(read_text(folder / "a.md"), "new");
  EXPECT_EQ(mode_of(folder / "a.md"), 0600u);
  EXPECT_EQ(memory(s, "DELETE", R"({"dir":"-work-app","file":"b.md"})").body, R"({"ok":true})");
  EXPECT_EQ(read_text(folder / "MEMORY.md"), "- [A](a.md)\n");
  EXPECT_EQ(mode_of(folder / "MEMORY.md"), 0600u);

  // A link is replaced by the file, never followed out of the folder.
  EXPECT_EQ(memory(s, "PUT", R"({"dir":"-work-app","file":"link.md","md":"mine"})").body, R"({"ok":true})");
  EXPECT_FALSE(fs::is_symlink(folder / "link.md"));
  EXPECT_EQ(read_text(folder / "link.md"), "mine");
  EXPECT_EQ(read_text(home.path() / "elsewhere.md"), "outside");
}

// Draws the line between two kinds of link: ~/.claude may be one, but a link below the projects
// folder that leads elsewhere makes that folder count as missing.
TEST(MemoriesView, FoldersLinkedOutOfTheProjectsFolderAreNeitherReadNorWritten) {
  TempDir tmp;
  const auto home = tmp.path() / "home";
  // The operator's ~/.claude is itself a link: that is their own folder.
  const auto claude = tmp.path() / "dotfiles/claude";
  fs::create_directories(home);
  write_text(claude / "projects/-work-app/memory/mine.md", "mine");
  fs::create_symlink(claude, home / ".claude");
  // A project folder, and the memory folder of another, that lead outside.
  const auto outside = tmp.path() / "outside";
  write_text(outside / "memory/secret.md", "keep");
  write_text(outside / "elsewhere/secret.md", "keep");
  // Followed, this would make evil/memory/secret.md reachable, since the target has a memory
  // folder of its own. "-linked" below is a real folder whose memory entry is the link, so
  // checking the project folder alone would not catch it.
  fs::create_symlink(outside, claude / "projects/evil");
  fs::create_directories(claude / "projects/-linked");
  fs::create_symlink(outside / "elsewhere", claude / "projects/-linked/memory");
  ServerProcess s(ServerProcess::Options{.home = home});

  auto r = testing_support::get(s.base() + "/api/memory");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::vector<std::string> listed;
  for (const auto& m : json::parse(r.body))
    listed.push_back(m["dir"].get<std::string>() + "|" + m["file"].get<std::string>());
  EXPECT_EQ(listed, std::vector<std::string>{"-work-app|mine.md"});

  // Both names are well formed, so they get past the path check and are refused as missing
  // folders. secret.md exists at the link's target and new.md does not, which covers overwriting,
  // deleting and creating.
  for (const std::string dir : {"evil", "-linked"}) {
    for (const std::string method : {"PUT", "DELETE"}) {
      for (const std::string file : {"secret.md", "new.md"}) {
        auto refused = memory(s, method, json{{"dir", dir}, {"file", file}, {"md", "x"}}.dump());
        EXPECT_EQ(refused.status, 400u) << method << " " << dir << "/" << file;
        EXPECT_EQ(refused.body, "no such memory folder") << method << " " << dir << "/" << file;
      }
    }
  }
  EXPECT_EQ(read_text(outside / "memory/secret.md"), "keep");
  EXPECT_EQ(read_text(outside / "elsewhere/secret.md"), "keep");
  EXPECT_FALSE(fs::exists(outside / "memory/new.md"));
  EXPECT_FALSE(fs::exists(outside / "elsewhere/new.md"));

  // The counterpart: writes and deletes still work through the linked ~/.claude and land in its
  // target.
  EXPECT_EQ(memory(s, "PUT", R"({"dir":"-work-app","file":"more.md","md":"more"})").body, R"({"ok":true})");
  EXPECT_EQ(read_text(claude / "projects/-work-app/memory/more.md"), "more");
  EXPECT_EQ(memory(s, "DELETE", R"({"dir":"-work-app","file":"mine.md"})").body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(claude / "projects/-work-app/memory/mine.md"));
}

// A server whose "claude" command is a fake with settable output and recorded calls. The fakes are
// declared before the server, so they exist when the constructor body asks for their environment
// and are destroyed after the server has gone.
struct Connectors {
  explicit Connectors(std::map<std::string, std::string> env = {}) {
    ServerProcess::Options o;
    o.env = fakes.env();
    // Assigned key by key after the fakes' environment, so a test's own value wins, as with PATH
    // in the missing command test.
    for (auto& [k, v] : env) o.env[k] = v;
    server = std::make_unique<ServerProcess>(o);
  }
  outside::Response get(const std::string& query = "") const {
    return testing_support::get(server->base() + "/api/connectors" + query);
  }
  FakeBin fakes{{"claude"}};
  std::unique_ptr<ServerProcess> server;
};

// Counts runs of the fake command to tell a reused answer from a fresh one, since the bodies alone
// could be equal.
TEST(ConnectorsView, OneRunIsReusedUntilRefreshOrAge) {
  Connectors c;
  c.fakes.set_output("claude", "Checking MCP server health...\n\nalpha: npx alpha - \u2714 Connected\n", 1);
  auto first = c.get();
  ASSERT_EQ(first.status, 200u) << first.body;
  auto list = json::parse(first.body);
  // "alpha: npx alpha - ✔ Connected" is split into the name before the colon, the target up to " -
  // " and the state after it. The "Checking" line is not taken for a server.
  EXPECT_EQ(list["servers"],
            json::parse(R"([{"detail":"Connected","name":"alpha","source":"local","state":"connected",)"
                        R"("target":"npx alpha"}])"));
  auto calls = c.fakes.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"mcp", "list"}));

  EXPECT_EQ(c.get().body, first.body);
  EXPECT_EQ(c.fakes.calls("claude").size(), 1u);
  // The output changes to nothing, so an empty list proves that the command ran again. Both
  // spellings of the query force a run: 1 + 2 = 3 calls.
  c.fakes.set_output("claude", "", 1);
  for (const char* q : {"?refresh", "?refresh=1"}) {
    auto r = c.get(q);
    EXPECT_EQ(json::parse(r.body)["servers"], json::array()) << q;
  }
  EXPECT_EQ(c.fakes.calls("claude").size(), 3u);

  // With a keep time of 0 ms no answer is young enough to reuse, so two plain requests cost two
  // runs.
  Connectors aged(std::map<std::string, std::string>{{"CORVANTIS_CONNECTORS_KEEP_MS", "0"}});
  aged.get();
  aged.get();
  EXPECT_EQ(aged.fakes.calls("claude").size(), 2u);
}

TEST(ConnectorsView, AHungListIsKilledWithItsServersAndTheOldListStays) {
  Connectors c(std::map<std::string, std::string>{{"CORVANTIS_CONNECTORS_MS", "1500"}});
  c.fakes.set_output("claude", "alpha: x - \u2714 Connected\n");
  const auto kept = c.get().body;

  // The command starts a server of its own, then hangs.
  const auto pid_file = c.fakes.bin().parent_path() / "server.pid";
  // The background sleep stands for a server started by the command, and "$!" is its pid. Killing
  // just the shell would leave it running for 300 seconds.
  c.fakes.set_script("claude", "sleep 300 & echo $! > " + pid_file.string() + "; wait");
  auto r = c.get("?refresh");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "claude mcp list timed out");
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t server = std::stoi(read_text(pid_file));
  bool gone = false;
  // Waits up to about 2 seconds (100 × 20 ms). Signal 0 sends nothing and just tests whether the
  // process exists. A killed process that nobody has reaped yet still passes that test, so the
  // state "Z" in /proc counts as gone too.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(server, 0) != 0 ||
           read_text("/proc/" + std::to_string(server) + "/stat").find(" Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // The failed refresh did not replace the kept answer, so a plain request still gets it.
  EXPECT_EQ(c.get().body, kept);
}

// The search path names a folder that does not exist, so the command cannot be started. The body
// is the system's text for that error, unlike the message for a timeout.
TEST(ConnectorsView, AMissingCommandIsAnError) {
  Connectors c(std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
  auto r = c.get();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "No such file or directory");
}

// A server whose ideas folder is a fresh temporary one. The folder is declared first, so it is
// there before the server starts and outlasts it.
struct Ideas {
  Ideas() {
    ServerProcess::Options o;
    o.env = {{"CORVANTIS_SOURCE_DIR", source.path().string()}};
    server = std::make_unique<ServerProcess>(o);
  }
  fs::path file() const { return source.path() / "IDEAS.md"; }
  outside::Response add(const std::string& text) const {
    return testing_support::send_json("POST", server->base() + "/api/ideas", {{"text", text}});
  }
  TempDir source;
  std::unique_ptr<ServerProcess> server;
};

// A missing backlog reads as empty markdown, and the first idea creates the file with its heading.
// An idea takes one list line: outer whitespace is trimmed and the inner newline becomes a space,
// giving "first second".
TEST(IdeasBacklog, AddsDatedLinesAndRefusesWhatItCannotKeep) {
  Ideas i;
  EXPECT_EQ(testing_support::get(i.server->base() + "/api/ideas").body, R"({"markdown":""})");
  ASSERT_EQ(i.add("\n  first\nsecond  \n").body, R"({"ok":true})");
  const auto text = read_text(i.file());
  // The date is not known in advance, so the text is checked up to it and then from its closing
  // bracket. rfind from position 0 matches at the very start or not at all.
  ASSERT_EQ(text.rfind("# Corvantis ideas backlog\n## Inbox\n\n- first second _(added ", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(")_\n"));
  EXPECT_EQ(json::parse(testing_support::get(i.server->base() + "/api/ideas").body)["markdown"], text);

  std::string euros;  // 700 characters, 2100 bytes
  for (int k = 0; k < 700; ++k) euros += "\u20ac";
  // The limit counts UTF-8 bytes after trimming: " \n " leaves 0, the x's are one byte over, and
  // 700 euro signs take 3 bytes each, which makes 2100.
  for (const auto& bad : {std::string(" \n "), std::string(2001, 'x'), euros}) {
    auto r = i.add(bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "idea must be 1-2000 characters");
  }
  EXPECT_EQ(i.add(std::string(2000, 'x')).status, 200u);

  // A file that cannot be read as text is left alone.
  write_text(i.file(), "# mine\n\xff\n");
  // The byte 0xff cannot occur in UTF-8. Adding a line means reading the old text first, so the
  // request fails and the file must keep its exact bytes.
  auto r = i.add("lost?");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(read_text(i.file()), "# mine\n\xff\n");
}

TEST(IdeasBacklog, ALinkedBacklogIsWrittenThroughWithItsMode) {
  Ideas i;
  const auto target = i.source.path() / "notes" / "ideas.md";
  write_text(target, "# mine\n");
  fs::permissions(target, fs::perms(0600));
  // A relative target is resolved from the folder that holds the link, not from the working
  // directory of the server. Unlike a linked memory file, this link has to survive the write.
  fs::create_symlink("notes/ideas.md", i.file());
  ASSERT_EQ(i.add("linked").body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_symlink(i.file()));
  EXPECT_NE(read_text(target).find("- linked _(added "), std::string::npos) << read_text(target);
  EXPECT_EQ(mode_of(target), 0600u);
}

// Adding an idea depends on the text already in the file, so two overlapping requests could each
// write back a version without the other's line. Sixteen at once make such a loss likely to show.
TEST(IdeasBacklog, IdeasAddedAtOnceAreAllKept) {
  Ideas i;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] { EXPECT_EQ(i.add("idea " + std::to_string(t)).status, 200u); });
  for (auto& t : threads) t.join();
  const auto text = read_text(i.file());
  // The " _(added" after the number keeps "idea 1" from being found inside "idea 10".
  for (int t = 0; t < 16; ++t) EXPECT_NE(text.find("- idea " + std::to_string(t) + " _(added"), std::string::npos) << t;
}

// A wrong folder setting must surface as an error; creating the missing folders would hide it and
// put the backlog where nobody looks.
TEST(IdeasBacklog, AMissingSourceFolderIsNotMadeAnew) {
  ServerProcess s(ServerProcess::Options{.env = {{"CORVANTIS_SOURCE_DIR", "/nonexistent/corvantis"}}});
  auto r = testing_support::send_json("POST", s.base() + "/api/ideas", {{"text", "x"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_FALSE(fs::exists("/nonexistent/corvantis"));
}

TEST(Uploads, StoresAcceptedImagesPrivately) {
  ServerProcess s;
  // An empty type sends no Content-Type header at all, which differs from sending an empty one.
  auto up = [&](const std::string& type, const std::string& body) {
    testing_support::Headers h;
    if (!type.empty()) h.emplace_back("Content-Type", type);
    return testing_support::request("POST", s.base() + "/api/upload", body, h);
  };
  // The type must match exactly: other case, a parameter or "image/jpg" is refused. For size,
  // exactly 10 MiB passes and one byte more gets 400, while a body over 11 MiB gets 413, whose
  // text is not compared.
  struct Case {
    std::string type;
    std::size_t size;
    unsigned status;
    std::string text;  // or the extension of the stored file
  } cases[] = {
      {"image/png", 3, 200, "png"},
      {"image/jpeg", 10 * 1024 * 1024, 200, "jpg"},
      {"image/gif", 1, 200, "gif"},
      {"image/webp", 1, 200, "webp"},
      {"image/jpg", 1, 400, "only png, jpeg, gif or webp images"},
      {"IMAGE/PNG", 1, 400, "only png, jpeg, gif or webp images"},
      {"image/png; q=1", 1, 400, "only png, jpeg, gif or webp images"},
      {"", 1, 400, "only png, jpeg, gif or webp images"},
      {"image/png", 0, 400, "image must be under 10 MB"},
      {"image/png", 10 * 1024 * 1024 + 1, 400, "image must be under 10 MB"},
      {"image/png", 11 * 1024 * 1024 + 1, 413, ""},
  };
  // A set, so two uploads stored under the same name would leave fewer than the four paths
  // expected from the four accepted rows.
  std::set<std::string> paths;
  for (const auto& c : cases) {
    auto r = up(c.type, std::string(c.size, 'i'));
    EXPECT_EQ(r.status, c.status) << c.type << " " << c.size;
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.text);
    }
    if (c.status != 200) continue;
    const auto path = json::parse(r.body)["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), s.home() / ".corvantis" / "uploads");
    EXPECT_EQ(fs::path(path).extension(), "." + c.text);
    EXPECT_EQ(fs::file_size(path), c.size);
    paths.insert(path);
  }
  EXPECT_EQ(paths.size(), 4u);
  struct stat st {};
  ::stat((s.home() / ".corvantis" / "uploads").c_str(), &st);
  // The folder is open to its owner alone, whatever the modes of the files inside.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the stored images: no temporary leftovers.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.home() / ".corvantis" / "uploads")) ++n;
  // Four entries for four accepted images also shows that the refused uploads left nothing behind.
  EXPECT_EQ(n, 4u);
}

}  // namespace
