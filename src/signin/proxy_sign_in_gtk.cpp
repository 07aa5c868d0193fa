/*
 * Supplies the credentials for a proxy, from the keyring when it holds them and otherwise from a
 * GTK dialog. A first request reads the store on a worker thread and crosses to the main thread
 * through postToMain only when the user must be asked. The prompts and the last user names are
 * touched on the main thread alone and need no lock, while a mutex puts the keyring calls in a
 * row. Requests for a proxy whose dialog is already open queue in its prompt and share the one
 * answer.
 */
#include "signin/proxy_sign_in_gtk.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/thread_name.h"
#include "signin/dialog_labels_gtk.h"

namespace veltrix {
namespace {

using Answer = std::function<void(std::optional<net::ProxyCredentials>)>;

class DesktopProxySignIn : public net::ProxySignIn, public std::enable_shared_from_this<DesktopProxySignIn> {
 public:
  DesktopProxySignIn(std::shared_ptr<SecretStore> store, std::function<GtkWindow*()> parent, Localization texts)
      : store_(std::move(store)), parent_(std::move(parent)), texts_(std::move(texts)) {}

  // After a refusal the keyring is skipped: reading it could hand back the very pair the proxy has
  // just turned down. Without a store there is nothing to read. Both cases go through postToMain,
  // so ask() runs on the main thread whichever thread called.
  void credentialsFor(const std::string& proxy, bool refused, Answer answer) override {
    auto self = shared_from_this();
    if (refused || !store_) {
      postToMain([self, proxy, refused, answer = std::move(answer)]() mutable {
        self->ask(proxy, refused, std::move(answer));
      });
      return;
    }
    onStoreThread([self, proxy, answer = std::move(answer)]() mutable {
      if (auto remembered = self->read(proxy)) {
        // This runs on the store thread with storeMutex_ held, so the next keyring call waits
        // until the answer returns.
        answer(std::move(remembered));
        return;
      }
      postToMain([self, proxy, answer = std::move(answer)]() mutable { self->ask(proxy, false, std::move(answer)); });
    });
  }

 private:
  struct Prompt {
    GtkWidget* dialog = nullptr;
    std::vector<Answer> answers;
  };

  // One keyring call at a time, off the main thread.
  void onStoreThread(std::function<void()> work) {
    // The thread is detached, so it carries its own reference: store_ and storeMutex_ must outlive
    // the work even if every other owner lets go. An exception that left the thread's function
    // would end the process, hence the catch.
    std::thread([self = shared_from_this(), work = std::move(work)] {
      nameThisThread("proxy-keyring");
      std::lock_guard lock(self->storeMutex_);
      try {
        work();
      } catch (const std::exception& e) {
        Log().error(std::string("Proxy sign-in: ") + e.what());
      }
    }).detach();
  }

  std::optional<net::ProxyCredentials> read(const std::string& proxy) {
    auto result = store_->read(proxy);
    if (result.status != SecretStore::Status::ok) {
      // A missing item or an absent keyring service is an ordinary case and passes without a
      // warning; the user is simply asked.
      if (result.status == SecretStore::Status::failed) {
        Log().warning("Proxy sign-in: the keyring cannot be read: " + result.error);
      }
      return std::nullopt;
    }
    auto stored = nlohmann::json::parse(result.value, nullptr, false);
    // With exceptions off, text that is not JSON parses to a discarded value, which is no object.
    // The contains() checks come before each [] because [] on a non-const object would insert a
    // null for an absent key. A malformed item counts as none, so the dialog opens.
    if (!stored.is_object() || !stored.contains("user") || !stored["user"].is_string() ||
        !stored.contains("password") || !stored["password"].is_string()) {
      return std::nullopt;
    }
    return net::ProxyCredentials{stored["user"].get<std::string>(), stored["password"].get<std::string>()};
  }

  // Without `remember` the stored item is removed, so signing in with the box unticked also
  // forgets a pair kept earlier.
  void keep(const std::string& proxy, const net::ProxyCredentials& credentials, bool remember) {
    if (!store_) return;
    onStoreThread([self = shared_from_this(), proxy, credentials, remember] {
      const auto result =
          remember ? self->store_->write(proxy, nlohmann::json{{"user", credentials.user}, {"password", credentials.password}}.dump())
                   : self->store_->remove(proxy);
      if (result.status != SecretStore::Status::ok) {
        Log().warning("Proxy sign-in: the keyring cannot keep the credentials for " + proxy + ": " + result.error);
      }
    });
  }

