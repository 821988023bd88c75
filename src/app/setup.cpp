/*
 * Serves the onboarding requests: reports what is in place, saves the Supabase settings, registers
 * this executable as an MCP server through the `claude` CLI and adds a permission hook to that
 * CLI's settings. The requests share their state through files on disk: the env file,
 * settings.json and the onboarded marker. A save of the project settings holds one lock from the
 * write through a test request, and a refused test restores the earlier env file. Our hook is
 * recognised by its command text alone, so hook_command, is_ours, has_hook and with_hook must
 * agree on that text.
 */
#include "app/setup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <mutex>

#include "agents/setup_sql.hpp"
#include "core/async_mutex.hpp"
#include "core/child.hpp"
#include "core/files.hpp"
#include "core/http/server.hpp"
#include "core/rewrite.hpp"
#include "core/store.hpp"
#include "core/supabase.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::setup {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Appears only in the error text for a bad URL; the check itself does not ask for this host, so an
// https address on another domain passes.
constexpr std::string_view kProjectHost = "supabase.co";

// Saves of the project settings write the env file, probe, and may put the
// old file back: one at a time, so that a put-back never undoes another
// save.
runtime::AsyncMutex& save_lock() {
  // Never deleted, so the lock outlives static destruction and a save still running at exit does
  // not touch a destroyed mutex.
  static auto* lock = new runtime::AsyncMutex();
  return *lock;
}

// The two `claude mcp` commands start nothing long, but a hung one must not
// hold the request for ever.
std::chrono::milliseconds claude_limit() {
  // The default of 300000 ms is five minutes, and it applies to each command separately.
  return std::chrono::milliseconds(util::env_ms("CORVANTIS_CLAUDE_MCP_MS", 300000));
}

// The env file as it was before a save: its text and mode, or none.
struct OldEnv {
  bool existed = false;
  std::string text;
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
};

// A missing file is a normal first save and gives an OldEnv with `existed` false. Any other read
// error, or text that isn't UTF-8, is an error, so the caller stops before it has written
// anything.
std::expected<OldEnv, std::string> read_old_env() {
  const auto path = supabase::env_path();
  auto text = files::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return OldEnv{};
    return std::unexpected("~/.corvantis/.env can't be read, so it was left alone: " + text.error().message());
  }
  if (!util::valid_utf8(*text)) return std::unexpected("~/.corvantis/.env isn't UTF-8 text, so it was left alone");
  std::error_code ec;
  auto st = fs::status(path, ec);
  OldEnv old{true, std::move(*text)};
  // When the status can't be read, the mode stays at the default, read and write for the owner
  // only.
  if (!ec) old.mode = st.permissions() & fs::perms::mask;
  return old;
}

// Puts the env file back exactly as it was: its bytes and mode, or no file.
void put_back(const OldEnv& old) {
  // The links are resolved first, so that the removal or write below acts on the file a linked
  // .env leads to and not on the link.
  const auto path = rewrite::through_links(supabase::env_path());
  std::error_code ec;
  // No file before the save means that the save created this one, so undoing it is a removal and
  // not an empty file.
  if (!old.existed) {
    fs::remove(path, ec);
    return;
  }
  // The text goes out under 0600 and gets its old mode only after a successful write, so the
  // restored keys are not open to more readers than before in between.
  if (files::write_local(path, old.text, 0600)) fs::permissions(path, old.mode, fs::perm_options::replace, ec);
}

// An error here means that the command could not be run. A timeout or a failing exit status comes
// back inside the Result, so callers have to check `timed_out` and `ok()` as well.
std::expected<child::Result, std::string> run_claude(std::vector<std::string> args) {
  child::Spec spec;
  spec.argv.push_back(proc::claude_bin());
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // Run from the home directory, so the command does not depend on where the server was started.
  spec.cwd = util::home();
  spec.input = "";
  spec.timeout = claude_limit();
  return child::run(spec);
}

