/*
 * Runs the `claude` command once as a child process, feeding it the prompt and returning its
 * decoded output.
 */
#include "sessions/oneshot.hpp"

#include "core/child.hpp"
#include "core/util.hpp"
#include "platform/proc.hpp"

namespace corvantis::oneshot {

runtime::task<std::expected<std::string, std::string>> haiku_text(std::string prompt) {
  child::Spec spec;
  spec.argv = {proc::claude_bin(), "-p", "--model", "haiku", "--no-session-persistence", "--tools", ""};
  spec.cwd = util::data_dir();
  // Sent as input, not as an argument, so a prompt starting with "-" is not taken for an option.
  spec.input = std::move(prompt);
  spec.timeout = std::chrono::milliseconds(util::env_ms("CORVANTIS_HAIKU_MS", 90000));
  auto r = co_await child::exec(std::move(spec));
  if (!r) co_return std::unexpected(r.error());
  if (r->timed_out) co_return std::unexpected(std::string("haiku timed out"));
  co_return proc::lossy_utf8(r->out);
}

}  // namespace corvantis::oneshot
