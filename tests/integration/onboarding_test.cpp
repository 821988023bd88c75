// Onboarding through the running server: the setup state, the Supabase
// save with its probe and pull (against PostgreSQL behind the REST stand-in),
// the agent CLI registration and permission hook (a fake `claude`), the
// setup SQL and the finished marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agents/setup_sql.hpp"
#include "app/setup.hpp"
#include "core/files.hpp"
#include "core/util.hpp"
#include "support/eventually.hpp"
#include "support/fakes.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/postgrest.hpp"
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
using Env = std::map<std::string, std::string>;

// The server with fake `claude` and `security` first on PATH, a source folder
// of its own, and the given extra environment.
struct Onboard {
  // The caller's variables go in last and so win over those of the fakes, which is how a test can
  // replace PATH and hide them. Passing a home lets a test put files in place before the server
  // starts.
  explicit Onboard(std::map<std::string, std::string> env = {}, fs::path home = {}) {
    ServerProcess::Options o;
    o.env = fakes.env();
    o.env["CORVANTIS_SOURCE_DIR"] = source.path().string();
    for (auto& [k, v] : env) o.env[k] = v;
    o.home = std::move(home);
    server = std::make_unique<ServerProcess>(o);
  }
  outside::Response post(const std::string& path, const json& body = json::object()) const {
    return testing_support::send_json("POST", server->base() + path, body);
  }
  // Asks the server anew on each call, so a test can change files and read the state again without
  // a restart.
  json state() const { return json::parse(testing_support::get(server->base() + "/api/setup").body); }
  fs::path home() const { return server->home(); }
  fs::path env_file() const { return home() / ".corvantis" / ".env"; }
  fs::path settings() const { return home() / ".claude" / "settings.json"; }

  // Declared before the server, so the fakes and the source folder exist when it starts and are
  // still there when it is destroyed, as members are destroyed in reverse order.
  FakeBin fakes{{"claude", "security"}};
  TempDir source;
  std::unique_ptr<ServerProcess> server;
};