// The hook must reach this very server: the port its listener holds,
// whatever spelling of it the environment gave ("018103").
std::optional<std::uint16_t> hook_port() {
  // Port 0 counts as no listener, and only then is the variable parsed. That order matters for
  // "018103": port_number refuses its six characters, while the listener already holds 18103.
  if (const auto bound = server::bound_port(); bound != 0) return bound;
  return port_number(util::env("CORVANTIS_PORT").value_or("7777"));
}

// Read, change and write of the agent CLI's settings file, under its lock.
err::Result<void> install_hook(const std::string& command) {
  const auto path = rewrite::through_links(settings_path());
  std::lock_guard lock(files::guard(path));
  // Stays an empty object when the file is missing or its top-level value isn't an object. Text
  // that doesn't parse and a file that can't be read return early, before any write.
  json settings = json::object();
  auto text = files::read_file(path);
  if (text) {
    auto parsed = json_read::parse(*text, false);
    if (!parsed)
      return err::invalid("~/.claude/settings.json isn't valid JSON, so it was left alone: " + parsed.error().message);
    if (parsed->is_object()) settings = std::move(*parsed);
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return err::failed("~/.claude/settings.json can't be read, so it was left alone: " + text.error().message());
  }
  with_hook(settings, command);
  if (auto w = rewrite::kept(path, util::dump_pretty(settings)); !w) return err::failed(w.error());
  return {};
}

}  // namespace

fs::path settings_path() {
  return util::home() / ".claude" / "settings.json";
}

fs::path onboarded_path() {
  return util::data_dir() / "onboarded";
}

// The doubled braces are fmt escapes and come out as single ones in the shell text. With the
// default wait of 90, curl gives up after 95 seconds, which leaves the server five seconds to send
// its reply once the wait has run out. Any edit to this text makes hooks already installed read as
// old, because has_hook compares the whole command.
std::string hook_command(std::uint16_t port) {
  // `--noproxy '*'`: the hook talks to this machine only, and a proxy from
  // the agent's environment would make every prompt fail without a word.
  return fmt::format(
      "wait=\"${{CORVANTIS_APPROVAL_WAIT:-90}}\"; curl -sf --noproxy '*' -m \"$((wait + 5))\" "
      "-H 'content-type: application/json' "
      "--data-binary @- \"http://127.0.0.1:{}/api/hook/permission?wait=$wait\" || true",
      port);
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  // Five characters are enough for 65535. "07777" still passes as 7777, while "99999" fails the
  // range check and "80a" fails because parsing stops before the end.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool key_ok(std::string_view key, std::string_view prefix) {
  if (key.empty()) return true;
  // "eyJ" is how a JSON Web Token begins: the base64url form of an opening `{"`.
  return (key.starts_with(prefix) || key.starts_with("eyJ")) && !util::has_space(key);
}

bool is_ours(const json& hook) {
  const auto& command = util::member(hook, "command");
  if (!command.is_string()) return false;
  const auto& c = command.get_ref<const std::string&>();
  // Matches on a part of the command, so a hook for another port or with older options is still
  // found and replaced. Both texts must stay here for as long as settings files may hold them.
  return c.find("/api/hook/permission") != std::string::npos || c.find("permission-request.sh") != std::string::npos;
}

namespace {

// Is there one of our hooks in the parsed settings.json that `fits`?
template <class F>
bool any_of_ours(const json& settings, F fits) {
  // The shape walked is hooks.PermissionRequest[].hooks[]. A level that isn't an array is passed
  // over, so an oddly shaped file reads as having no hook of ours.
  const auto& list = util::member(util::member(settings, "hooks"), "PermissionRequest");
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    const auto& hooks = util::member(entry, "hooks");
    if (!hooks.is_array()) continue;
    for (const auto& h : hooks)
      if (is_ours(h) && fits(h)) return true;
  }
  return false;
}

}  // namespace

bool has_hook(const json& settings) {
  return any_of_ours(settings, [](const json&) { return true; });
}

bool has_hook(const json& settings, const std::string& command) {
  // Exact comparison: a hook written for port 7777 does not count once the server listens on 8080.
  return any_of_ours(settings, [&](const json& h) { return util::member(h, "command") == command; });
}

