/*
 * Finds the project's URL and key, turns a table call into an HTTP request, and edits the env text
 * those settings come from. A call runs from rest through rest_now to rest_request, which looks
 * the settings up and checks them before anything is sent; rest_now then folds transport, status
 * and parse failures into one error text. Reading and editing the env text share one line splitter
 * and one name test, so the lines set_env replaces are those env_value would match. Nothing is
 * cached here, so each call works from the settings as they stand at that moment.
 */
#include "core/supabase.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/files.hpp"
#include "core/rewrite.hpp"
#include "core/util.hpp"

namespace corvantis::supabase {
namespace {

constexpr std::string_view kNotSetUp = "Supabase isn't set up; add your project in Corvantis Settings \u2192 Setup";

// An unreadable file and an absent name both give none, which lets setting go on to its next
// source.
std::optional<std::string> from_file(const std::filesystem::path& path, std::string_view name) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  return env_value(*text, name);
}

// A header value may hold visible ASCII, blanks and bytes above 0x7f; a line
// break or another control byte would let a key inject headers.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// A JSON Web Token's header always starts with the base64url form of {"<letter>.
bool looks_like_jwt(std::string_view key) {
  return key.size() >= 3 && key.starts_with("eyJ");
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  if (util::valid_utf8(in)) return std::string(in);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, and a stray continuation byte
    // such as 0x80 gives 0. valid_utf8 then judges the whole sequence, after the bounds test has
    // ruled out one cut off by the end of the input.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n > 0 && i + n <= in.size() && util::valid_utf8(in.substr(i, n))) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> setting(std::string_view name) {
  // env takes a C string, and a string_view need not end in a null byte.
  const std::string key(name);
  std::optional<std::string> value = util::env(key.c_str());
  if (!value) {
    try {
      value = from_file(env_path(), name);
    } catch (const util::Fault&) {
      // Without a home folder there is no env file to read.
    }
  }
  // Only an absent value falls through. A bare "NAME=" line in the first env file yields an empty
  // string, so this file is not consulted and the result is none.
  if (!value) value = from_file(util::source_dir() / ".env", name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool configured() {
  return setting("SUPABASE_URL") && setting("SUPABASE_SECRET");
}

std::expected<outside::Request, std::string> rest_request(std::string_view method, std::string_view table,
                                                          const Pairs& query, const std::optional<nlohmann::json>& body,
                                                          std::chrono::milliseconds timeout) {
  const auto url = setting("SUPABASE_URL");
  const auto key = setting("SUPABASE_SECRET");
  if (!url || !key) return std::unexpected(std::string(kNotSetUp));

  std::string address = fmt::format("{}/rest/v1/{}", *url, table);
  // parse_uri demands a scheme, so a URL entered as a bare host name stops here. The query is
  // added afterwards, each part already encoded.
  if (auto parsed = boost::urls::parse_uri(address); !parsed) return std::unexpected(parsed.error().message());
  address += '?';
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) address += '&';
    address += outside::form_encode(query[i].first) + '=' + outside::form_encode(query[i].second);
  }

  if (!header_safe(*key)) return std::unexpected("can't reach Supabase: failed to parse header value");
  outside::Request req{.method = std::string(method), .url = std::move(address), .timeout = timeout};
  req.headers.emplace_back("apikey", *key);
  // merge-duplicates makes a PostgREST POST an upsert, which the store mirror relies on when it
  // sends the same key again.
  req.headers.emplace_back("Prefer", "return=representation,resolution=merge-duplicates");
  if (looks_like_jwt(*key)) req.headers.emplace_back("Authorization", "Bearer " + *key);
  if (body) {
    req.body = util::dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return req;
}

std::expected<nlohmann::json, std::string> rest_now(std::string_view method, std::string_view table, const Pairs& query,
                                                    const std::optional<nlohmann::json>& body,
                                                    std::chrono::milliseconds timeout) {
  auto req = rest_request(method, table, query, body, timeout);
  if (!req) return std::unexpected(req.error());
  auto reply = outside::send(*req);
  if (!reply) return std::unexpected("can't reach Supabase: " + reply.error());
  // Cleaned before both uses: the error text stays valid UTF-8, and a stray byte inside a JSON
  // string does not fail the parse.
  const auto text = lossy_utf8(reply->body);
  if (reply->status < 200 || reply->status > 299) {
    auto phrase = outside::reason(reply->status);
    return std::unexpected(fmt::format("{} {}: {}", reply->status,
                                       phrase.empty() ? std::string_view("<unknown status code>") : phrase, text));
  }
  // The parser would reject empty text, yet a successful call may have nothing to return.
  if (text.empty()) return nlohmann::json();
  auto parsed = json_read::parse(text, false);
  if (!parsed) return std::unexpected(parsed.error().message);
  return std::move(*parsed);
}

runtime::task<std::expected<nlohmann::json, std::string>> rest(std::string method, std::string table, Pairs query,
                                                               std::optional<nlohmann::json> body,
                                                               std::chrono::milliseconds timeout) {
  // The lambda borrows the parameters, which is sound because they are taken by value and live in
  // the coroutine frame until the await finishes. Views or references in the signature could
  // dangle.
  co_return co_await runtime::blocking([&] { return rest_now(method, table, query, body, timeout); });
}

namespace {

// Lines split at "\n", a "\r" before it going with the line end; no empty
// last line after a final line feed.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "A=1\r\n\nB=2" gives "A=1",
  // an empty line and "B=2".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool names(std::string_view trimmed, std::string_view name) {
  // The strict size test keeps the index in range, and the "=" must follow at once: SUPABASE_URL
  // matches neither "SUPABASE_URL_OLD=x" nor "SUPABASE_URL =x".
  return trimmed.size() > name.size() && trimmed.starts_with(name) && trimmed[name.size()] == '=';
}

}  // namespace

std::filesystem::path env_path() {
  return util::data_dir() / ".env";
}

std::optional<std::string> env_value(std::string_view text, std::string_view name) {
  for (auto line : lines(text)) {
    auto t = util::trim(line);
    if (!names(t, name)) continue;
    auto v = util::trim(t.substr(name.size() + 1));
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::string set_env(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A pair with an empty value is dropped here, so the line already in the text stays as it was.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& p : pairs)
    if (!p.second.empty()) kept.push_back(p);
  std::string out;
  for (auto line : lines(text)) {
    auto t = util::trim(line);
    bool replaced = false;
    for (const auto& [name, value] : kept) replaced = replaced || names(t, name);
    // Every line of that name goes, not just the first: env_value takes the first match, so an old
    // line left above would hide the new one.
    if (replaced) continue;
    out.append(line);
    out += '\n';
  }
  for (const auto& [name, value] : kept) out += name + "=" + value + "\n";
  return out;
}

std::expected<void, std::error_code> write_env(std::string_view text) {
  // A linked env file (kept with the operator's dotfiles, say) is written
  // through its link; it holds secrets, so it is the owner's alone.
  const auto path = rewrite::through_links(env_path());
  if (auto r = files::write_local(path, text, 0600); !r) return r;
  std::error_code ec;
  // The new text is already on disk at this point, so an error from here does not mean the old
  // content is still there.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace corvantis::supabase
