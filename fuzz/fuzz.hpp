#pragma once
// Shared by the fuzz targets: an input splitter and a way to run a
// coroutine to its end on a private io_context.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/process.hpp"

namespace corvantis::fuzz {

// Splits one input into fields: numbers are taken from its end, texts from
// its front, each ending at a backslash followed by another byte (two
// backslashes are one), so that seeds stay readable: "field\ field\ rest".
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  template <class T>
  T number() {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T) && size_ > 0; ++i)
      v = static_cast<T>((v << 8) | std::uint8_t(data_[--size_]));
    return v;
  }
  std::string text(std::size_t max) {
    std::string out;
    while (size_ > 0 && out.size() < max) {
      char c = *data_++;
      --size_;
      if (c == '\\' && size_ > 0) {
        c = *data_++;
        --size_;
        if (c != '\\') break;
      }
      out += c;
    }
    return out;
  }
  std::string rest() {
    std::string out(data_, size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  const char* data_;
  std::size_t size_;
};

// Runs tasks on an io_context as the server's threads do (run(), not
// run_for(): asio keeps per-thread memory that run_for would free between
// handlers). Each task calls done() when it ends. Tasks still running after
// the bound hang: abort, so that libFuzzer keeps the input.
class Watch {
 public:
  Watch(boost::asio::io_context& ctx, int tasks) : ctx_(ctx), timer_(ctx), pending_(tasks) {}
  void done() {
    if (--pending_ == 0) timer_.cancel();
  }
  void run(std::chrono::milliseconds bound) {
    timer_.expires_after(bound);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec && pending_ > 0) std::abort();
    });
    ctx_.restart();
    ctx_.run();
  }

 private:
  boost::asio::io_context& ctx_;
  boost::asio::steady_timer timer_;
  int pending_;
};

// Runs the awaitable to completion and gives its value.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  boost::asio::io_context ctx;
  Watch watch(ctx, 1);
  std::optional<T> out;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    watch.done();
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  watch.run(bound);
  if (!out) std::abort();
  return std::move(*out);
}

// The process's state as the server builds it, made and bound once.
inline app::Process& process() {
  static app::Process& made = app::start_process();
  return made;
}

// A private home folder for targets that read files under it (~/.claude,
// ~/.corvantis), made once per process, and the process's state.
inline const std::filesystem::path& home() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("corvantis-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    ::setenv("HOME", d.c_str(), 1);
    process();
    return d;
  }();
  return dir;
}

}  // namespace corvantis::fuzz
