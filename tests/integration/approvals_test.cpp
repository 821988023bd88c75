// Permission prompts held for a decision, driven by the real hook command
// (bash and curl) against the running server, and passkeys registered and
// used through the routes with real P-256 keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "core/files.hpp"
#include "support/approval_helpers.hpp"
#include "support/authenticator.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

using namespace corvantis;

// POSIX leaves it to the program to declare this variable. Hook copies it to build the environment
// of its command.
extern char** environ;

namespace {
using namespace std::chrono_literals;
using testing_support::allow_with;
using testing_support::Authenticator;
using testing_support::decide;
using testing_support::hook_command;
using testing_support::origin_of;
using testing_support::register_key;
using testing_support::ServerProcess;

// Compared with everything the hook command prints, so key order and the absence of a newline
// count too.
const std::string kAllow =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
const std::string kDeny =
    R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Denied from Corvantis"},"hookEventName":"PermissionRequest"}})";
// The same text answers a late decision whether the prompt was already decided or its wait ran
// out.
const std::string kGone = "that prompt is gone (answered in the terminal or timed out)";

// A complete, valid prompt that tests change one field at a time. Its session id belongs to no
// live session, so the listed name is null.
nlohmann::json prompt(const std::string& tool = "Bash") {
  return {{"hook_event_name", "PermissionRequest"},
          {"session_id", "6f1c2a4e-0000-4000-8000-000000000001"},
          {"transcript_path", "/tmp/t.jsonl"},
          {"cwd", "/work/project"},
          {"permission_mode", "default"},
          {"tool_name", tool},
          {"tool_input", {{"command", "rm -rf build"}, {"description", "Clean the build"}}}};
}

// The hook command run as the agent runs it: bash with the hook input on
// standard input, in a process group of its own so that a test can kill it
// like an agent that was stopped.
class Hook {
 public:
  // The wait is passed as an environment variable. An empty optional leaves the variable unset, so
  // the command uses its own default, while an empty string sets it to nothing;
  // WaitsRunOutWithNoDecision tests both.
  Hook(unsigned short port, const nlohmann::json& input, std::optional<std::string> wait) {
    std::vector<std::string> env;
    // Drops any value inherited from the shell running the tests, which would otherwise stand in
    // for the default when wait is empty.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("CORVANTIS_APPROVAL_WAIT=")) env.emplace_back(*e);
    if (wait) env.push_back("CORVANTIS_APPROVAL_WAIT=" + *wait);
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the ends meant for this process. If it held
    // the write end of its own input, it would not see that input end, and a second hook could
    // hold on to pipes of the first.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = testing_support::Child({"/bin/bash", "-c", hook_command(port)}, env, {in[0], out[1], -1});
    close(in[0]);
    // The child must be left as the holder of this write end. While a copy stayed open here, the
    // read in output() would not reach end of file, even after the command had ended.
    close(out[1]);
    out_ = out[0];
    const auto text = input.dump();
    // One write is enough because the prompts are far smaller than a pipe's buffer; a short write
    // is reported and not retried.
    if (write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write";
    // Closing the pipe marks the end of the hook input for the command, which reads it from
    // standard input.
    close(in[1]);
  }
  // Killing here means that a test leaving early through an ASSERT does not leave its command
  // waiting on the server.
  ~Hook() {
    child_.kill();
    if (out_ >= 0) close(out_);
  }

  // Waits for the command to end; what it printed. Its exit status must be 0.
  std::string output(int timeout_ms = 60000) {
    std::string text;
    // One deadline for the whole read: the time left is worked out anew on each round, so output
    // arriving in pieces does not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // A poll result of 0 (time ran out) and of -1 (error) both count as failure. The function
      // returns without waiting for the child, which might still be running and block the test.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "hook command did not end";
        return text;
      }
      char buf[4096];
      auto n = read(out_, buf, sizeof buf);
      // A read of 0 means that the last write end has been closed, which is the normal way out of
      // the loop.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // Reached after the output has ended. The status must be 0 even when there was no decision, so
    // callers expecting "" also check that the command ended without an error.
    EXPECT_EQ(child_.wait(), 0);
    return text;
  }