// The permission bits without the file type: 0100640 gives 0640. stat follows a symbolic link, so
// this is the mode of the target; a path that can't be read gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Onboarding, StateShowsWhatIsInPlaceButNeverTheSecret) {
  TempDir home;
  // This entry gives the "mcp" field and the credentials file below gives the login. Together they
  // count as onboarded, though there is no marker and the hook is not installed.
  write_text(home.path() / ".claude.json", R"({"mcpServers":{"corvantis":{"command":"/opt/corvantis"}}})");
  write_text(home.path() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  Onboard o(Env{{"SUPABASE_URL", "https://abc.supabase.co"},
                {"SUPABASE_PUBLISHABLE", "sb_publishable_p"},
                {"SUPABASE_SECRET", "sb_secret_NEVER_SHOWN"}},
            home.path());
  auto r = testing_support::get(o.server->base() + "/api/setup");
  ASSERT_EQ(r.status, 200u);
  // The whole body is compared, so a new field has to be added here on purpose and the secret
  // can't slip in under another name. The "os" value ties this test to Linux.
  EXPECT_EQ(r.body,
            R"({"claude_login":true,"hook":false,"mcp":"/opt/corvantis","onboarded":true,"os":"linux",)"
            R"("supabase":true,"supabase_publishable":"sb_publishable_p","supabase_url":"https://abc.supabase.co"})");
  EXPECT_EQ(r.body.find("NEVER_SHOWN"), std::string::npos);
}

TEST(Onboarding, WithoutCredentialsOnlyTheMarkerCountsAsOnboarded) {
  Onboard o(Env{{"SUPABASE_URL", "https://abc.supabase.co"}, {"SUPABASE_SECRET", "sb_secret_s"}});
  // The fake `security` finds nothing and no credentials file is written, so there is no login
  // from either place.
  o.fakes.set_output("security", "", 44, "not found");
  // A command that is not a string is passed on as it stands, and does not make the state count as
  // onboarded.
  write_text(o.home() / ".claude.json", R"({"mcpServers":{"corvantis":{"command":7}}})");
  auto s = o.state();
  EXPECT_EQ(s["claude_login"], false);
  EXPECT_EQ(s["mcp"], 7);
  EXPECT_EQ(s["onboarded"], false);
  EXPECT_TRUE(s["supabase_publishable"].is_null());
  // Nothing else changes between the two readings, so the marker alone turns "onboarded" to true.
  ASSERT_EQ(o.post("/api/setup/done").body, R"({"ok":true})");
  EXPECT_TRUE(fs::exists(o.home() / ".corvantis" / "onboarded"));
  EXPECT_EQ(o.state()["onboarded"], true);

  auto sql = testing_support::get(o.server->base() + "/api/setup/sql");
  EXPECT_EQ(sql.status, 200u);
  EXPECT_EQ(sql.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sql.body, setup_sql::text());
}

TEST(Onboarding, ConnectingRegistersTheServerAndInstallsTheHookOnce) {
  Onboard o;
  // Connecting twice must end in the same state as connecting once; the checks below look at both
  // the calls and the file.
  ASSERT_EQ(o.post("/api/setup/claude").body, R"({"ok":true})");
  ASSERT_EQ(o.post("/api/setup/claude").body, R"({"ok":true})");

  // The server registers its own resolved path, so the path from the build is resolved as well
  // before comparing.
  const auto exe = fs::canonical(CORVANTIS_BIN).string();
  auto calls = o.fakes.calls("claude");
  // Two calls for each connect: the old entry is removed first, then the new one added, so
  // connecting again replaces the registration.
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::string> remove = {"mcp", "remove", "-s", "user", "corvantis"};
  // The "--" ends the options of `claude mcp add`; what follows is the command the agent will run.
  const std::vector<std::string> add = {"mcp", "add", "-s", "user", "corvantis", "--", exe, "mcp"};
  EXPECT_EQ(calls[0].argv, remove);
  EXPECT_EQ(calls[1].argv, add);
  EXPECT_EQ(calls[3].argv, add);

  const auto text = read_text(o.settings());
  // The file is written with an indent of two and no line feed at its end.
  EXPECT_FALSE(text.ends_with("\n"));
  const json hook = {{"command", setup::hook_command(o.server->port())}, {"timeout", 120}, {"type", "command"}};
  // One hook after two connects: the second finds the first and puts no copy beside it. The extra
  // parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(json::parse(text), (json{{"hooks", {{"PermissionRequest", {{{"hooks", {hook}}}}}}}}));
  EXPECT_EQ(text.substr(0, 14), "{\n  \"hooks\": {");
  EXPECT_EQ(o.state()["hook"], true);
}

TEST(Onboarding, ALinkedSettingsFileIsWrittenThroughAndKeepsItsMode) {
  Onboard o;
  const auto target = o.home() / "dotfiles" / "claude.json";
  // The command mentions permission-request.sh, by which it is known as an earlier hook of ours.
  // It is replaced, so the list still has one entry below, and the unrelated "model" key survives.
  write_text(target,
             R"({"model":"opus","hooks":{"PermissionRequest":[{"hooks":[{"command":"x permission-request.sh"}]}]}})");
  // A mode that a newly created file would not normally have, so keeping it can be told from
  // writing a fresh file.
  fs::permissions(target, fs::perms(0640));
  fs::create_directories(o.settings().parent_path());
  // A relative link is resolved from the folder it lies in, .claude, and so leads to dotfiles in
  // the home. Replacing the link itself would cut the settings off from the user's own file.
  fs::create_symlink("../dotfiles/claude.json", o.settings());

  ASSERT_EQ(o.post("/api/setup/claude").body, R"({"ok":true})");
  EXPECT_TRUE(fs::is_symlink(o.settings()));
  EXPECT_EQ(mode_of(target), 0640u);
  auto saved = json::parse(read_text(target));
  EXPECT_EQ(saved["model"], "opus");
  ASSERT_EQ(saved["hooks"]["PermissionRequest"].size(), 1u);
  EXPECT_EQ(saved["hooks"]["PermissionRequest"][0]["hooks"][0]["command"], setup::hook_command(o.server->port()));
}

TEST(Onboarding, TheHookNamesThePortTheServerListensOn) {
  const auto port = testing_support::free_port();
  // The leading zero makes the variable's text differ from the number: "08080" would still listen
  // on 8080. The hook has to carry the number, not the text.
  Onboard o(Env{{"CORVANTIS_PORT", "0" + std::to_string(port)}});
  ASSERT_EQ(o.post("/api/setup/claude").body, R"({"ok":true})");
  const auto saved = json::parse(read_text(o.settings()));
  EXPECT_EQ(saved["hooks"]["PermissionRequest"][0]["hooks"][0]["command"], setup::hook_command(port));
}

TEST(Onboarding, ConnectRefusalsLeaveTheSettingsAlone) {
  struct Case {
    std::string what;
    std::function<void(Onboard&)> arrange;
    unsigned status;
    std::string text;  // the reply, or its start when it ends in "…"
  };
  // The scripts test $2 so that `mcp add` is what fails or hangs. exec puts sleep in the shell's
  // place, so ending the child leaves no sleep behind. For "unreadable" a folder stands at the
  // path, which can't be read as a file even by root, whom permission bits would not stop. The
  // spaces around "boom" show that the error text is trimmed.
  const Case cases[] = {
      {"add fails",
       [](Onboard& o) { o.fakes.set_script("claude", "[ \"$2\" = add ] && { echo '  boom ' >&2; exit 3; }"); }, 400,
       "claude mcp add failed: boom"},
      {"add hangs", [](Onboard& o) { o.fakes.set_script("claude", "[ \"$2\" = add ] && exec sleep 60"); }, 400,
       "claude mcp add failed: timed out"},
      {"not JSON", [](Onboard& o) { write_text(o.settings(), "{nope"); }, 400,
       "~/.claude/settings.json isn't valid JSON, so it was left alone: …"},
      {"not UTF-8", [](Onboard& o) { write_text(o.settings(), "{\"a\":\"\xff\"}"); }, 400,
       "~/.claude/settings.json isn't valid JSON, so it was left alone: …"},
      {"unreadable", [](Onboard& o) { fs::create_directories(o.settings()); }, 500,
       "~/.claude/settings.json can't be read, so it was left alone: …"},
  };
  for (const auto& c : cases) {
    // Ends the hanging case after two seconds instead of waiting out the sleep of 60.
    Onboard o(Env{{"CORVANTIS_CLAUDE_MCP_MS", "2000"}});
    c.arrange(o);
    // Taken after arrange, as the cases leave the path as nothing, a file or a folder; only a
    // regular file has a text to compare.
    const bool existed = fs::exists(o.settings());
    const auto before = existed && fs::is_regular_file(o.settings()) ? read_text(o.settings()) : "";
    auto r = o.post("/api/setup/claude");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // One case has the byte 0xff in the settings; the reply must describe the error without
    // passing that byte on.
    EXPECT_TRUE(util::valid_utf8(r.body)) << c.what << ": " << r.body;
    // The "…" is three bytes long in UTF-8, so taking three off the size leaves the fixed start to
    // compare. What follows depends on the parser or the system.
    if (c.text.ends_with("…")) {
      EXPECT_EQ(r.body.substr(0, c.text.size() - 3), c.text.substr(0, c.text.size() - 3)) << c.what;
    } else {
      EXPECT_EQ(r.body, c.text) << c.what;
    }
    // When the add itself fails there was no settings file, and none may appear: the hook is not
    // to be installed for a server that is not registered.
    EXPECT_EQ(fs::exists(o.settings()), existed) << c.what;
    if (existed && fs::is_regular_file(o.settings())) {
      EXPECT_EQ(read_text(o.settings()), before) << c.what;
    }
  }

  // This PATH takes the place of the one with the fakes, so there is no claude to run, and the
  // system's error text is passed on.
  Onboard none(Env{{"PATH", "/nonexistent"}});
  auto r = none.post("/api/setup/claude");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "can't run claude: No such file or directory");
}

