#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <optional>
#include <string>

#include "foundation/c_handles.h"
#include "foundation/loaded_library.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "windows/status_host.h"
#include "windows/status_icon.h"

namespace veltrix {
namespace {

constexpr const char* kFallbackIcon = "application-x-executable";

// The indicator library is loaded when the first status item is made, after
// the main page's first load and once something can show it: linked in, it
// and its menu libraries would cost every start-up their symbol lookups. It
// stays loaded (it registers GObject types, which can never be
// unregistered).
struct IndicatorLibrary {
  decltype(&app_indicator_new_with_path) newWithPath = nullptr;
  decltype(&app_indicator_set_title) setTitle = nullptr;
  decltype(&app_indicator_set_menu) setMenu = nullptr;
  decltype(&app_indicator_set_status) setStatus = nullptr;
  decltype(&app_indicator_set_secondary_activate_target) setSecondaryActivateTarget = nullptr;

  static std::optional<IndicatorLibrary> load() {
    constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
    std::string why;
    const auto handle = LoadedLibrary::open(kLibrary, why);
    if (!handle) {
      Log().warning("Status item: " + why + "; no status item");
      return std::nullopt;
    }
    IndicatorLibrary library;
    const bool found = handle->find("app_indicator_new_with_path", library.newWithPath) &&
                       handle->find("app_indicator_set_title", library.setTitle) &&
                       handle->find("app_indicator_set_menu", library.setMenu) &&
                       handle->find("app_indicator_set_status", library.setStatus) &&
                       handle->find("app_indicator_set_secondary_activate_target",
                                    library.setSecondaryActivateTarget);
    if (!found) {
      Log().warning(std::string("Status item: ") + kLibrary + " lacks a function it should have; no status item");
      return std::nullopt;
    }
    return library;
  }
};

class AppIndicatorIcon : public StatusIcon {
 public:
  AppIndicatorIcon(IndicatorLibrary library, StatusIconOptions options)
      : library_(library), options_(std::move(options)) {
    std::string iconName = kFallbackIcon;
    std::string themePath;
    if (options_.icon) {
      iconName = options_.icon->stem().string();
      themePath = options_.icon->parent_path().string();
    }
    // Workaround: created while the process had no session bus connection
    // yet, the indicator was seen (libayatana-appindicator 0.5.92, under
    // load) to make a D-Bus proxy on no connection (a GLib assertion) and
    // never register with the panel. Opening the process's shared connection
    // first avoids it; drop this once the library connects before its first
    // proxy.
    bus_ = GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    indicator_ = GObjectRef<AppIndicator>::adopt(library_.newWithPath(
        options_.id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
        themePath.empty() ? nullptr : themePath.c_str()));
    library_.setTitle(indicator_.get(), options_.tooltip.c_str());
    menu_ = GObjectRef<GtkMenu>::sink(GTK_MENU(gtk_menu_new()));
    // Where the menu is a real toolkit menu (the tray fallback), it is about
    // to show when it maps.
    g_signal_connect(menu_.get(), "show", G_CALLBACK(&AppIndicatorIcon::onMenuShow), this);
    library_.setMenu(indicator_.get(), menu_.get());
    library_.setStatus(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    hookMenuServer();
  }

  ~AppIndicatorIcon() override {
    unhookRoot();
    if (server_) {
      g_signal_handlers_disconnect_by_data(server_.get(), this);
      server_.reset();
    }
    g_signal_handlers_disconnect_by_data(menu_.get(), this);
    for (GtkWidget* child : children_) g_signal_handlers_disconnect_by_data(child, this);
    library_.setStatus(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_.reset();
    bus_.reset();
  }

  void setMenu(const std::vector<TrayMenuItem>& items, std::optional<std::size_t> toggle) override {
    if (!sameShape(items)) rebuild(items);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].separator) continue;
      GtkWidget* widget = children_[i];
      if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), items[i].title.c_str()) != 0) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), items[i].title.c_str());
      }
      if (items[i].checkable) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), items[i].checked);
      }
      if (gtk_widget_get_sensitive(widget) != items[i].enabled) gtk_widget_set_sensitive(widget, items[i].enabled);
    }
    items_ = items;
    library_.setSecondaryActivateTarget(indicator_.get(), toggle && *toggle < children_.size()
                                                                ? children_[*toggle]
                                                                : nullptr);
  }

 private:
  bool sameShape(const std::vector<TrayMenuItem>& items) const {
    if (items.size() != items_.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].separator != items_[i].separator || items[i].checkable != items_[i].checkable ||
          (!items[i].separator && items[i].action != items_[i].action)) {
        return false;
      }
    }
    return true;
  }

  void rebuild(const std::vector<TrayMenuItem>& items) {
    library_.setSecondaryActivateTarget(indicator_.get(), nullptr);
    for (GtkWidget* child : children_) {
      g_signal_handlers_disconnect_by_data(child, this);
      gtk_widget_destroy(child);
    }
    children_.clear();
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      if (item.separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = item.checkable ? gtk_check_menu_item_new_with_label(item.title.c_str())
                                : gtk_menu_item_new_with_label(item.title.c_str());
        g_object_set_data(G_OBJECT(widget), "veltrix-tray-action",
                          GINT_TO_POINTER(static_cast<int>(item.action) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(&AppIndicatorIcon::onActivate), this);
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
      children_.push_back(widget);
    }
  }

  // The exported menu's root hears the panel's AboutToShow.
  void hookMenuServer() {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_.get()), "dbus-menu-server") == nullptr) return;
    GObject* server = nullptr;
    g_object_get(indicator_.get(), "dbus-menu-server", &server, nullptr);
    server_ = GObjectRef<GObject>::adopt(server);  // the reference from g_object_get is ours
    if (!server_) return;
    g_signal_connect(server_.get(), "notify::root-node", G_CALLBACK(&AppIndicatorIcon::onRootChanged), this);
    hookRoot();
  }

  void hookRoot() {
    unhookRoot();
    if (!server_) return;
    GObject* root = nullptr;
    g_object_get(server_.get(), DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    if (root == nullptr) return;
    root_ = GObjectRef<GObject>::adopt(root);  // the reference from g_object_get is ours
    g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(&AppIndicatorIcon::onAboutToShow),
                     this);
  }

  void unhookRoot() {
    if (!root_) return;
    g_signal_handlers_disconnect_by_data(root_.get(), this);
    root_.reset();
  }

  void aboutToShow() {
    try {
      if (options_.aboutToShow) options_.aboutToShow();
    } catch (...) {
      Log().error("Status item: refreshing the menu failed");
    }
  }

  static void onMenuShow(GtkWidget*, gpointer data) { static_cast<AppIndicatorIcon*>(data)->aboutToShow(); }
  static gboolean onAboutToShow(GObject*, gpointer data) {
    static_cast<AppIndicatorIcon*>(data)->aboutToShow();
    return TRUE;
  }
  static void onRootChanged(GObject*, GParamSpec*, gpointer data) { static_cast<AppIndicatorIcon*>(data)->hookRoot(); }

  static void onActivate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AppIndicatorIcon*>(data);
    const int tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "veltrix-tray-action"));
    if (tag == 0 || !self->options_.activated) return;
    // The action may rebuild this very menu: run it after the emission.
    const auto action = static_cast<TrayAction>(tag - 1);
    std::weak_ptr<int> alive = self->alive_;
    postToMain([self, alive, action] {
      if (!alive.expired()) self->options_.activated(action);
    });
  }

  IndicatorLibrary library_;
  StatusIconOptions options_;
  GObjectRef<GDBusConnection> bus_;
  GObjectRef<AppIndicator> indicator_;
  GObjectRef<GtkMenu> menu_;
  GObjectRef<GObject> server_;
  GObjectRef<GObject> root_;
  std::vector<GtkWidget*> children_;
  std::vector<TrayMenuItem> items_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The indicator, made once a host is there to show it. Without one, the
