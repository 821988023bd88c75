/*
 * Checks two pure string functions against tables: one takes owner/name out of a GitHub remote
 * address, the other decides whether a branch name is acceptable.
 */
#include "services/gitstate_names.hpp"

#include <gtest/gtest.h>

using namespace corvantis;

namespace {

// A trailing ".git" and any slashes at the end are dropped, but ".get" belongs to the name and
// letter case is kept. A user before the host is accepted in the ssh forms and refused for https;
// extra path parts give no value.
TEST(GitstateNames, ParseRemote) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"git@github.com:acme/widget.git", "acme/widget"},
      {"https://github.com/acme/widget/", "acme/widget"},
      {"https://github.com/acme/widget.git//", "acme/widget"},
      {"ssh://git@github.com/Acme/Wid.get", "Acme/Wid.get"},
      {"http://github.com/acme/widget", "acme/widget"},
      {"https://gitlab.com/acme/widget", std::nullopt},
      {"https://user@github.com/acme/widget", std::nullopt},
      {"https://github.com/acme/widget/tree/main", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/wid get", std::nullopt},
      {"HTTPS://github.com/acme/widget", std::nullopt},
      {"git@github.com:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gitstate::parse_remote(c.url), c.want) << c.url;
}

// Bytes above 0x7f are judged as whole characters: an accented letter passes, while the control
// characters U+0085 and U+009F and the wide space U+3000 fail.
TEST(GitstateNames, ValidBranch) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"feature/x-1", true}, {"caf\xc3\xa9", true},    {"", false},          {"-x", false},   {"a..b", false},
      {"a b", false},        {"a:b", false},           {"a~b", false},       {"a^b", false},  {"a?b", false},
      {"a*b", false},        {"a[b", false},           {"a\\b", false},      {"a\tb", false}, {"a\x7f", false},
      {"a\xc2\x85", false},  {"a\xe3\x80\x80", false}, {"a\xc2\x9f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gitstate::valid_branch(c.name), c.ok) << c.name;
}

}  // namespace
