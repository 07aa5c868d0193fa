#pragma once

// Helpers for tests of the local server: running coroutines to completion and
// capturing log lines.

#include <utility>  // before Boost 1.74's asio/awaitable.hpp, which misses it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "http/http_response.h"

#include <unistd.h>

namespace veltrix::test {

// The bytes a response sends as its body: its text, or the range of its file.
inline std::string responseBytes(const HttpResponse& response) {
  if (!response.file) return response.body;
  std::string bytes(response.file->length(), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(response.file->fd(), bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(response.file->offset() + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Runs `work` to completion on a private io_context in the calling thread and
// answers its result (or rethrows its exception).
template <class T>
T runCoroutine(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(work), boost::asio::use_future);
  context.run();
  return future.get();
}

// Runs `work` on `executor` and waits for it from the calling thread.
template <class T, class Executor>
T runOn(const Executor& executor, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future).get();
}

// Collects every line the shared logger writes while it exists (verbose
// level included), then restores the logger.
class LogCapture {
 public:
  LogCapture() : previousLevel_(Log().level()) {
    Log().setLevel(LogLevel::verbose);
    // The logger may still be calling the handler on another thread after
    // this object is gone; the handler owns what it writes to.
    Log().setWebConsoleHandler([state = state_](LogLevel level, const std::string& message) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(std::string(logLevelName(level)) + ": " + message);
    });
  }
  ~LogCapture() {
    Log().setWebConsoleHandler({});
    Log().setLevel(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "<Level>: <message>".
  std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::size_t count(std::string_view fragment) const {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
  }
  bool contains(std::string_view fragment) const { return count(fragment) > 0; }
  std::string joined() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  LogLevel previousLevel_;
};

}  // namespace veltrix::test
