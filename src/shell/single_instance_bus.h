#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "appcore/activation.h"
#include "foundation/c_handles.h"

namespace veltrix {

// How a second launch reaches the running instance: the running instance owns
// a well-known name on the D-Bus session bus and answers two methods of the
// interface "com.veltrix.desktop.Instance" at the object path below:
//   ShowWindow()       bring the main window forward
//   OpenUrl(s url)     handle a URL as if it had been opened here (a
//                      start-server URL, a browser's return to a sign-in);
//                      any process of the session may call it
//   Activate(a{sv} platform_data)
//                      ShowWindow() with what the launch carried:
//                      "activation-token" (s), the launching process's
//                      startup id or activation token, and "user-time" (u),
//                      the X server time of the launch
//   Open(as urls, a{sv} platform_data)
//                      OpenUrl() for each URL; the window comes forward
//                      with the platform data when a URL is taken
// A launcher tries the last two first and falls back on the first two,
// which every earlier version answers.
inline constexpr const char* kInstanceInterface = "com.veltrix.desktop.Instance";
inline constexpr const char* kInstanceObjectPath = "/com/veltrix/desktop/Instance";

// "com.veltrix.desktop" without a profile, else
// "com.veltrix.desktop.profile_<profile>" with every byte of the profile that
// is not an ASCII letter or digit written as "_" and two hex digits (a bus
// name allows nothing else). A profile too long for a bus name is named by
// its SHA-256 digest instead.
std::string instanceBusName(const std::optional<std::string>& profile);

// The running instance's side. Method calls are dispatched on the main
// thread, in the main loop; each handler runs in a later main-loop iteration
// of its own.
class InstanceBusService {
 public:
  struct Handlers {
    std::function<void(const Activation& activation)> showWindow;
    // `activation` none: a URL handed over without a request for the window.
    std::function<void(const std::string& url, const std::optional<Activation>& activation)> openUrl;
  };

  InstanceBusService(std::string busName, Handlers handlers);
  // Gives the name up and withdraws the object.
  ~InstanceBusService();
  InstanceBusService(const InstanceBusService&) = delete;
  InstanceBusService& operator=(const InstanceBusService&) = delete;

  // Exports the object and takes the name, synchronously. Without a session
  // bus, or when the name belongs to another process, logs a warning and
  // answers false; the application goes on without it.
  bool publish();

 private:
  static void onMethodCall(GDBusConnection* connection, const char* sender, const char* objectPath,
                           const char* interfaceName, const char* methodName, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);

  std::string busName_;
  Handlers handlers_;
  GObjectRef<GDBusConnection> connection_;
  guint registrationId_ = 0;
  bool ownsName_ = false;
};

// The second launch's side: asks the instance that owns `busName` to show its
// window with `activation`, then hands it each URL. Failures are logged;
// answers whether every call reached it.
bool forwardToRunningInstance(const std::string& busName, const std::vector<std::string>& urls,
                              const Activation& activation = {});

// The bus names of the running instances, of every profile; empty without a
// session bus.
std::vector<std::string> runningInstanceBusNames();

// Hands each URL to every instance in `busNames`; only the instance that
// takes one brings its window forward, with `activation`. Failures are
// logged.
void handToInstances(const std::vector<std::string>& busNames, const std::vector<std::string>& urls,
                     const Activation& activation = {});

// The platform data of Activate and Open, and back; what does not pass
// checkedActivationToken() is left out.
GVariant* activationPlatformData(const Activation& activation);
Activation activationFromPlatformData(GVariant* platformData);

}  // namespace veltrix
