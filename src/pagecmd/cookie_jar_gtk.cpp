/*
 * Implements the cookie store on WebKitGTK's cookie manager. Each request moves its callback to
 * the heap and sends it through the C call as user data; a static completion function takes it
 * back, collects the outcome and runs it. A failed WebKit call is logged and the callback still
 * runs, so a caller waiting for it can go on.
 */
#include "pagecmd/cookie_jar_gtk.h"

#include <webkit2/webkit2.h>

#include "foundation/c_handles.h"
#include "foundation/log.h"

namespace veltrix {
namespace {

using ListDone = std::function<void(std::vector<StoredCookie>)>;
using RemoveDone = std::function<void()>;

class WebKitCookieJar : public CookieJar {
 public:
  explicit WebKitCookieJar(WebKitWebsiteDataManager* manager)
      : manager_(GObjectRef<WebKitWebsiteDataManager>::ref(manager)) {}
  WebKitCookieJar(const WebKitCookieJar&) = delete;
  WebKitCookieJar& operator=(const WebKitCookieJar&) = delete;

  void allCookies(std::function<void(std::vector<StoredCookie>)> done) override {
    // WebKit completes after this method has returned, so the callback needs a heap copy; listed()
    // takes ownership of it and deletes it.
    webkit_cookie_manager_get_all_cookies(cookies(), nullptr, &WebKitCookieJar::listed, new ListDone(std::move(done)));
  }

  void remove(const StoredCookie& cookie, std::function<void()> done) override {
    webkit_cookie_manager_delete_cookie(cookies(), static_cast<SoupCookie*>(cookie.handle.get()), nullptr,
                                        &WebKitCookieJar::removed, new RemoveDone(std::move(done)));
  }

 private:
  WebKitCookieManager* cookies() const { return webkit_website_data_manager_get_cookie_manager(manager_.get()); }

  static void listed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ListDone> done(static_cast<ListDone*>(data));
    g_autoptr(GError) error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    std::vector<StoredCookie> found;
    // On an error the finish call returns a null list, so the callback gets an empty vector, just
    // as for an empty store.
    if (error != nullptr) {
      Log().warning(std::string("Reading the cookies failed: ") + error->message);
    }
    // Each entry holds its own copy of the cookie, because the list and its cookies are freed
    // below. remove() later hands that copy back to WebKit.
    for (GList* item = list; item != nullptr; item = item->next) {
      auto* cookie = static_cast<SoupCookie*>(item->data);
      const char* domain = soup_cookie_get_domain(cookie);
      const char* name = soup_cookie_get_name(cookie);
      found.push_back(StoredCookie{domain != nullptr ? domain : "", name != nullptr ? name : "",
                                   std::shared_ptr<void>(soup_cookie_copy(cookie), [](void* c) {
                                     soup_cookie_free(static_cast<SoupCookie*>(c));
                                   })});
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    // An exception must not unwind through the C frames of GLib that call this function.
    try {
      (*done)(std::move(found));
    } catch (...) {
      Log().error("Cookie list handling failed");
    }
  }

  static void removed(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RemoveDone> done(static_cast<RemoveDone*>(data));
    g_autoptr(GError) error = nullptr;
    // The callback takes no result, so a failure shows up in the log alone.
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error) &&
        error != nullptr) {
      Log().warning(std::string("Deleting a cookie failed: ") + error->message);
    }
    try {
      (*done)();
    } catch (...) {
      Log().error("Cookie deletion handling failed");
    }
  }

  GObjectRef<WebKitWebsiteDataManager> manager_;
};

}  // namespace

std::unique_ptr<CookieJar> makeWebKitCookieJar(WebKitWebsiteDataManager* manager) {
  return std::make_unique<WebKitCookieJar>(manager);
}

}  // namespace veltrix
