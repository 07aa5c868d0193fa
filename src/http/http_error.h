#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace veltrix {

// The standard reason phrase of an HTTP status ("Not Found"); "Unknown" for a
// code without one.
const char* httpStatusPhrase(int status);

// An error that carries the HTTP status to answer. Thrown by handlers and
// middleware; the error conversion of the middleware chain answers it with
// that status and {"error": true, "reason": <reason, else the phrase>}.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::optional<std::string> reason = std::nullopt);

  int status() const { return status_; }
  // The reason given when the error was made, if any.
  const std::optional<std::string>& reason() const { return reason_; }
  // The reason, else the status's standard phrase.
  std::string reasonText() const;

 private:
  int status_;
  std::optional<std::string> reason_;
};

}  // namespace veltrix
