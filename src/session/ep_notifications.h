#pragma once

#include <memory>
#include <string>

#include "server/endpoint.h"
#include "session/notification_broadcaster.h"

namespace veltrix {

// The event channel's endpoint: a WebSocket route on "/api/notifications".
// The upgrade is accepted only with a session token (query item "token",
// percent-encoded) that verifies against its session in the server's store;
// otherwise it is refused with 401 (503 when the server is gone). Admitted
// clients join the broadcaster; what they send is ignored.
class EPNotifications : public IEndPoint {
 public:
  static constexpr std::size_t kMaxClientFrame = 16384;

  // The broadcaster that admitted clients join.
  explicit EPNotifications(std::shared_ptr<NotificationBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}

  EndPointType type() const override { return EndPointType::webSocket; }
  std::string endPoint() const override { return "notifications"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

 private:
  std::shared_ptr<NotificationBroadcaster> broadcaster_;
};

}  // namespace veltrix
