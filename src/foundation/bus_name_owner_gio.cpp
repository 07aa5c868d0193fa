/*
 * Keeps owner_ in step with a bus name through a GLib name watch. GLib calls onAppeared() and
 * onVanished() with the object as user data; both update owner_ before they call changed_, so the
 * callback already sees the new state through owner() and sentBy().
 */
#include "foundation/bus_name_owner_gio.h"

#include <gio/gio.h>

#include <string_view>
#include <utility>

#include "foundation/log.h"

namespace veltrix {

BusNameOwner::BusNameOwner(GDBusConnection* bus, const char* name, bool autoStart, Changed changed)
    : changed_(std::move(changed)) {
  // Without a bus watch_ stays 0: no owner is ever learnt, sentBy() answers false and the
  // destructor has nothing to unwatch.
  if (bus == nullptr) return;
  watch_ = g_bus_watch_name_on_connection(
      bus, name, autoStart ? G_BUS_NAME_WATCHER_FLAGS_AUTO_START : G_BUS_NAME_WATCHER_FLAGS_NONE,
      &BusNameOwner::onAppeared, &BusNameOwner::onVanished, this, nullptr);
}

BusNameOwner::~BusNameOwner() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
}

bool BusNameOwner::sentBy(const char* sender) const {
  return !owner_.empty() && sender != nullptr && owner_ == std::string_view(sender);
}

void BusNameOwner::onAppeared(GDBusConnection*, const char*, const char* owner, void* data) {
  auto* self = static_cast<BusNameOwner*>(data);
  try {
    self->owner_ = owner != nullptr ? owner : "";
    if (self->changed_) self->changed_(self->owner_);
  } catch (...) {
    // An exception must not unwind through GLib's C frames.
    Log().error("D-Bus: handling a name's new owner failed");
  }
}

void BusNameOwner::onVanished(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<BusNameOwner*>(data);
  try {
    // Also the first answer when the name has no owner: report only a loss.
    if (self->owner_.empty()) return;
    self->owner_.clear();
    if (self->changed_) self->changed_(self->owner_);
  } catch (...) {
    Log().error("D-Bus: handling a name's lost owner failed");
  }
}

}  // namespace veltrix
