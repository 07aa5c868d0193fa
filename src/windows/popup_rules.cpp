/*
 * Decides where a popup opens, what it is called and which URLs it may show, and closes popups by
 * timer. The PopupRules functions keep no state; PopupLifecycle keeps the shown and closing flags
 * of one popup and asks revealsHiddenPopup when a navigation arrives.
 */
#include "windows/popup_rules.h"

#include <glib.h>

#include "foundation/globals.h"
#include "foundation/localization.h"
#include "foundation/log.h"
#include "foundation/web_policy.h"

namespace veltrix {
namespace {

constexpr const char* kPublicCloudSignInHost = "login.microsoftonline.com";

// The length is compared first, as a string_view need not end in a null; it also rules out longer
// forms such as "about:blank#top".
bool isAboutBlank(std::string_view url) {
  return url.size() == 11 && g_ascii_strncasecmp(url.data(), "about:blank", 11) == 0;
}

}  // namespace

PopupPlacement PopupRules::placement(const WindowFeatures& features, const std::optional<ScreenRect>& primary) {
  PopupPlacement result;
  result.width = features.width > 0 ? features.width : kDefaultWidth;
  result.height = features.height > 0 ? features.height : kDefaultHeight;
  // One non-zero coordinate is enough. With the primary monitor at 1920, 0, features of x 100 and
  // y 50 give 2020, 50.
  if ((features.x != 0 || features.y != 0) && primary) {
    result.position = std::make_pair(static_cast<int>(primary->x) + features.x, static_cast<int>(primary->y) + features.y);
  }
  return result;
}

std::string PopupRules::title(std::string_view url, const Localization& texts) {
  const std::string text(url);
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri != nullptr && g_uri_get_host(uri) != nullptr) {
    // Host names ignore letter case, so the host is lowered before the exact comparison; a
    // subdomain does not match.
    g_autofree char* host = g_ascii_strdown(g_uri_get_host(uri), -1);
    if (g_strcmp0(host, kPublicCloudSignInHost) == 0) return texts.string("popup.signIn");
  }
  return Globals::getProductName();
}

bool PopupRules::revealsHiddenPopup(std::string_view url) { return !url.empty() && url != "about:blank"; }

bool PopupRules::allowedInMainFrame(std::string_view url) {
  const std::string scheme = WebPolicy::scheme(url);
  return scheme == "http" || scheme == "https" || isAboutBlank(url);
}

std::shared_ptr<PopupLifecycle> PopupLifecycle::create(bool startHidden, std::shared_ptr<MainClock> clock,
                                                       std::function<void()> close) {
  std::shared_ptr<PopupLifecycle> lifecycle(new PopupLifecycle(startHidden, std::move(clock), std::move(close)));
  if (startHidden) {
    std::weak_ptr<PopupLifecycle> weak = lifecycle;
    // Revealing the popup leaves this timer running, so it checks hasShown_ when it fires. It is
    // set here and not in the constructor because the weak reference needs the finished
    // shared_ptr.
    lifecycle->clock_->after(kStaleHiddenAfter, [weak] {
      auto self = weak.lock();
      if (!self || self->hasShown_) return;
      Log().info("Auto-closing stale hidden popup");
      self->close_();
    });
  }
  return lifecycle;
}

// A popup that starts visible counts as shown from the outset.
PopupLifecycle::PopupLifecycle(bool startHidden, std::shared_ptr<MainClock> clock, std::function<void()> close)
    : startedHidden_(startHidden), hasShown_(!startHidden), clock_(std::move(clock)), close_(std::move(close)) {}

bool PopupLifecycle::revealFor(std::string_view url) {
  if (!startedHidden_ || hasShown_ || !PopupRules::revealsHiddenPopup(url)) return false;
  hasShown_ = true;
  return true;
}

void PopupLifecycle::userClosed() {
  if (closeArmed_) return;
  // Never reset, so further clicks neither add a timer nor extend the one-second wait.
  closeArmed_ = true;
  std::weak_ptr<PopupLifecycle> weak = weak_from_this();
  clock_->after(kCloseGrace, [weak] {
    if (auto self = weak.lock()) self->close_();
  });
}

}  // namespace veltrix