void with_hook(json& settings, const std::string& command) {
  if (!settings.is_object()) settings = json::object();
  if (!settings.contains("hooks") || !settings["hooks"].is_object()) settings["hooks"] = json::object();
  auto& hooks = settings["hooks"];
  // Works on a copy of the list; its entries can then be moved out one by one, and the result
  // replaces the original at the end.
  json list = hooks.contains("PermissionRequest") && hooks["PermissionRequest"].is_array() ? hooks["PermissionRequest"]
                                                                                           : json::array();
  json kept = json::array();
  for (auto& entry : list) {
    if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
      json others = json::array();
      for (auto& h : entry["hooks"])
        if (!is_ours(h)) others.push_back(std::move(h));
      // An entry left without hooks is dropped whole. For example, [{ours, other}, {ours}] becomes
      // [{other}], and the new entry is then added after it.
      if (others.empty()) continue;
      entry["hooks"] = std::move(others);
    }
    kept.push_back(std::move(entry));
  }
  // The timeout of 120 exceeds curl's 95 seconds at the default wait, so curl ends by itself
  // before the agent CLI cuts the hook off.
  kept.push_back({{"hooks", {{{"command", command}, {"timeout", 120}, {"type", "command"}}}}});
  hooks["PermissionRequest"] = std::move(kept);
}

