#pragma once

#include <functional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace veltrix {

// Follows which connection owns a well-known name on a bus, so that a
// service's signals can be told from anyone else's.
//
// A subscription that names a well-known sender is not enough on its own:
// any peer on the bus can send a signal with the service's interface, path
// and member, to everyone or to us alone, and what lets it through differs
// between GLib versions and the other match rules of the connection. A
// handler therefore asks sentBy() with the signal's sender, the unique name
// the bus itself wrote into the message.
//
// The owner is learnt from the bus (GetNameOwner, then NameOwnerChanged);
// until the first answer there is none, and no signal counts. `changed`
// (may be empty) is called with each new owner, and with an empty text when
// the name loses its owner; a new owner replacing an old one calls it twice,
// empty first. With `autoStart` the bus is asked to start an activatable
// service that is not running.
//
// Main thread (the thread-default context of construction), as are the
// calls of `changed`; none comes after destruction.
class BusNameOwner {
 public:
  using Changed = std::function<void(const std::string& owner)>;

  BusNameOwner(GDBusConnection* bus, const char* name, bool autoStart, Changed changed = {});
  ~BusNameOwner();
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  // The owner's unique name (":1.42"); empty while the name has none or the
  // bus has not answered yet.
  const std::string& owner() const { return owner_; }
  // True only when `sender` is the name's current owner.
  bool sentBy(const char* sender) const;

 private:
  static void onAppeared(GDBusConnection*, const char*, const char* owner, void* data);
  static void onVanished(GDBusConnection*, const char*, void* data);

  std::string owner_;
  Changed changed_;
  unsigned watch_ = 0;
};

}  // namespace veltrix
