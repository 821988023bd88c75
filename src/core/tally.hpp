#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

// Events the log says at most once a minute, with their count. The first
// event opens the minute and its end says how many came within it, so a
// burst is one line with its whole count, said even when nothing follows.
namespace corvantis::tally {

class Minute {
 public:
  // `length` is asked at each opening (tests shorten the minute);
  // `say` writes the line for a count of at least one.
  Minute(std::function<std::chrono::milliseconds()> length, std::function<void(std::size_t)> say)
      : length_(std::move(length)), say_(std::move(say)) {}
  Minute(const Minute&) = delete;
  Minute& operator=(const Minute&) = delete;

  // Must outlive the minutes it opens: kept as a static by its users.
  void add(std::size_t n = 1);

 private:
  void report();

  std::function<std::chrono::milliseconds()> length_;
  std::function<void(std::size_t)> say_;
  std::mutex mu_;
  std::size_t count_ = 0;
};

}  // namespace corvantis::tally
