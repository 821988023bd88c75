#include "services/gitstate.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "run_task.hpp"
#include "support/fakes.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeBin;
using testing_support::run_task;
using testing_support::TempDir;

// `git` is the real program behind a recording wrapper, so tests can count
// the runs; `gh` is a fake.
class GitState : public ::testing::Test {
 protected:
  // The wrapper names the real git by its full path, so it does not start itself again. Ten
  // minutes of cache age means nothing expires within a test unless the test lowers it.
  void SetUp() override {
    for (const auto& [k, v] : fakes.env()) ::setenv(k.c_str(), v.c_str(), 1);
    fakes.set_script("git", "exec /usr/bin/git \"$@\"");
    ::setenv("CORVANTIS_GIT_CACHE_MS", "600000", 1);
    ::setenv("CORVANTIS_PR_CACHE_MS", "600000", 1);
  }
  // Prepares repositories with the real git directly, past the wrapper, so setup never shows up in
  // git_runs(). The name, address and first branch are given on the command line to make commits
  // and "main" independent of the machine's own git settings. A failed assertion leaves only this
  // helper, not the test that called it.
  void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@e", "-c",
                               "init.defaultBranch=main", "-c", "advice.detachedHead=false"});
    auto r = testing_support::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void commit(const fs::path& dir, const std::string& file) {
    testing_support::write_text(dir / file, file);
    git(dir, {"add", file});
    git(dir, {"commit", "-q", "-m", file});
  }
  std::optional<gitstate::Local> local(const std::string& folder) { return run_task(gitstate::local(folder)); }
  std::size_t git_runs() { return fakes.calls("git").size(); }

  TempDir tmp;
  FakeBin fakes{{"git", "gh"}};
};

// Each clone commits after their common start: b pushes "two", a makes "three" and "four" and then
// fetches, which leaves a two ahead and one behind. One untracked and one changed file make it
// dirty by 2.
TEST_F(GitState, AheadBehindDirtyAndTheGitHubRemote) {
  const auto up = tmp.path() / "up.git", a = tmp.path() / "a", b = tmp.path() / "b";
  git(tmp.path(), {"init", "-q", "--bare", up.string()});
  git(tmp.path(), {"clone", "-q", up.string(), a.string()});
  commit(a, "one");
  git(a, {"push", "-q", "-u", "origin", "main"});
  git(tmp.path(), {"clone", "-q", up.string(), b.string()});
  commit(b, "two");
  git(b, {"push", "-q"});
  commit(a, "three");
  commit(a, "four");
  git(a, {"fetch", "-q"});
  testing_support::write_text(a / "untracked", "x");
  testing_support::write_text(a / "one", "changed");
  // Comes after the fetch, which needs the real origin. From here on the address only serves to
  // yield the repository name.
  git(a, {"remote", "set-url", "origin", "git@github.com:acme/widget.git"});

  EXPECT_EQ(local(a.string()), (gitstate::Local{"main", 2, 2, 1, "acme/widget"}));
  EXPECT_EQ(gitstate::to_json(*local(a.string())).dump(),
            R"({"branch":"main","dirty":2,"ahead":2,"behind":1,"repo":"acme/widget"})");

  // A branch without an upstream, and a detached HEAD.
  git(a, {"checkout", "-q", "-b", "feature"});
  git(b, {"checkout", "-q", "--detach"});
  // b has not been asked about before, so no cached answer is in the way. Its origin is a local
  // path, hence no repository name.
  EXPECT_EQ(local(b.string()), (gitstate::Local{"HEAD", 0, 0, 0, std::nullopt}));
  ::setenv("CORVANTIS_GIT_CACHE_MS", "0", 1);
  // The folder was summarized above as "main"; the new branch is seen only because the cache age
  // is now 0.
  auto feature = local(a.string());
  ASSERT_TRUE(feature);
  EXPECT_EQ(feature->branch, "feature");
  EXPECT_EQ(feature->ahead, 0u);
  EXPECT_EQ(feature->behind, 0u);
}