  // Ends the command without a decision, leaving the server to notice by itself that its client
  // has gone.
  void kill() { child_.kill(); }

 private:
  testing_support::Child child_;
  // The read end of the command's standard output, owned by this object and closed in the
  // destructor.
  int out_ = -1;
};

nlohmann::json approvals(const ServerProcess& s) {
  auto r = testing_support::get(s.base() + "/api/local/approvals");
  EXPECT_EQ(r.status, 200u);
  return nlohmann::json::parse(r.body);
}

// Polls the list until it holds n prompts.
nlohmann::json wait_listed(const ServerProcess& s, std::size_t n) {
  // On running out of time it returns the last list without a failure, so callers whose next steps
  // depend on the count assert it. The test is for equality, so it can wait for a list to shrink
  // as well as to grow.
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto list = approvals(s);
    if (list.size() == n || std::chrono::steady_clock::now() > end) return list;
    std::this_thread::sleep_for(10ms);
  }
}

// An empty string passes too, so the test that uses it also checks the lengths.
bool url_safe(const std::string& t) {
  return t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// Tries the wrong assertions first against a single held prompt, then the right one. The order
// matters: the first accepted decision removes the prompt, and after that any attempt gets a 404.
TEST(Approvals, AllowNeedsThePasskeyOverThePromptsOwnChallenge) {
  ServerProcess s;
  const Authenticator key;
  register_key(s, key);

  Hook hook(s.port(), prompt(), "30");
  auto list = wait_listed(s, 1);
  ASSERT_EQ(list.size(), 1u);
  const auto item = list[0];
  const auto id = item["id"].get<std::string>();
  const auto challenge = item["challenge"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  // 43 characters of unpadded base64url are what 32 bytes encode to: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(url_safe(id) && url_safe(challenge));
  EXPECT_EQ(item["session"], "6f1c2a4e-0000-4000-8000-000000000001");
  EXPECT_EQ(item["name"], nullptr);  // no live session with that id
  EXPECT_EQ(item["cwd"], "/work/project");
  EXPECT_EQ(item["tool"], "Bash");
  EXPECT_EQ(item["input"], prompt()["tool_input"]);
  EXPECT_TRUE(item["asked"].is_number_integer());

  // Every refused Allow leaves the prompt held, to be decided again.
  auto r = decide(s, id, {{"allow", true}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Allow needs your passkey");
  // An assertion that is null is treated like one that is absent.
  r = decide(s, id, {{"allow", true}, {"assertion", nullptr}});
  EXPECT_EQ(r.body, "Allow needs your passkey");
  // Signed by the registered key, but over another challenge: a genuine signature does not help if
  // it was not made for this prompt.
  r = decide(s, id, allow_with(s, key, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "passkey signed a different challenge");
  // A page on another local port (a dev server an agent started) gets the
  // operator's passkey to sign this very challenge: still refused.
  r = decide(s, id, allow_with(s, key, challenge, "http://localhost:" + std::to_string(s.port() + 1)));
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "passkey was used from another origin");
  r = decide(s, id, allow_with(s, Authenticator(), challenge));
  // The challenge and origin are right this time; the key is a new one that was not registered.
  EXPECT_EQ(r.body, "that passkey isn't registered with Corvantis");
  EXPECT_EQ(approvals(s).size(), 1u);
  // Since the challenge stays the same through refusals, a page that already shows the prompt can
  // try again without reloading the list.
  EXPECT_EQ(approvals(s)[0]["challenge"], challenge);  // never changes

  r = decide(s, id, allow_with(s, key, challenge));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Waits for the command to end, so it shows that the decision released the held request and did
  // not merely clear the list.
  EXPECT_EQ(hook.output(), kAllow);
  EXPECT_EQ(approvals(s), nlohmann::json::array());

  // The same kind of assertion that was just accepted no longer finds a prompt, so an approval
  // cannot be used twice.
  r = decide(s, id, allow_with(s, key, challenge));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, kGone);
}

TEST(Approvals, DenyNeedsNoPasskeyAndEachPromptHearsOnlyItsOwnDecision) {
  ServerProcess s;  // no passkey registered: Deny still works
  Hook first(s.port(), prompt("Bash"), "30");
  // Waiting here makes sure the first prompt is held before the second arrives, so the two really
  // overlap.
  wait_listed(s, 1);
  Hook second(s.port(), prompt("Write"), "30");
  auto list = wait_listed(s, 2);
  ASSERT_EQ(list.size(), 2u);
  std::string bash_id, write_id;
  // The conditional yields one of the two strings as an lvalue, so each id is stored by its tool
  // without relying on the order of the list.
  for (const auto& p : list) (p["tool"] == "Bash" ? bash_id : write_id) = p["id"].get<std::string>();

  // With no passkey registered at all, an Allow is still refused, and the prompt stays for the
  // Deny that follows.
  auto r = decide(s, write_id, {{"allow", true}, {"assertion", Authenticator().assertion({.challenge = "x"})}});
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "that passkey isn't registered with Corvantis");

  // An assertion sent with a Deny is not looked at.
  r = decide(s, write_id, {{"allow", false}, {"assertion", Authenticator().assertion({.challenge = "x"})}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(second.output(), kDeny);
  list = approvals(s);
  ASSERT_EQ(list.size(), 1u);
  // The other prompt is still waiting after its neighbour was decided, so a decision reaches the
  // prompt with that id and no other.
  EXPECT_EQ(list[0]["id"], bash_id);

  EXPECT_EQ(decide(s, write_id, {{"allow", false}}).status, 404u);
  EXPECT_EQ(decide(s, bash_id, {{"allow", false}}).status, 200u);
  EXPECT_EQ(first.output(), kDeny);
}

TEST(Approvals, DecisionBodiesAreChecked) {
  ServerProcess s;
  Hook hook(s.port(), prompt(), "30");
  const auto id = wait_listed(s, 1)[0]["id"].get<std::string>();
  const auto url = s.base() + "/api/local/approvals/" + id;
  struct Case {
    // Kept as raw text because a JSON object could hold neither the repeated "allow" key nor the
    // broken "{". Text that does not parse is a 400; text that parses into the wrong shape is a
    // 422.
    std::string body;
    unsigned status;
  } cases[] = {
      {"{}", 422},
      {R"({"allow":"yes"})", 422},
      {R"({"allow":false,"allow":false})", 422},
      {R"({"allow":true,"assertion":{"id":"a"}})", 422},
      {"{", 400},
  };
  for (const auto& c : cases) {
    auto r = testing_support::request("POST", url, c.body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  // The body is valid here, so the content type alone causes the refusal.
  EXPECT_EQ(testing_support::request("POST", url, R"({"allow":false})", {{"content-type", "text/plain"}}).status, 415u);
  // None of the bodies above decided the prompt, not even those that contained "allow":false.
  EXPECT_EQ(approvals(s).size(), 1u);
  EXPECT_EQ(decide(s, "nope", {{"allow", false}}).status, 404u);
  // An unknown extra field is ignored, unlike a repeated or mistyped known one.
  EXPECT_EQ(decide(s, id, {{"allow", false}, {"extra", 1}}).status, 200u);
  EXPECT_EQ(hook.output(), kDeny);
}

TEST(Approvals, InputsThatAreNotPromptsAreNotHeld) {
  ServerProcess s;
  // These two lambdas each spoil one field of a valid prompt, so that a case fails for that field
  // alone.
  auto without = [](const char* key) {
    auto p = prompt();
    p.erase(key);
    return p;
  };
  auto with = [](const char* key, nlohmann::json v) {
    auto p = prompt();
    p[key] = std::move(v);
    return p;
  };
  const nlohmann::json cases[] = {
      with("hook_event_name", "PreToolUse"),
      without("hook_event_name"),
      without("tool_name"),
      with("tool_name", ""),
      with("tool_name", 7),
      prompt("ExitPlanMode"),
      prompt("AskUserQuestion"),
      nlohmann::json::array(),
      "PermissionRequest",
  };
  for (const auto& c : cases) {
    Hook hook(s.port(), c, "30");
    // Printing nothing while exiting with 0 gives the agent no decision. Were the input held
    // instead, the command would wait out its 30 seconds.
    EXPECT_EQ(hook.output(), "") << c;
    // The same input sent directly shows the status that the command hides: 204, at once, despite
    // the wait asked for.
    auto r = testing_support::send_json("POST", s.base() + "/api/hook/permission?wait=30", c);
    EXPECT_EQ(r.status, 204u) << c;
  }
  EXPECT_EQ(approvals(s), nlohmann::json::array());
}

TEST(Approvals, MissingInputAndFolderAreListedAsNull) {
  ServerProcess s;
  auto p = prompt("mcp__corvantis__send_message");
  // None of these three fields is needed for a prompt to be held; the missing session becomes an
  // empty string, while the other two become null.
  p.erase("tool_input");
  p.erase("cwd");
  p.erase("session_id");
  Hook hook(s.port(), p, "30");
  auto item = wait_listed(s, 1)[0];
  EXPECT_EQ(item["input"], nullptr);
  EXPECT_EQ(item["cwd"], nullptr);
  EXPECT_EQ(item["session"], "");
  EXPECT_EQ(item["tool"], "mcp__corvantis__send_message");
  // Deciding it releases the command; otherwise output() would have to sit through the 30 seconds
  // and then find nothing.
  decide(s, item["id"].get<std::string>(), {{"allow", false}});
  EXPECT_EQ(hook.output(), kDeny);
}

// One second of a hook's wait lasts 10 ms here.
ServerProcess fast_server() {
  // So a wait of 30 lasts 0.3 s and the default of 90 lasts 0.9 s, which lets the tests below see
  // waits run out without long pauses.
  return ServerProcess(ServerProcess::Options{.env = {{"CORVANTIS_APPROVAL_SECOND_MS", "10"}}});
}

TEST(Approvals, WaitsRunOutWithNoDecision) {
  auto s = fast_server();
  // 0, 30 and unreadable waits (90) end by themselves, with nothing printed
  // for the agent, and leave no prompt behind.
  for (const char* wait : {"0", "30", "abc", "-5", ""}) {
    // Passed as a string even when empty, so the variable is set to "" here; leaving it unset is
    // the separate case below.
    Hook hook(s.port(), prompt(), std::string(wait));
    EXPECT_EQ(hook.output(), "") << wait;
    EXPECT_EQ(approvals(s), nlohmann::json::array()) << wait;
  }
  {
    Hook hook(s.port(), prompt(), std::nullopt);  // the command's own default
    EXPECT_EQ(hook.output(), "");
  }
}

TEST(Approvals, ALongWaitIsCappedNotRefused) {
  auto s = fast_server();
  // 9999 seconds is held for 580 (5.8 s here): still held well after a
  // default wait (0.9 s here) would have run out.
  Hook hook(s.port(), prompt(), "9999");
  const auto id = wait_listed(s, 1)[0]["id"].get<std::string>();
  // 1.5 s lies between the two possible ends, 0.9 s for a default wait and 5.8 s for the capped
  // one, with room on both sides for a slow machine.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(approvals(s).size(), 1u);
  EXPECT_EQ(decide(s, id, {{"allow", false}}).status, 200u);
  EXPECT_EQ(hook.output(), kDeny);
}

TEST(Approvals, DecisionAfterTheTimeOutIsRefused) {
  auto s = fast_server();
  Hook hook(s.port(), prompt(), "30");
  const auto id = wait_listed(s, 1)[0]["id"].get<std::string>();
  // Serves as the wait for the time-out: once the command has ended with no output, the 0.3 s are
  // over and the decision below is certain to come late.
  EXPECT_EQ(hook.output(), "");
  auto r = decide(s, id, {{"allow", false}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, kGone);
}

TEST(Approvals, APromptWhoseClientWentAwayLeavesTheList) {
  ServerProcess s;
  // Waits of 500 seconds are far longer than the 30 that wait_listed allows, so a prompt leaving
  // the list in this test cannot have timed out.
  Hook stays(s.port(), prompt("Bash"), "500");
  wait_listed(s, 1);
  Hook killed(s.port(), prompt("Write"), "500");
  auto list = wait_listed(s, 2);
  ASSERT_EQ(list.size(), 2u);
  std::string write_id;
  for (const auto& p : list)
    if (p["tool"] == "Write") write_id = p["id"].get<std::string>();
  killed.kill();
  list = wait_listed(s, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tool"], "Bash");
  // The prompt of the killed command is gone for decisions too, not just hidden from the list.
  EXPECT_EQ(decide(s, write_id, {{"allow", false}}).status, 404u);
  EXPECT_EQ(decide(s, list[0]["id"].get<std::string>(), {{"allow", false}}).status, 200u);
  EXPECT_EQ(stays.output(), kDeny);
}

// Goes through registration from an empty start: attempts that fail, two competing challenges, one
// success, then the refusals that follow from having a key. The success must come after the
// failures, because once a key is stored no new challenge is given out.
TEST(Passkeys, RegistrationFlow) {
  ServerProcess s;
  const auto base = s.base();
  auto get = [&] { return nlohmann::json::parse(testing_support::get(base + "/api/passkey").body); };
  auto challenge = [&] {
    // The route takes no input, so it accepts a body that is not JSON.
    auto r = testing_support::request("POST", base + "/api/passkey/challenge", "ignored");
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body);
  };
  auto post = [&](const nlohmann::json& body) {
    return testing_support::send_json("POST", base + "/api/passkey", body);
  };
  const Authenticator key;

  EXPECT_EQ(get(), (nlohmann::json{{"keys", nlohmann::json::array()}, {"rp", "localhost"}}));
  // Right in its origin, but sent before any challenge was asked for, so there is no registration
  // to complete.
  auto r = post(key.registration("x", origin_of(s)));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "start registration first");

  auto c = challenge();
  EXPECT_EQ(c["rp"], "localhost");
  EXPECT_EQ(c["challenge"].get<std::string>().size(), 43u);
  // 22 characters are what 16 bytes encode to in unpadded base64url.
  EXPECT_EQ(c["user"].get<std::string>().size(), 22u);

  // Each failure uses the challenge up.
  struct Case {
    nlohmann::json body;
    std::string message;
  };
  // Swaps in the public key of another curve while the rest still claims ES256, so the key itself
  // has to be examined and not just the stated algorithm.
  auto p384_body = [&](const std::string& ch) {
    auto b = key.registration(ch, origin_of(s));
    b["spki"] = Authenticator("P-384").spki();
    return b;
  };
  auto bad_id = [&](const std::string& ch) {
    auto b = key.registration(ch, origin_of(s));
    // "+" and "/" belong to the standard base64 alphabet; the URL form uses "-" and "_" in their
    // place.
    b["id"] = "a+b/";
    return b;
  };
  auto bad_cd = [&](const std::string& ch) {
    auto b = key.registration(ch, origin_of(s));
    b["client_data"] = "e30=e30";
    return b;
  };
  // Functions and not finished bodies, because a challenge lasts for one attempt and each case has
  // to be built around a fresh one.
  const std::vector<std::pair<std::function<nlohmann::json(const std::string&)>, std::string>> failures = {
      {[&](const std::string& ch) { return key.registration(ch, "http://localhost:3000"); },
       "passkey was used from another origin"},
      {[&](const std::string& ch) { return key.registration(ch, origin_of(s), -257); },
       "this passkey doesn't use ES256 (P-256)"},
      {p384_body, "unreadable public key"},
      {bad_id, "bad credential id"},
      {bad_cd, "bad base64"},
  };
  for (const auto& [make, message] : failures) {
    const auto ch = challenge()["challenge"].get<std::string>();
    r = post(make(ch));
    EXPECT_EQ(r.status, 400u) << message;
    EXPECT_EQ(r.body, message);
    // A faultless registration over the same challenge now fails too, which shows that the bad
    // attempt used it up.
    r = post(key.registration(ch, origin_of(s)));
    EXPECT_EQ(r.body, "start registration first") << message;
  }

  // Only the newer of two challenges registers.
  const auto older = challenge()["challenge"].get<std::string>();
  const auto newer = challenge()["challenge"].get<std::string>();
  // Asking for the newer challenge replaced the older one. This mismatch is a failed attempt as
  // well and uses up the newer, so a third is requested for the success.
  r = post(key.registration(older, origin_of(s)));
  EXPECT_EQ(r.body, "passkey signed a different challenge");
  const auto again = challenge()["challenge"].get<std::string>();
  r = post(key.registration(again, origin_of(s)));
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  (void)newer;

  // The file: one record, keys in order, indented by two spaces.
  auto text = files::read_file(s.home() / ".corvantis" / "passkeys.json");
  ASSERT_TRUE(text);
  // The ordered type keeps keys as they stand in the file; the plain one would sort them and make
  // the check on their order meaningless.
  auto stored = nlohmann::ordered_json::parse(*text);
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created", "id", "spki"}));
  EXPECT_EQ(stored[0]["id"], key.id());
  EXPECT_EQ(stored[0]["spki"], key.spki());
  // Writing the parsed record out again gives the same bytes, which fixes the indentation and
  // rules out a trailing newline.
  EXPECT_EQ(*text, stored.dump(2));

  auto listed = get();
  ASSERT_EQ(listed["keys"].size(), 1u);
  // The list gives the id and the creation time; the public key stays in the file.
  EXPECT_EQ(listed["keys"][0], (nlohmann::json{{"created", stored[0]["created"]}, {"id", key.id()}}));

  r = testing_support::request("POST", base + "/api/passkey/challenge");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "a passkey is already registered; delete ~/.corvantis/passkeys.json to start over");
  r = post(key.registration(again, origin_of(s)));
  EXPECT_EQ(r.status, 409u);
  // The challenge in this body was spent by the success, yet the answer is 409 and not "start
  // registration first": the check for an existing key comes before the one on the challenge.
  EXPECT_EQ(r.body, "a passkey is already registered");
}

TEST(Passkeys, AnExpiredRegistrationMustStartAgain) {
  // A lifetime of 0 ms makes a registration expire as soon as it starts; the short sleep below
  // makes sure that the clock has moved on.
  ServerProcess s(ServerProcess::Options{.env = {{"CORVANTIS_PASSKEY_REGISTRATION_MS", "0"}}});
  auto c = testing_support::request("POST", s.base() + "/api/passkey/challenge");
  const auto ch = nlohmann::json::parse(c.body)["challenge"].get<std::string>();
  std::this_thread::sleep_for(5ms);
  const Authenticator key;
  auto r = testing_support::send_json("POST", s.base() + "/api/passkey", key.registration(ch, origin_of(s)));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "registration expired; try again");
  r = testing_support::send_json("POST", s.base() + "/api/passkey", key.registration(ch, origin_of(s)));
  // Expiry uses the challenge up as well, so the second attempt is told to start over.
  EXPECT_EQ(r.body, "start registration first");
}

TEST(Passkeys, AFileWithoutKeysIsReplacedButAnUnreadableOneIsNot) {
  // An object instead of a list, broken JSON and an empty file. Each gets a server and home of its
  // own, as the registration replaces the file.
  for (const char* content : {R"({"id":"x"})", "[{broken", ""}) {
    ServerProcess s;
    ASSERT_TRUE(files::write_local(s.home() / ".corvantis" / "passkeys.json", content));
    EXPECT_EQ(nlohmann::json::parse(testing_support::get(s.base() + "/api/passkey").body)["keys"],
              nlohmann::json::array());
    const Authenticator key;
    register_key(s, key);
    auto stored = nlohmann::json::parse(*files::read_file(s.home() / ".corvantis" / "passkeys.json"));
    EXPECT_EQ(stored[0]["id"], key.id()) << content;
  }
  // A file that is there but cannot be read may hold the operator's key:
  // no registration may replace it.
  ServerProcess s;
  // A directory in the file's place cannot be read as a file whoever runs the test, whereas
  // removed permissions would not stop root.
  std::filesystem::create_directories(s.home() / ".corvantis" / "passkeys.json");
  auto r = testing_support::request("POST", s.base() + "/api/passkey/challenge");
  // Refused at the challenge already, so registration does not get as far as writing anything.
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("passkeys.json"), std::string::npos) << r.body;
}

}  // namespace
