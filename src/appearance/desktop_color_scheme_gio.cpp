#include "appearance/desktop_color_scheme_gio.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>

#include "foundation/bus_name_owner_gio.h"
#include "foundation/c_handles.h"
#include "foundation/desktop_portal.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr const char* kGnomeSchema = "org.gnome.desktop.interface";
// A portal being started can take a while; the fallback answers meanwhile.
constexpr int kReadTimeoutMs = 10'000;

// GNOME's interface settings, where the installed schema has the key.
GObjectRef<GSettings> interfaceSettings() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return {};
  g_autoptr(GSettingsSchema) schema = g_settings_schema_source_lookup(source, kGnomeSchema, TRUE);
  if (schema == nullptr || !g_settings_schema_has_key(schema, kKey)) return {};
  return GObjectRef<GSettings>::adopt(g_settings_new_full(schema, nullptr, nullptr));
}

class PortalColorScheme final : public DesktopColorScheme {
 public:
  explicit PortalColorScheme(GDBusConnection* bus)
      : bus_(GObjectRef<GDBusConnection>::ref(bus)), gsettings_(interfaceSettings()) {
    if (gsettings_) {
      g_signal_connect(gsettings_.get(), "changed::color-scheme", G_CALLBACK(&PortalColorScheme::onGSettings), this);
    }
    current_ = fallback();
    if (!bus_) return;
    // Any sender may reach this handler; it checks the sender itself.
    subscription_ = g_dbus_connection_signal_subscribe(bus_.get(), nullptr, kSettingsInterface, "SettingChanged",
                                                       kDesktopPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &PortalColorScheme::onSettingChanged, this, nullptr);
    portalOwner_.emplace(bus_.get(), kDesktopPortalName, /*autoStart=*/true,
                         [this](const std::string& owner) { ownerChanged(owner); });
  }

  ~PortalColorScheme() override {
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    portalOwner_.reset();
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    if (gsettings_) g_signal_handlers_disconnect_by_data(gsettings_.get(), this);
  }

  PortalColorScheme(const PortalColorScheme&) = delete;
  PortalColorScheme& operator=(const PortalColorScheme&) = delete;

  ColorScheme current() const override { return current_; }
  void onChanged(std::function<void(ColorScheme)> changed) override { changed_ = std::move(changed); }

 private:
  // One read in flight; `self` is touched only when the read was not
  // cancelled, which the destructor and the owner's leaving do.
  struct Read {
    PortalColorScheme* self;
    bool readOne;
  };

  ColorScheme fallback() const {
    if (!gsettings_) return ColorScheme::noPreference;
    g_autofree char* value = g_settings_get_string(gsettings_.get(), kKey);
    return colorSchemeFromGSettings(value != nullptr ? value : "");
  }

  void update() {
    const ColorScheme next = portal_ ? *portal_ : fallback();
    if (next == current_) return;
    current_ = next;
    if (changed_) changed_(next);
  }

  void read(bool readOne) {
    g_dbus_connection_call(bus_.get(), portalOwner_->owner().c_str(), kDesktopPortalPath, kSettingsInterface,
                           readOne ? "ReadOne" : "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           kReadTimeoutMs, cancellable_.get(), &PortalColorScheme::onRead, new Read{this, readOne});
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = read->self;
    if (reply == nullptr) {
      if (read->readOne && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        self->read(false);
        return;
      }
      Log().info(std::string("The Settings portal gives no color scheme: ") + error->message);
      return;
    }
    g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
    if (auto scheme = colorSchemeFromPortal(value)) {
      self->portal_ = scheme;
      self->update();
    }
  }

  // A new owner is asked at once; a portal that went leaves the fallback.
  void ownerChanged(const std::string& owner) {
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    cancellable_.reset();
    portal_.reset();
    if (owner.empty()) {
      update();
      return;
    }
    cancellable_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
    read(true);
  }

  static void onSettingChanged(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalColorScheme*>(data);
    // Another process on the bus may send the same signal: only the portal's.
    if (!self->portalOwner_ || !self->portalOwner_->sentBy(sender)) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* space = nullptr;
    const char* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (std::string_view(space) != kNamespace || std::string_view(key) != kKey) return;
    if (auto scheme = colorSchemeFromPortal(value)) {
      self->portal_ = scheme;
      self->update();
    }
  }

  static void onGSettings(GSettings*, const char*, gpointer data) { static_cast<PortalColorScheme*>(data)->update(); }

  GObjectRef<GDBusConnection> bus_;
  GObjectRef<GSettings> gsettings_;
  // The read of the current owner; a new one for each owner.
  GObjectRef<GCancellable> cancellable_;
  // Who owns the portal's name; the reads go to it, and only its signals
  // count.
  std::optional<BusNameOwner> portalOwner_;
  std::optional<ColorScheme> portal_;  // what the portal said, if it did
  ColorScheme current_ = ColorScheme::noPreference;
  guint subscription_ = 0;
  std::function<void(ColorScheme)> changed_;
};

}  // namespace

std::unique_ptr<DesktopColorScheme> makePortalColorScheme(GDBusConnection* bus) {
  return std::make_unique<PortalColorScheme>(bus);
}

}  // namespace veltrix
