#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/http/reply.hpp"
#include "core/http/request.hpp"
#include "core/json_read.hpp"
#include "core/runtime.hpp"

// Onboarding: what is in place, the Supabase project's settings, the MCP
// registration and permission hook in the agent CLI's settings, the setup
// SQL, and the marker that onboarding is finished.
namespace corvantis::setup {

// The body of POST /api/setup/supabase; every field defaults to empty.
struct Supabase {
  std::string url;
  std::string publishable;
  std::string secret;

  static constexpr std::array field_rules{described::Field{"url", described::opt},
                                          described::Field{"publishable", described::opt},
                                          described::Field{"secret", described::opt}};
};
BOOST_DESCRIBE_STRUCT(Supabase, (), (url, publishable, secret))

inline constexpr std::string_view kPublishablePrefix = "sb_publishable_";
inline constexpr std::string_view kSecretPrefix = "sb_secret_";

// ~/.claude/settings.json and ~/.corvantis/onboarded
std::filesystem::path settings_path();
std::filesystem::path onboarded_path();

// The one line of shell that the agent CLI runs for a permission prompt: it
// posts the prompt to the hook route on this port, waits
// CORVANTIS_APPROVAL_WAIT seconds (default 90) and prints the decision; it
// always ends with status 0. The port is a number, so nothing but digits
// reaches the shell text. It never goes through a proxy: one named in the
// agent's environment that does not exempt loopback would fail every
// prompt silently, back to the terminal.
std::string hook_command(std::uint16_t port);

// The port text of CORVANTIS_PORT ("7777" when unset) as a port number, or
// none when it is not one.
std::optional<std::uint16_t> port_number(std::string_view text);

// An empty key, or one that starts with the prefix or is a JSON Web Token,
// and holds no white space.
bool key_ok(std::string_view key, std::string_view prefix);

// Is this hook object one of ours (a command naming the hook route or the
// old hook script)?
bool is_ours(const nlohmann::json& hook);
// Does the parsed settings.json hold one of our hooks?
bool has_hook(const nlohmann::json& settings);
// Does it hold our hook with exactly this command? An older command of ours
// counts as not installed, so that connecting again brings the current one.
bool has_hook(const nlohmann::json& settings, const std::string& command);
// Changes a parsed settings.json so that it holds our hook exactly once,
// last, with every other hook left in place.
void with_hook(nlohmann::json& settings, const std::string& command);

// The running executable's path ("/proc/self/exe" with any trailing
// " (deleted)" removed), or the error's text.
std::expected<std::string, std::string> self_exe();

// GET /api/setup
runtime::task<http::Reply> get_setup(http::Request& req);
// POST /api/setup/supabase
runtime::task<http::Reply> post_setup_supabase(http::Request& req, Supabase body);
// POST /api/setup/done
runtime::task<http::Reply> post_setup_done(http::Request& req);
// GET /api/setup/sql
runtime::task<http::Reply> get_setup_sql(http::Request& req);
// POST /api/setup/claude
runtime::task<http::Reply> post_setup_claude(http::Request& req);

}  // namespace corvantis::setup
