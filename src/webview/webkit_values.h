#pragma once

// Small readers of WebKit values shared by the app's web windows (main page,
// preview, popups). Main thread only, like everything WebKit.

#include <webkit2/webkit2.h>

#include <string>

namespace veltrix::webkit {

// WebKit answers null for a URI before content has begun loading.
inline std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The URL a navigation action asks for.
inline std::string actionUrl(WebKitNavigationAction* action) {
  return orEmpty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
}

// The URL whose response a response decision is about.
inline std::string responseUrl(WebKitResponsePolicyDecision* response) {
  return orEmpty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
}

// A load that failed because no web view can show the URL's scheme.
inline bool cannotShowUri(const GError* error) {
  return error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI;
}

}  // namespace veltrix::webkit
