#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "signin/auth_types.h"
#include "signin/redirect_uri.h"

namespace veltrix {

// The web sign-in sheet: shows the identity platform's authorize page over
// the application's window and ends when the page navigates to the redirect
// URI.
//
// Main thread only.
class SignInSheet {
 public:
  // The URL the sheet ended on, or the failure ("authentication_canceled"
  // when the user closed it or it was cancelled).
  struct Outcome {
    std::optional<std::string> url;
    std::optional<AuthError> error;
  };
  using Done = std::function<void(Outcome)>;

  // A sheet that is up; dropping the handle does not close it.
  class Session {
   public:
    virtual ~Session() = default;
    // Closes the sheet; its `done` gets "authentication_canceled" unless it
    // had already ended. Harmless after the end.
    virtual void cancel() = 0;
  };

  virtual ~SignInSheet() = default;
  // Shows the sheet for `url`; `done` is called exactly once, on a later turn
  // of the main loop. None when the sheet could not be shown (`done` is then
  // never called).
  virtual std::shared_ptr<Session> present(const std::string& url, const std::string& redirectUri, Done done) = 0;
};

}  // namespace veltrix
