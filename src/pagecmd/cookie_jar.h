#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrix {

// The Microsoft identity platform's sign-in cookie domains, lower case: the
// global, US government and China cloud sign-in domains, the sign-in hosts of
// the Microsoft domain, of consumer accounts and the legacy Windows one, and
// the content-delivery host and domain of the sign-in pages.
const std::vector<std::string_view>& signInCookieDomains();

// Whether a cookie of `domain` belongs to the sign-in: its lower-case form is
// one of the sign-in domains or ends with "." and one of them (so the
// leading-dot form and sub-hosts match, a longer name ending in the same
// letters does not).
bool isSignInCookieDomain(std::string_view domain);

// One stored cookie: its domain, and the store's own handle for deleting it.
struct StoredCookie {
  std::string domain;
  std::string name;
  std::shared_ptr<void> handle;
};

// The cookie store of the profile's web data. Main thread; asynchronous.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // Every cookie of the store; `done` is called exactly once.
  virtual void allCookies(std::function<void(std::vector<StoredCookie>)> done) = 0;
  // Deletes one cookie; `done` is called exactly once when the store is done.
  virtual void remove(const StoredCookie& cookie, std::function<void()> done) = 0;
};

}  // namespace veltrix
