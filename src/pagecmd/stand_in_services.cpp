/*
 * Provides do-nothing versions of dragging out, sign-in and the event channel, handed out through
 * factory functions as their interfaces. Calls that take a callback answer it before they return,
 * so a caller must be ready for its callback to run inside its own call.
 */
#include "pagecmd/stand_in_services.h"

#include <algorithm>

#include "foundation/log.h"

namespace veltrix {
namespace {

class StandInDragOut : public DragOut {
 public:
  bool isSupported() const override { return false; }
  void startDrag(const std::string& payloadJson, DragHost, std::function<void(std::string)> done) override {
    const auto payload = nlohmann::json::parse(payloadJson, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object. The object check therefore has to come first in the condition below as well.
    const auto items = payload.is_object() ? payload.find("items") : payload.end();
    if (!payload.is_object() || items == payload.end() || !items->is_array()) {
      Log().warning("DragOutService: could not decode startDrag payload");
    } else if (std::none_of(items->begin(), items->end(), [](const nlohmann::json& item) {
                 // An item that is no object is ruled out first, since value() throws on it. An
                 // empty array has no file item either and is logged as "no files".
                 return item.is_object() && item.value("kind", "") == "file";
               })) {
      Log().info("DragOutService: startDrag with no files");
    } else {
      Log().warning("DragOutService: dragging files out is not available in this build");
    }
    // Reached from all three branches, so a bad payload also gets its answer.
    done("none");
  }
  void setDropValid(bool) override {}  // no drag is ever live
};

class StandInSignInBroker : public SignInBroker {
 public:
  // The flag is only reported by isEnabled(); the token and sign-out calls behave the same either
  // way.
  explicit StandInSignInBroker(bool enabled) : enabled_(enabled) {}
  bool isEnabled() const override { return enabled_; }
  void acquireToken(const std::string&, const std::string&, const std::string&, const std::string&,
                    Done done) override {
    const std::string text = "[acquireToken] SignInUnavailable: native sign-in is not available in this build";
    Log().warning(text);
    // The failure travels as the callback's exception argument and is not thrown at the caller.
    done({}, std::make_exception_ptr(BridgeError(text)));
  }
  void acquireTokenSilent(const std::string&, const std::string&, const std::string&, const std::string&,
                          Done done) override {
    // An empty token with a null exception means "nothing found", not a failure.
    done("", nullptr);  // no account of any client is stored
  }
  void signOut(const std::string&, const std::string&, Done done) override {
    Log().info("[auth] Signed out 0 account(s)");
    done("ok", nullptr);
  }

 private:
  bool enabled_;
};

class StandInEventChannel : public EventChannel {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};

}  // namespace

std::unique_ptr<DragOut> makeStandInDragOut() { return std::make_unique<StandInDragOut>(); }
std::unique_ptr<SignInBroker> makeStandInSignInBroker(bool enabled) {
  return std::make_unique<StandInSignInBroker>(enabled);
}
std::unique_ptr<EventChannel> makeStandInEventChannel() { return std::make_unique<StandInEventChannel>(); }

}  // namespace veltrix
