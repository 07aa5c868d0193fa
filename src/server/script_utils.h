#pragma once

#include <memory>
#include <utility>

#include "server/script_host.h"

namespace veltrix {

// Drives the hosted page through a weakly held ScriptHost (the main web
// view). Created by the application shell over the main web view and put
// into IPCContext; the endpoints that drive the page take it from there.
class ScriptUtils {
 public:
  explicit ScriptUtils(std::weak_ptr<ScriptHost> host) : host_(std::move(host)) {}
  virtual ~ScriptUtils() = default;

  // The web view, or none once it has gone away. Any thread.
  std::shared_ptr<ScriptHost> host() const { return host_.lock(); }

 private:
  std::weak_ptr<ScriptHost> host_;
};

}  // namespace veltrix
