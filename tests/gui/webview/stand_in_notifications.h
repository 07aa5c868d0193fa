#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrix::test {

// tests/gui/webview/stand_in_notifications.py: the desktop's notification
// service on the session bus, once it owns the name. Stopped by the
// destructor.
class StandInNotifications {
 public:
  StandInNotifications();
  ~StandInNotifications();
  StandInNotifications(const StandInNotifications&) = delete;
  StandInNotifications& operator=(const StandInNotifications&) = delete;

  // One command of the script's (click, close, forge); throws when it did
  // not answer "ok".
  void send(const std::string& command);

  // Every call the service took so far, in order, and its Notify calls.
  std::vector<nlohmann::json> calls() const;
  std::vector<nlohmann::json> notifies() const;

 private:
  std::string readLine();

  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string logPath_;
};

}  // namespace veltrix::test