TEST(Onboarding, TheInstalledCommandHoldsAPromptAndAlwaysEndsWell) {
  // Shortens the second by which the approval wait is counted: the wait of 30 set below then lasts
  // about 3 s.
  Onboard o(Env{{"CORVANTIS_APPROVAL_SECOND_MS", "100"}});
  ASSERT_EQ(o.post("/api/setup/claude").status, 200u);
  // Taken from the file, not from setup::hook_command, so the quoting is tested as the agent would
  // run it.
  const auto command =
      json::parse(read_text(o.settings()))["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>();
  const std::string input =
      json{{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}.dump();

  testing_support::RunResult held;
  // The command blocks while the server holds the prompt, so it runs in a thread while this one
  // looks for the pending approval. held belongs to that thread until the join.
  std::thread hook([&] {
    held = testing_support::run({"bash", "-c", command}, {{"CORVANTIS_APPROVAL_WAIT", "30"}}, input);
  });
  json pending;
  // A null json counts as empty, so the loop starts, and it stops at the first approval seen. It
  // sleeps for at most 200 times 20 ms, 4 s in all.
  for (int i = 0; i < 200 && pending.empty(); ++i) {
    pending = json::parse(testing_support::get(o.server->base() + "/api/local/approvals").body);
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joined before any ASSERT: an ASSERT returns from the test, and destroying a thread that was
  // not joined ends the whole process.
  hook.join();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["tool"], "Bash");
  // No decision within the wait: nothing printed, status 0, so the agent asks
  // in its terminal.
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.out, "");

  // With no server on the port the command must still end with 0 and print nothing, or a stopped
  // server would get in the way of the agent's prompts.
  auto dead = testing_support::run({"bash", "-c", setup::hook_command(testing_support::free_port())},
                                   {{"CORVANTIS_APPROVAL_WAIT", "1"}}, input);
  EXPECT_EQ(dead.status, 0);
  EXPECT_EQ(dead.out, "");
}

// A hook installed by an older command of ours reads as not installed, so
// the page offers Connect, which puts the current one in its place.
TEST(Onboarding, AnOlderHookOfOursIsOfferedAgainAndReplaced) {
  Onboard o;
  const auto port = std::to_string(o.server->port());
  // Names the right port and path but differs from the present command, and the state compares
  // closely enough to call it not installed.
  const std::string older =
      "wait=\"${CORVANTIS_APPROVAL_WAIT:-90}\"; curl -sf -m \"$((wait + 5))\" -H "
      "'content-type: application/json' --data-binary @- \"http://127.0.0.1:" +
      port + "/api/hook/permission?wait=$wait\" || true";
  // The foreign command and our older one share one entry, so the replacement has to work on
  // single commands and not on whole entries.
  write_text(
      o.settings(),
      json{{"hooks",
            {{"PermissionRequest",
              json::array({json{{"hooks", json::array({json{{"command", "theirs"}}, json{{"command", older}}})}}})}}}}
          .dump());
  write_text(o.home() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  EXPECT_EQ(o.state()["hook"], false);
  EXPECT_EQ(o.state()["onboarded"], true);  // it was connected once

  ASSERT_EQ(o.post("/api/setup/claude").body, R"({"ok":true})");
  EXPECT_EQ(o.state()["hook"], true);
  const auto list = json::parse(read_text(o.settings()))["hooks"]["PermissionRequest"];
  // Ours was taken out of the shared entry, theirs stays there alone, and the current hook is
  // added as an entry of its own at the end.
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0], json({{"hooks", json::array({json{{"command", "theirs"}}})}}));
  EXPECT_EQ(list[1]["hooks"][0]["command"], setup::hook_command(o.server->port()));
}