  // Main thread.
  void ask(const std::string& proxy, bool refused, Answer answer) {
    // The answer is queued before the dialog check, so later callers join the open prompt: three
    // requests for one proxy make one dialog and three answers. The text stays as the first
    // caller's `refused` set it. The reference stays valid if other proxies are added, as std::map
    // does not move its elements.
    auto& prompt = prompts_[proxy];
    prompt.answers.push_back(std::move(answer));
    if (prompt.dialog) return;
    Log().info("Proxy sign-in: asking for the credentials of " + proxy);
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        texts_.string("proxy.title").c_str(), parent, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT),
        texts_.string("dialog.cancel").c_str(), GTK_RESPONSE_CANCEL, texts_.string("proxy.signIn").c_str(),
        GTK_RESPONSE_OK, nullptr);
    gtk_widget_set_name(dialog, kProxyDialogName);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    const std::string text =
        (refused ? texts_.string("proxy.refused") + " " : std::string()) + texts_.string("proxy.text", {proxy});
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* user = gtk_entry_new();
    gtk_widget_set_name(user, kProxyDialogUser);
    gtk_entry_set_activates_default(GTK_ENTRY(user), TRUE);
    // The name typed last is filled in again, so after a refusal only the password has to be
    // retyped.
    if (auto last = lastUser_.find(proxy); last != lastUser_.end()) gtk_entry_set_text(GTK_ENTRY(user), last->second.c_str());
    GtkWidget* password = gtk_entry_new();
    gtk_widget_set_name(password, kProxyDialogPassword);
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(password), TRUE);
    GtkWidget* remember = gtk_check_button_new_with_mnemonic(texts_.string("proxy.remember").c_str());
    gtk_widget_set_name(remember, kProxyDialogRemember);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), labelledEntries({{texts_.string("proxy.user"), user},
                                                       {texts_.string("proxy.password"), password}}),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), remember, FALSE, FALSE, 0);
    describeDialog(dialog, label);
    // answered() gets everything it needs from the dialog itself. The proxy's name is a copy freed
    // with the dialog; the widgets need no free function because the dialog already owns them.
    g_object_set_data_full(G_OBJECT(dialog), "proxy", g_strdup(proxy.c_str()), g_free);
    g_object_set_data(G_OBJECT(dialog), kProxyDialogUser, user);
    g_object_set_data(G_OBJECT(dialog), kProxyDialogPassword, password);
    g_object_set_data(G_OBJECT(dialog), kProxyDialogRemember, remember);
    // The dialog holds the object until it answers.
    auto* holder = new std::shared_ptr<DesktopProxySignIn>(shared_from_this());
    // The closure's notify deletes the holder once the handler is gone, so no code path here has
    // to free it.
    g_signal_connect_data(dialog, "response", G_CALLBACK(&DesktopProxySignIn::onResponse), holder,
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DesktopProxySignIn>*>(data); },
                          static_cast<GConnectFlags>(0));
    prompt.dialog = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  static void onResponse(GtkDialog* dialog, int response, gpointer data) {
    // A copy, since answered() destroys the dialog and with it the holder `data` points to.
    // Exceptions stop here because they must not unwind through GTK's C frames.
    auto self = *static_cast<std::shared_ptr<DesktopProxySignIn>*>(data);
    try {
      self->answered(GTK_WIDGET(dialog), response);
    } catch (const std::exception& e) {
      Log().error(std::string("Proxy sign-in: ") + e.what());
    }
  }

  void answered(GtkWidget* dialog, int response) {
    // Copied out, as are the entries' texts below: destroying the dialog frees the originals
    // before they are last used.
    const std::string proxy = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "proxy"));
    std::optional<net::ProxyCredentials> credentials;
    bool remember = false;
    // Any other response, closing the window included, leaves `credentials` empty, which the
    // waiting requests receive as a cancel.
    if (response == GTK_RESPONSE_OK) {
      auto* user = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), kProxyDialogUser));
      auto* password = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), kProxyDialogPassword));
      credentials = net::ProxyCredentials{gtk_entry_get_text(user), gtk_entry_get_text(password)};
      remember = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(g_object_get_data(G_OBJECT(dialog), kProxyDialogRemember)));
      lastUser_[proxy] = credentials->user;
    }
    // The prompt is taken out of the map before any answer runs, so a request made from within an
    // answer opens a new dialog instead of joining a finished one.
    auto answers = std::move(prompts_[proxy].answers);
    prompts_.erase(proxy);
    gtk_widget_destroy(dialog);
    if (credentials) {
      keep(proxy, *credentials, remember);
    } else {
      Log().info("Proxy sign-in: cancelled for " + proxy);
    }
    for (auto& answer : answers) answer(credentials);
  }

  std::shared_ptr<SecretStore> store_;
  std::function<GtkWindow*()> parent_;
  Localization texts_;
  std::mutex storeMutex_;
  // Main thread only.
  std::map<std::string, Prompt> prompts_;
  // Filled on every sign-in, remembered or not, and kept only in memory.
  std::map<std::string, std::string> lastUser_;
};

}  // namespace

std::shared_ptr<net::ProxySignIn> makeDesktopProxySignIn(std::shared_ptr<SecretStore> store,
                                                         std::function<GtkWindow*()> parent, Localization texts) {
  return std::make_shared<DesktopProxySignIn>(std::move(store), std::move(parent), std::move(texts));
}

}  // namespace veltrix
