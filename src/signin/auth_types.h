#pragma once

#include <chrono>
#include <string>

namespace veltrix {

// One account that signed in through the broker for one client application.
// Two entries are the same account when clientId and homeAccountId are equal
// (exact comparison).
struct Account {
  std::string clientId;
  std::string homeAccountId;   // "<uid>.<utid>" of the client information
  std::string localAccountId;  // uid, else homeAccountId
  std::string tenantId;        // the home tenant (utid)
  std::string username;        // the sign-in name
  std::string name;            // the display name, else the sign-in name
  std::string refreshToken;    // empty when none is held

  bool operator==(const Account&) const = default;
};

// The broker's own failure: an OAuth or identity-platform error code, or one
// of the broker's codes, and a sentence for people.
struct AuthError {
  std::string code;
  std::string message;
};

// The last result handed to the page for one client, account and scopes.
struct CachedToken {
  std::string json;
  std::chrono::system_clock::time_point expires;
};

}  // namespace veltrix