// A proxy in the agent's environment that does not exempt loopback (common
// on company machines) must not turn every prompt back to the terminal.
TEST(Onboarding, TheInstalledCommandGoesPastAProxy) {
  Onboard o;
  ASSERT_EQ(o.post("/api/setup/claude").status, 200u);
  const auto command =
      json::parse(read_text(o.settings()))["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>();
  const std::string input =
      json{{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}}.dump();
  // Nothing listens here, so if the command used the proxy, no approval would show up and the test
  // would fail at the size check.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(testing_support::free_port());

  testing_support::RunResult held;
  std::thread hook([&] {
    held = testing_support::run({"bash", "-c", command},
                                {{"CORVANTIS_APPROVAL_WAIT", "30"},
                                 {"http_proxy", refusing},
                                 {"HTTP_PROXY", refusing},
                                 {"ALL_PROXY", refusing},
                                 {"no_proxy", ""},
                                 {"NO_PROXY", ""}},
                                input);
  });
  json pending = json::array();
  // Up to 500 times 20 ms, about 10 s of sleep. The approval second is not shortened here, so the
  // wait of 30 leaves time to find the prompt and answer it.
  for (int i = 0; i < 500 && pending.empty(); ++i) {
    pending = json::parse(testing_support::get(o.server->base() + "/api/local/approvals").body);
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A plain if, not an ASSERT, because the thread is still running. If no prompt came, the command
  // ends by itself and the size is checked after the join.
  if (pending.size() == 1) {
    auto r = testing_support::send_json(
        "POST", o.server->base() + "/api/local/approvals/" + pending[0]["id"].get<std::string>(), {{"allow", false}});
    EXPECT_EQ(r.status, 200u) << r.body;
  }
  hook.join();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(held.status, 0);
  // A denial is printed as JSON for the agent, so "deny" shows that the prompt went out and the
  // decision came back, both past the proxy.
  EXPECT_EQ(json::parse(held.out)["hookSpecificOutput"]["decision"]["behavior"], "deny") << held.out;
}

TEST(Onboarding, SaveRefusalsAndTheEnvFileRewrite) {
  Onboard o;
  // Each body holds a single field, so the message can come from that field alone: a URL that is
  // not https, one with a space, a key with the wrong prefix and a key with a space.
  struct Case {
    json body;
    std::string text;
  } cases[] = {
      {{{"url", "http://abc.supabase.co"}}, "the project URL looks like https://<ref>.supabase.co"},
      {{{"url", "https://abc .supabase.co"}}, "the project URL looks like https://<ref>.supabase.co"},
      {{{"publishable", "pk_live"}}, "that isn't a publishable key (sb_publishable_\u2026)"},
      {{{"secret", "sb_secret_a b"}}, "that isn't a secret key (sb_secret_\u2026)"},
  };
  for (const auto& c : cases) {
    auto r = o.post("/api/setup/supabase", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  // A refused save must not even create the file.
  EXPECT_FALSE(fs::exists(o.env_file()));

  write_text(o.env_file(), "OTHER=1\r\nSUPABASE_URL=https://old.supabase.co\n# note");
  fs::permissions(o.env_file(), fs::perms(0644));
  // Empty fields mean no change, so the old URL stays. The file is still rewritten: the carriage
  // return goes, the last line gets its line feed, and the mode is tightened from 0644 to 0600.
  auto r = o.post("/api/setup/supabase", {{"url", ""}, {"publishable", ""}, {"secret", ""}});
  EXPECT_EQ(r.body, R"({"ok":true,"pulled":false})");
  EXPECT_EQ(read_text(o.env_file()), "OTHER=1\nSUPABASE_URL=https://old.supabase.co\n# note\n");
  EXPECT_EQ(mode_of(o.env_file()), 0600u);

  // Spaces and closing slashes are taken off the URL. The old SUPABASE_URL line is removed and the
  // new values go to the end, after the lines that are not ours, which keep their order. A
  // publishable key may also be of the "eyJ" form. No secret is set, and the save goes through
  // with nothing pulled.
  r = o.post("/api/setup/supabase", {{"url", " https://new.supabase.co// "}, {"publishable", "eyJhbGc.x.y"}});
  EXPECT_EQ(r.body, R"({"ok":true,"pulled":false})");
  EXPECT_EQ(read_text(o.env_file()),
            "OTHER=1\n# note\nSUPABASE_URL=https://new.supabase.co\nSUPABASE_PUBLISHABLE=eyJhbGc.x.y\n");

  fs::remove(o.env_file());
  // A folder in the file's place makes the read fail. That must not be taken for an empty file, or
  // the save would write over what it could not read.
  fs::create_directories(o.env_file());
  r = o.post("/api/setup/supabase", {{"url", "https://x.supabase.co"}});
  EXPECT_EQ(r.status, 500u);
  // rfind with position 0 can match just at the start, so this checks a prefix; the system's own
  // text follows.
  EXPECT_EQ(r.body.rfind("~/.corvantis/.env can't be read, so it was left alone: ", 0), 0u) << r.body;
  EXPECT_TRUE(fs::is_directory(o.env_file()));
}

TEST(Onboarding, ALinkedEnvFileIsWrittenThrough) {
  Onboard o;
  const auto target = o.home() / "dotfiles" / "corvantis.env";
  write_text(target, "OTHER=1\n");
  // Readable by others to begin with, unlike the settings file above, whose mode is kept: here the
  // save has to narrow it.
  fs::permissions(target, fs::perms(0644));
  fs::create_directories(o.env_file().parent_path());
  // As with the settings, the new text must land in the target and the link must stay a link.
  fs::create_symlink("../dotfiles/corvantis.env", o.env_file());

  auto r = o.post("/api/setup/supabase", {{"url", "https://new.supabase.co"}});
  EXPECT_EQ(r.body, R"({"ok":true,"pulled":false})");
  EXPECT_TRUE(fs::is_symlink(o.env_file()));
  EXPECT_EQ(read_text(target), "OTHER=1\nSUPABASE_URL=https://new.supabase.co\n");
  // It holds secrets: the owner's alone, as a plain env file is.
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(Onboarding, AFailedProbeLeavesTheEnvFileAsItWas) {
  testing_support::Postgres db;  // no store table: the setup SQL was not run
  testing_support::Postgrest rest(db);
  struct Case {
    std::optional<std::string> before;  // none: no file
    unsigned mode;
  } cases[] = {{"KEEP=1\nSUPABASE_SECRET=sb_secret_old\n", 0640}, {"", 0600}, {std::nullopt, 0}};
  // Three starting points that have to be told apart afterwards: a file with text, an empty file
  // and no file. The mode 0640 matters because a save that succeeds would leave 0600, so the old
  // mode has to be kept or put back as well as the text.
  for (const auto& c : cases) {
    // The URL comes from the environment and the body brings just the secret. With both known the
    // save probes the store, and the missing table answers with 404.
    Onboard o(Env{{"SUPABASE_URL", rest.base()}});
    if (c.before) {
      write_text(o.env_file(), *c.before);
      fs::permissions(o.env_file(), fs::perms(c.mode));
    }
    auto r = o.post("/api/setup/supabase", {{"secret", "sb_secret_new"}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body.rfind("Supabase refused it: 404 Not Found: ", 0), 0u) << r.body;
    EXPECT_TRUE(r.body.ends_with(" (run the setup SQL in the project first)")) << r.body;
    // An empty file must not turn into a missing one, nor a missing one into an empty one.
    ASSERT_EQ(fs::exists(o.env_file()), c.before.has_value());
    if (c.before) {
      EXPECT_EQ(read_text(o.env_file()), *c.before);
      EXPECT_EQ(mode_of(o.env_file()), c.mode);
    }
  }
}

TEST(Onboarding, ADeadProjectCannotHoldTheSave) {
  testing_support::SilentListener project;
  // The environment can name an http address, which the form would refuse. The limit of 300 ms
  // ends the probe of a project that takes the connection but gives no answer.
  Onboard o(Env{{"SUPABASE_URL", "http://127.0.0.1:" + std::to_string(project.port())},
                {"CORVANTIS_STORE_TIMEOUT_MS", "300"}});
  auto r = o.post("/api/setup/supabase", {{"secret", "sb_secret_new"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body.rfind("Supabase refused it: can't reach Supabase: ", 0), 0u) << r.body;
  EXPECT_FALSE(fs::exists(o.env_file()));
}

TEST(Onboarding, TheFirstGoodSavePullsTheStoreAndTheBusReloadsIt) {
  testing_support::Supabase sb;
  const auto secret = sb.env().at("SUPABASE_SECRET");
  testing_support::Sleeper agent;
  TempDir home;
  // Gives the sender "solo-1" its session entry, before the server starts on this home.
  testing_support::write_entry(home.path(), "solo-1", testing_support::entry_for(agent, "solo-1"));
  Onboard o(Env{{"SUPABASE_URL", sb.rest.base()}}, home.path());
  auto post = [&](const std::string& text) {
    return testing_support::send_json("POST", o.server->base() + "/api/bus",
                                      {{"from", "solo-1"}, {"kind", "done"}, {"text", text}});
  };
  // Makes the server hold a bus of its own, with seq 1, before the pull; without this the reload
  // would have nothing to replace.
  ASSERT_EQ(json::parse(post("local").body)["seq"], 1);

  json remote = json::array();
  for (int i = 1; i <= 3; ++i) remote.push_back({{"seq", i}, {"kind", "done"}, {"text", "remote"}});
  // Written straight into the table, as if another machine had saved them. The three messages
  // reuse seq 1, so the two buses can't simply be joined.
  sb.db.sql("insert into corvantis_store (key, value, updated_ms) values ('bus.json', '" + remote.dump() +
            "', 1), ('todos.json', '[\"pulled\"]', 1);");

  // The first save that makes the store usable also pulls it, and the store's copy replaces the
  // local files.
  auto r = o.post("/api/setup/supabase", {{"secret", secret}});
  ASSERT_EQ(r.body, R"({"ok":true,"pulled":true})");
  // Braces around one string make an array of one element, the same as the row's value.
  EXPECT_EQ(json::parse(read_text(o.home() / ".corvantis" / "todos.json")), json{"pulled"});
  // Answered by the running server, so its bus in memory was replaced too and not just the file.
  EXPECT_EQ(json::parse(testing_support::get(o.server->base() + "/api/bus").body), remote);

  // The next number follows the highest one pulled, 3. A server still counting from its own bus
  // would give 2, a number the pulled messages already use.
  ASSERT_EQ(json::parse(post("after").body)["seq"], 4);
  auto file = json::parse(read_text(o.home() / ".corvantis" / "bus.json"));
  // Three pulled messages and the new one: the "local" message is gone, as the store's copy won.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[0]["text"], "remote");
  EXPECT_EQ(file[3]["text"], "after");

  // Configured already: the save probes again but pulls nothing.
  EXPECT_EQ(o.post("/api/setup/supabase", {{"secret", secret}}).body, R"({"ok":true,"pulled":false})");
}

// The store's copy wins in this pull, except a row this build does not
// read: the good local file stays, the row's value is kept beside it, and
// the file goes to the store in the row's place.
TEST(Onboarding, TheFirstSavesPullSendsAGoodFileOverARowItDoesNotRead) {
  testing_support::Supabase sb;
  const auto secret = sb.env().at("SUPABASE_SECRET");
  TempDir home;
  const auto dir = home.path() / ".corvantis";
  write_text(dir / "todos.json", R"([{"id":"t1","text":"mine"}])");
  // Both rows are valid JSON but objects, a shape this build does not accept for these files. One
  // has a good local file beside it and the other has none, so the two outcomes can be compared.
  sb.db.sql(
      "insert into corvantis_store (key, value, updated_ms) values ('todos.json', '{\"newer\": true}', 1), "
      "('flows.json', '{\"newer\": true}', 1);");
  Onboard o(Env{{"SUPABASE_URL", sb.rest.base()}}, home.path());
  // The pull counts as done although neither row was written to its file.
  ASSERT_EQ(o.post("/api/setup/supabase", {{"secret", secret}}).body, R"({"ok":true,"pulled":true})");
  EXPECT_EQ(json::parse(read_text(dir / "todos.json")), json::parse(R"([{"id":"t1","text":"mine"}])"));
  // The date in the name comes from the row's updated_ms: 1 ms after the epoch, cut to whole
  // seconds, is 19700101T000000Z. The row's value is kept as indented JSON, so nothing is lost
  // when the local file takes its place.
  EXPECT_EQ(read_text(dir / "todos.json.damaged-row-19700101T000000Z"), "{\n  \"newer\": true\n}");
  // The file may reach the store after the reply to the save, so the row is polled. The expected
  // text has the spacing PostgreSQL gives jsonb, and the line feed comes from the query's output.
  EXPECT_TRUE(testing_support::eventually([&] {
    return sb.db.sql("select value::text from corvantis_store where key = 'todos.json'") ==
           "[{\"id\": \"t1\", \"text\": \"mine\"}]\n";
  })) << o.server->err();
  // Without a local file the row stays, and so does its refusal.
  EXPECT_FALSE(fs::exists(dir / "flows.json"));
  EXPECT_FALSE(fs::exists(dir / "flows.json.damaged-row-19700101T000000Z"));
  // For the row without a local file the refusal is reported in the server's error output, and no
  // copy is set aside because the row itself stays in the store.
  EXPECT_NE(o.server->err().find("restore flows.json: a damaged row, not written: "), std::string::npos);
}

}  // namespace
