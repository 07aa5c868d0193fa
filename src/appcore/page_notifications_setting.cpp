/*
 * Turns the setting's text into yes or no by trimming it, lowering its case and comparing the
 * whole word.
 */
#include "appcore/page_notifications_setting.h"

#include <algorithm>
#include <cctype>

namespace veltrix {

bool pageNotificationsAllowed(const std::optional<std::string>& value, std::string* problem) {
  if (!value) return true;
  std::string word = *value;
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  word.erase(word.begin(), std::find_if(word.begin(), word.end(), notSpace));
  // base() points just past the last character that is no space. A text of spaces is already empty
  // here and ends up denied.
  word.erase(std::find_if(word.rbegin(), word.rend(), notSpace).base(), word.end());
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "allow") return true;
  if (word == "deny") return false;
  if (problem) {
    *problem = std::string(kPageNotificationsSetting) + " is neither \"allow\" nor \"deny\"; pages' notifications are off";
  }
  return false;
}

}  // namespace veltrix