std::expected<std::string, std::string> self_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  auto text = proc::lossy_utf8(p.string());
  // Linux adds this mark to the link once the running file has been unlinked, as when an update
  // replaces it. Registered with the mark, the MCP command would name no file.
  constexpr std::string_view kDeleted = " (deleted)";
  while (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

runtime::task<http::Reply> get_setup(http::Request&) {
  auto state = co_await runtime::blocking([] {
    const bool login = proc::credentials().has_value();
    const auto settings = files::read_json<json>(settings_path());
    // An older command of ours (from before a change to it) reads as not
    // installed, so the page offers to connect again, which replaces it.
    const auto port = hook_port();
    const bool hook = port && has_hook(settings, hook_command(*port));
    const bool any_hook = has_hook(settings);
    const auto config = proc::claude_config();
    json mcp = util::member(util::member(util::member(config, "mcpServers"), "corvantis"), "command");
    std::error_code ec;
    const bool marker = fs::exists(onboarded_path(), ec);
    const bool stored = supabase::configured();
    // The marker alone is enough. Without it, a login plus one sign of earlier setup counts, and
    // an outdated hook is such a sign: `hook` can be false while `onboarded` is true.
    const bool onboarded = marker || (login && (!mcp.is_null() || stored || any_hook));
    auto text_or_null = [](const char* name) -> json {
      auto v = supabase::setting(name);
      return v ? json(*v) : json();
    };
    // The secret key is reported only as present or absent; the publishable key and the URL go out
    // as text, or null when unset.
    return json{{"claude_login", login},
                {"hook", hook},
                {"mcp", std::move(mcp)},
                {"onboarded", onboarded},
                {"os", proc::system_name()},
                {"supabase", supabase::setting("SUPABASE_SECRET").has_value()},
                {"supabase_publishable", text_or_null("SUPABASE_PUBLISHABLE")},
                {"supabase_url", text_or_null("SUPABASE_URL")}};
  });
  co_return http::Reply::json(state);
}

runtime::task<http::Reply> post_setup_supabase(http::Request&, Supabase body) {
  std::string url(util::trim_space(body.url));
  while (url.ends_with('/')) url.pop_back();
  const std::string publishable(util::trim_space(body.publishable));
  const std::string secret(util::trim_space(body.secret));
  if (!url.empty() && (!url.starts_with("https://") || util::has_space(url)))
    co_return http::bad(fmt::format("the project URL looks like https://<ref>.{}", kProjectHost));
  if (!key_ok(publishable, kPublishablePrefix))
    co_return http::bad(fmt::format("that isn't a publishable key ({}\u2026)", kPublishablePrefix));
  if (!key_ok(secret, kSecretPrefix))
    co_return http::bad(fmt::format("that isn't a secret key ({}\u2026)", kSecretPrefix));

  // Lives until the coroutine returns, so the lock also covers the probe, the put-back and the
  // first restore.
  auto held = co_await save_lock().lock();
  struct Saved {
    bool before = false;
    bool now = false;
    OldEnv old;
    std::optional<err::Error> fail;
  };
  auto save = [&]() -> Saved {
    Saved s;
    // Must be read before the write: comparing it with the state afterwards tells a first
    // connection from a change of keys.
    s.before = supabase::configured();
    auto old = read_old_env();
    if (!old) {
      s.fail = err::Error{err::Kind::failed, old.error()};
      return s;
    }
    s.old = std::move(*old);
    auto text = supabase::set_env(
        s.old.text, {{"SUPABASE_URL", url}, {"SUPABASE_PUBLISHABLE", publishable}, {"SUPABASE_SECRET", secret}});
    if (auto w = supabase::write_env(text); !w) {
      s.fail = err::Error{err::Kind::failed, w.error().message()};
      return s;
    }
    s.now = supabase::configured();
    return s;
  };
  auto saved = co_await runtime::blocking(save);
  if (saved.fail) co_return http::reply(*saved.fail);
  // Settings that don't add up to a configured project, such as emptied fields, are kept as saved,
  // with nothing to probe or pull.
  if (!saved.now) co_return http::Reply::json(json{{"ok", true}, {"pulled", false}});

  supabase::Pairs query{{"select", "key"}, {"limit", "1"}};
  // Reads at most one key with the settings just saved, which tests the URL, the key and the table
  // together.
  auto probe =
      co_await supabase::rest("GET", "corvantis_store", std::move(query), std::nullopt, store::request_limit());
  if (!probe) {
    co_await runtime::blocking([&] { put_back(saved.old); });
    std::string text = "Supabase refused it: " + probe.error();
    if (probe.error().find("corvantis_store") != std::string::npos) text += " (run the setup SQL in the project first)";
    co_return http::bad(text);
  }
  bool pulled = false;
  // Data is pulled only when the project goes from unconfigured to configured. Replacing a key on
  // a connected project answers with `pulled` false.
  if (!saved.before) {
    co_await store::restore(true, store::request_limit());
    pulled = true;
  }
  co_return http::Reply::json(json{{"ok", true}, {"pulled", pulled}});
}

runtime::task<http::Reply> post_setup_done(http::Request&) {
  // The file is empty because get_setup looks only at whether it exists.
  auto w = co_await runtime::blocking([] { return files::write_local(onboarded_path(), ""); });
  if (!w) co_return http::err500(w.error());
  co_return http::ok();
}

runtime::task<http::Reply> get_setup_sql(http::Request&) {
  co_return http::Reply::bytes(std::string(setup_sql::text()), "text/plain; charset=utf-8");
}

runtime::task<http::Reply> post_setup_claude(http::Request&) {
  co_return co_await runtime::blocking([]() -> http::Reply {
    auto exe = self_exe();
    if (!exe) return http::err500(exe.error());
    // Settled before the CLI runs, so an unusable port leaves the present registration as it was.
    const auto port = hook_port();
    if (!port) return http::err500("CORVANTIS_PORT is not a port number");

    (void)run_claude({"mcp", "remove", "-s", "user", "corvantis"});
    // The removal's result is dropped because a first run has nothing to remove; the add alone
    // decides. Everything after `--` is the command to register: this executable with the argument
    // `mcp`.
    auto added = run_claude({"mcp", "add", "-s", "user", "corvantis", "--", *exe, "mcp"});
    if (!added) return http::bad("can't run claude: " + added.error());
    if (added->timed_out) return http::bad("claude mcp add failed: timed out");
    if (!added->ok())
      return http::bad("claude mcp add failed: " + std::string(util::trim_space(proc::lossy_utf8(added->err))));
    // Comes last, so a failed registration returns before settings.json is touched.
    auto installed = install_hook(hook_command(*port));
    return installed ? http::ok() : http::reply(installed.error());
  });
}

}  // namespace corvantis::setup