TEST_F(GitState, NoWorkTreeIsCachedAndOddFoldersRunNothing) {
  const auto plain = tmp.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(local(plain.string()), std::nullopt);
  const auto runs = git_runs();
  // All four commands run even though the folder is no repository. The second call adds none, so
  // "no summary" is itself a cached answer.
  EXPECT_EQ(runs, 4u);
  EXPECT_EQ(local(plain.string()), std::nullopt);
  EXPECT_EQ(git_runs(), runs);

  // An empty or relative folder would make git describe the server's own
  // folder: no summary, and no git at all.
  for (const char* odd : {"", "relative/dir", "."}) EXPECT_EQ(local(odd), std::nullopt) << odd;
  EXPECT_EQ(git_runs(), runs);
}

// The counts come as behind, tab, ahead: "3\t5" is 5 ahead and 3 behind. They are taken together
// or not at all, so "3\tfive" gives 0 and 0, as do a negative number and 4294967296, one more than
// 32 bits hold. A missing branch becomes HEAD and blank lines are not changes, but without the
// list of changes there is no summary.
TEST(GitStateSummary, OutputsOfTheFourCommands) {
  struct Case {
    std::optional<std::string> branch, changes, counts, remote;
    std::optional<gitstate::Local> want;
  } cases[] = {
      {"main", "", "3\t5", std::nullopt, gitstate::Local{"main", 0, 5, 3, std::nullopt}},
      {"main", " M a\n?? b\nA  c\n", " 3 \t 5 ", "https://github.com/acme/widget/",
       gitstate::Local{"main", 3, 5, 3, "acme/widget"}},
      {std::nullopt, "x\r\n\r\ny", "3 5", "https://gitlab.com/acme/widget", gitstate::Local{"HEAD", 2, 0, 0, {}}},
      {"b", "", "+3\t+5", std::nullopt, gitstate::Local{"b", 0, 5, 3, {}}},
      {"b", "", "3\tfive", std::nullopt, gitstate::Local{"b", 0, 0, 0, {}}},
      {"b", "", "-1\t2", std::nullopt, gitstate::Local{"b", 0, 0, 0, {}}},
      {"b", "", "4294967296\t2", std::nullopt, gitstate::Local{"b", 0, 0, 0, {}}},
      {"b", std::nullopt, "1\t1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gitstate::summarize_local(c.branch, c.changes, c.counts, c.remote), c.want) << c.changes.value_or("-");
}

// Only the end of the output is trimmed, so the two leading spaces stay, and a byte that is not
// UTF-8 becomes U+FFFD. A program that succeeds silently gives an empty string, which must stay
// distinct from the missing value of a failed or absent one.
TEST_F(GitState, RunTrimsTheOutputSetsThePromptsOffAndKillsAtTheLimit) {
  fakes.set_script("gh",
                   "printf '  %s %s %s\\xff \\n\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_OPTIONAL_LOCKS\" "
                   "\"$GH_PROMPT_DISABLED\"; exit 0");
  EXPECT_EQ(run_task(gitstate::run("gh", {}, std::chrono::seconds(5))), "  0 0 1\xEF\xBF\xBD");
  EXPECT_EQ(fakes.calls("gh").at(0).stdin_text, "");

  fakes.set_script("gh", "exit 3");
  EXPECT_EQ(run_task(gitstate::run("gh", {}, std::chrono::seconds(5))), std::nullopt);
  fakes.set_script("gh", "exit 0");
  EXPECT_EQ(run_task(gitstate::run("gh", {}, std::chrono::seconds(5))), "");
  EXPECT_EQ(run_task(gitstate::run("no-such-program-here", {}, std::chrono::seconds(5))), std::nullopt);

  // Time for the fake (bash) to start and write its pid on a loaded machine.
  fakes.set_script("gh", "echo $$ > \"$dir/pid\"; exec sleep 30");
  EXPECT_EQ(run_task(gitstate::run("gh", {}, std::chrono::milliseconds(2000))), std::nullopt);
  const auto pid = testing_support::read_text(std::getenv("CORVANTIS_FAKE_DIR") + std::string("/pid"));
  ASSERT_FALSE(pid.empty());
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // exists, so this also requires it to be reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the child outlived its time limit";
}

// One pull request in an array, as gh lists them; the given fields replace the defaults or add to
// them.
json pr_with(json fields) {
  json p = {{"number", 7}, {"title", "Fix it"}, {"state", "OPEN"}, {"url", "https://github.com/acme/widget/pull/7"}};
  for (auto& [k, v] : fields.items()) p[k] = v;
  return json::array({p});
}

TEST(GitStateSummary, PullRequestStateChecksAndPreview) {
  EXPECT_EQ(gitstate::summarize_pr(json::array()), std::nullopt);
  EXPECT_EQ(gitstate::summarize_pr(json::object()), std::nullopt);
  EXPECT_EQ(gitstate::summarize_pr(pr_with({{"number", "7"}})), std::nullopt);
  EXPECT_EQ(gitstate::summarize_pr(pr_with({{"number", -7}})), std::nullopt);
  // The draft mark only matters while the request is open: a merged one stays MERGED. States are
  // put in upper case.
  EXPECT_EQ(gitstate::summarize_pr(pr_with({{"isDraft", true}}))->state, "DRAFT");
  EXPECT_EQ(gitstate::summarize_pr(pr_with({{"isDraft", true}, {"state", "merged"}}))->state, "MERGED");
  EXPECT_EQ(gitstate::summarize_pr(pr_with({{"state", "closed"}}))->state, "CLOSED");

  const json rollup = json::array({
      // One check run three times: the latest start counts, whatever the order.
      {{"workflowName", "ci"}, {"name", "test"}, {"startedAt", "2026-01-01T10:00:00Z"}, {"conclusion", "FAILURE"}},
      {{"workflowName", "ci"}, {"name", "test"}, {"startedAt", "2026-01-01T12:00:00Z"}, {"conclusion", "SUCCESS"}},
      {{"workflowName", "CI"}, {"name", "TEST"}, {"startedAt", "2026-01-01T11:00:00Z"}, {"conclusion", "FAILURE"}},
      {{"workflowName", "ci"}, {"name", "lint"}, {"status", "IN_PROGRESS"}, {"conclusion", ""}},
      {{"context", "deploy"}, {"state", "PENDING"}},
      {{"workflowName", "ci"}, {"name", "boot"}, {"conclusion", "STARTUP_FAILURE"}},
      {{"workflowName", "ci"}, {"name", "docs"}, {"conclusion", "skipped"}},
      {{"context", "odd"}, {"status", "COMPLETED"}},
  });
  const auto checks = gitstate::summarize_pr(pr_with({{"statusCheckRollup", rollup}}))->checks;
  // Two passed (test by its 12:00 run, and the skipped docs), one failed (boot), three pending
  // (lint, deploy, and "odd", which completed without a conclusion). Workflow and check names are
  // matched without regard to case; otherwise the 11:00 run would count as a second failure.
  EXPECT_EQ(checks, (gitstate::Checks{2, 1, 3}));

  // The last comment with a fitting address wins, and a body that is not text is passed over. The
  // word "preview" must stand in the host, not in the path, while a vercel.app host fits without
  // it. An address ends at a bracket, a bar or a no-break space.
  auto preview = [](json comments) { return gitstate::summarize_pr(pr_with({{"comments", comments}}))->preview; };
  EXPECT_EQ(preview(json::array({{{"body", "see https://docs.example.com/a and https://app-preview.example.com/x"}}})),
            "https://app-preview.example.com/x");
  EXPECT_EQ(preview(json::array({{{"body", "[site](https://widget-git-fix.vercel.app)"}}})),
            "https://widget-git-fix.vercel.app");
  EXPECT_EQ(preview(json::array({{{"body", "https://old-preview.example.com"}},
                                 {{"body", "https://new-preview.example.com/p|x"}},
                                 {{"body", 5}}})),
            "https://new-preview.example.com/p");
  EXPECT_EQ(preview(json::array({{{"body", "https:// https://x.example.com/preview"}}})), std::nullopt);
  EXPECT_EQ(preview(json::array({{{"body", "https://a-preview.example.com\u00a0more"}}})),
            "https://a-preview.example.com");
  EXPECT_EQ(preview("nope"), std::nullopt);
}

// Long-lived branches, HEAD and malformed names are turned away before gh is started, which the
// empty call list confirms. The later steps change what gh would answer, so getting the old answer
// again proves it came from the cache.
TEST_F(GitState, PullRequestLookupsAreCheckedAndCached) {
  for (const auto& [repo, branch] : std::vector<std::pair<std::string, std::string>>{
           {"acme/widget", "main"},
           {"acme/widget", "master"},
           {"acme/widget", "stage"},
           {"acme/widget", "HEAD"},
           {"acme/widget", ""},
           {"acmewidget", "fix"},
           {"acme/wid get", "fix"},
           {"acme/widget", "-fix"},
           {"acme/widget", "a..b"},
           {"acme/widget", "a b"},
           {"acme/widget", "a:b"},
       })
    EXPECT_EQ(run_task(gitstate::pr(repo, branch)), std::nullopt) << repo << " " << branch;
  EXPECT_TRUE(fakes.calls("gh").empty());

  fakes.set_output("gh", pr_with({{"isDraft", true}}).dump());
  auto first = run_task(gitstate::pr("acme/widget", "fix-1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "DRAFT");
  EXPECT_EQ(run_task(gitstate::pr("acme/widget", "fix-1")), first);
  auto calls = fakes.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"pr", "list", "-R", "acme/widget", "--head", "fix-1", "--state", "all", "--limit",
                                      "1", "--json", "number,title,state,url,isDraft,statusCheckRollup,comments"}));

  // A failed lookup is cached too.
  fakes.set_output("gh", "not json");
  EXPECT_EQ(run_task(gitstate::pr("acme/widget", "fix-2")), std::nullopt);
  fakes.set_output("gh", pr_with({}).dump());
  EXPECT_EQ(run_task(gitstate::pr("acme/widget", "fix-2")), std::nullopt);
  EXPECT_EQ(fakes.calls("gh").size(), 2u);
}

// Two layers of optional: the outer one says whether there is an entry, the inner one whether the
// lookup had found anything. This is how a stored failure differs from a key never stored.
TEST(GitStateCache, AgeAndPruning) {
  gitstate::Cache<int> c;
  using std::chrono::milliseconds;
  gitstate::cache_put(c, "a", milliseconds(1000), std::optional<int>(1));
  gitstate::cache_put(c, "none", milliseconds(1000), std::optional<int>());
  EXPECT_EQ(gitstate::cache_get(c, "a", milliseconds(1000)), std::optional<std::optional<int>>(1));
  EXPECT_EQ(gitstate::cache_get(c, "none", milliseconds(1000)),
            std::optional<std::optional<int>>(std::optional<int>()));
  EXPECT_EQ(gitstate::cache_get(c, "b", milliseconds(1000)), std::nullopt);
  // An entry at or past the age counts as absent; a store with that age drops it.
  EXPECT_EQ(gitstate::cache_get(c, "a", milliseconds(0)), std::nullopt);
  // Reading an expired entry leaves it in place. Only the store below, with age 0, removes both
  // old ones and keeps its own.
  EXPECT_EQ(c.entries.size(), 2u);
  gitstate::cache_put(c, "b", milliseconds(0), std::optional<int>(2));
  EXPECT_EQ(c.entries.size(), 1u);
}

}  // namespace
