#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace veltrix {

// The main web view as the server side sees it: four asynchronous operations
// on the hosted page. Implemented by the web view host. Every operation may
// be called from any thread, moves to the main thread by itself, and calls
// its completion exactly once, on any thread (awaitCompletion() turns a call
// into an awaitable that resumes on the caller's executor).
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;

  // Hands `script` to the page without awaiting its result; `done` runs once
  // it has been handed over.
  virtual void executeScript(std::string script, std::function<void()> done) = 0;
  // The script's result when it is text.
  virtual void evaluateString(std::string script, std::function<void(std::optional<std::string>)> done) = 0;
  // The script's result, any JSON value; none when the script failed or gave nothing.
  virtual void executeScriptWithResult(std::string script,
                                       std::function<void(std::optional<nlohmann::json>)> done) = 0;
  // Asks the page to download `url` into the absolute path `filename`; true
  // when the page delivered the file.
  virtual void download(std::string url, std::string filename, std::function<void(bool)> done) = 0;
};

}  // namespace veltrix
