/*
 * Counts events under a mutex and hands the total to a callback when a one-shot timer ends; the
 * first event after a report starts the next timer.
 */
#include "core/tally.hpp"

#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "core/runtime.hpp"

namespace corvantis::tally {

namespace asio = boost::asio;

void Minute::add(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    // A count above zero means an earlier call has already taken on the report, so one timer
    // serves the whole burst.
    const bool open = count_ > 0;
    count_ += n;
    if (open) return;
  }
  try {
    auto timer = std::make_shared<asio::steady_timer>(runtime::io(), length_());
    timer->async_wait([this, timer](boost::system::error_code) { report(); });
  } catch (const std::exception&) {
    report();  // no timer for the minute: what came is said at once
  }
}

void Minute::report() {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = std::exchange(count_, 0);
  }
  if (n > 0) say_(n);
}

}  // namespace corvantis::tally