// indicator library would fall back to a toolkit tray icon that no tray
// embeds: drawn (an image upload through the X server's shared memory) and
// held for nothing. Once made, the indicator itself follows hosts that come
// and go, as it always has.
class HostedIcon : public StatusIcon {
 public:
  explicit HostedIcon(StatusIconOptions options) : options_(std::move(options)) {
    watch_ = watchForStatusHost([this] { hostPresent(); });
  }

  void setMenu(const std::vector<TrayMenuItem>& items, std::optional<std::size_t> toggle) override {
    if (icon_) {
      icon_->setMenu(items, toggle);
      return;
    }
    items_ = items;
    toggle_ = toggle;
  }

 private:
  void hostPresent() {
    auto library = IndicatorLibrary::load();
    if (!library) return;
    icon_ = std::make_unique<AppIndicatorIcon>(*library, std::move(options_));
    if (items_) icon_->setMenu(*items_, toggle_);
    items_.reset();
  }

  StatusIconOptions options_;
  std::optional<std::vector<TrayMenuItem>> items_;
  std::optional<std::size_t> toggle_;
  std::unique_ptr<StatusIcon> icon_;
  // Last: its report comes while everything above is in place.
  std::unique_ptr<StatusHostWatch> watch_;
};

}  // namespace

std::unique_ptr<StatusIcon> makeAppIndicatorIcon(StatusIconOptions options) {
  return std::make_unique<HostedIcon>(std::move(options));
}

}  // namespace veltrix
