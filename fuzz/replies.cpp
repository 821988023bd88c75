// Outside services' replies: the one judge of a JSON reply, then what the
// Linear provider (team keys, issue cards, agent activities), the plan usage
// view and the Cyrus probe take from it.
#include "core/outside.hpp"
#include "core/util.hpp"
#include "fuzz.hpp"
#include "services/cyrus.hpp"
#include "services/links.hpp"
#include "services/usage.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  outside::Response r;
  r.status = 100 + in.number<std::uint16_t>() % 500u;
  const auto url = in.text(128);
  r.body = in.rest();
  (void)cyrus::server_name(url);
  (void)outside::reason(r.status);
  (void)outside::redact(r.body, url);
  auto judged = outside::judge_json(r);
  if (!judged) return 0;
  const auto& j = *judged;
  if (auto l = links::linear_linker(j)) (void)util::dump(links::to_json(*l));
  const auto& issue = util::member(util::member(j, "data"), "issue");
  (void)util::dump(links::to_json(links::linear_card(issue.is_null() ? j : issue)));
  if (auto b = links::badge(j)) (void)util::dump(links::to_json(*b));
  (void)util::dump(links::activity(j));
  (void)util::dump(usage::usage_view(j, 1765500000000, "api", 1765500000000));
  (void)util::dump(util::member(j, "cyrus_cli_version"));
  return 0;
}
