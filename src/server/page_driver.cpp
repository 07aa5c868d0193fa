#include "server/ipc_context.h"

#include "server/endpoint.h"

namespace veltrix {

std::string_view endPointTypeName(EndPointType type) {
  switch (type) {
    case EndPointType::get: return "get";
    case EndPointType::post: return "post";
    case EndPointType::webSocket: return "webSocket";
  }
  return "get";
}

std::shared_ptr<IPCApp> IPCContext::app() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

void IPCContext::setApp(std::weak_ptr<IPCApp> app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

std::shared_ptr<ScriptUtils> IPCContext::scriptUtils() const {
  std::lock_guard lock(mutex_);
  return scriptUtils_;
}

void IPCContext::setScriptUtils(std::shared_ptr<ScriptUtils> scriptUtils) {
  std::lock_guard lock(mutex_);
  scriptUtils_ = std::move(scriptUtils);
}

}  // namespace veltrix
