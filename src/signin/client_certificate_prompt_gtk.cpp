/*
 * Asks the user for a client certificate and for its token's PIN in GTK dialogs, and gives each
 * answer to every caller waiting for it. Both questions are posted to the main thread, where maps
 * keyed by host hold them; the first one for a host leads to the dialog, later ones only queue
 * their callbacks. Tokens are read on a thread of their own and the result is posted back, so the
 * maps need no lock. A response destroys the dialog, erases the host's entry and then runs the
 * callbacks.
 */
#include "signin/client_certificate_prompt_gtk.h"

#include <gtk/gtk.h>
#include <openssl/crypto.h>

#include <map>
#include <thread>

#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/thread_name.h"
#include "signin/dialog_labels_gtk.h"
#include "signin/token_certificates.h"

namespace veltrix {
namespace {

using CertificateAnswer = std::function<void(std::optional<net::TokenCertificate>)>;
using PinAnswer = std::function<void(std::optional<std::string>)>;

// Columns of the picker's store, in the order of the types given to gtk_list_store_new. The first
// four are shown; kIndex holds the row's position in Picker::certificates, and kColumns is the
// count, 5.
enum Column { kSubject, kIssuer, kExpires, kToken, kIndex, kColumns };

// The text is set as plain text, not markup, so a "<" or "&" in a host or subject name is shown as
// it stands.
GtkWidget* messageLabel(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// Must be owned by a shared_ptr: posted work, the reading thread and the open dialogs each hold a
// reference, which keeps the object alive until the last of them is done.
class DesktopClientCertificatePrompt : public net::ClientCertificatePrompt,
                                       public std::enable_shared_from_this<DesktopClientCertificatePrompt> {
 public:
  DesktopClientCertificatePrompt(std::function<GtkWindow*()> parent,
                                 std::function<std::vector<net::TokenCertificate>()> list, Localization texts)
      : parent_(std::move(parent)), list_(list ? std::move(list) : &listTokenCertificates), texts_(std::move(texts)) {}

  void chooseCertificate(const std::string& host, CertificateAnswer answer) override {
    postToMain([self = shared_from_this(), host, answer = std::move(answer)]() mutable {
      auto& picker = self->pickers_[host];
      picker.answers.push_back(std::move(answer));
      // True from the first question until finishPicker() erases the entry, which also covers the
      // time when the tokens are being read and no dialog exists yet. Three questions for one host
      // in that time give one reading, one dialog and three answers.
      if (picker.asking) return;
      picker.asking = true;
      // The tokens are read off the main thread: a card reader may be slow.
      std::thread([self, host] {
        nameThisThread("token-list");
        std::vector<net::TokenCertificate> certificates;
        // An exception that leaves a thread's function ends the process. Caught here, it leaves
        // the list empty, and showPicker() then answers none.
        try {
          certificates = self->list_();
        } catch (const std::exception& e) {
          Log().error(std::string("Client certificates: the tokens cannot be read: ") + e.what());
        }
        postToMain([self, host, certificates = std::move(certificates)]() mutable {
          self->showPicker(host, std::move(certificates));
        });
      }).detach();
    });
  }

  void askPin(const std::string& host, const net::TokenCertificate& certificate, bool refused, PinAnswer answer) override {
    postToMain([self = shared_from_this(), host, certificate, refused, answer = std::move(answer)]() mutable {
      auto& prompt = self->pins_[host];
      prompt.answers.push_back(std::move(answer));
      // No separate flag as in Picker: the dialog is made in the same turn as the first question,
      // so its pointer alone tells that one is open. The dialog keeps the words of that first
      // question.
      if (prompt.dialog != nullptr) return;
      self->showPinDialog(host, certificate, refused);
    });
  }

 private:
  struct Picker {
    bool asking = false;
    GtkWidget* dialog = nullptr;
    // In the order of the rows made from it, since a row's kIndex is looked up here.
    std::vector<net::TokenCertificate> certificates;
    std::vector<CertificateAnswer> answers;
  };
  struct PinPrompt {
    GtkWidget* dialog = nullptr;
    std::vector<PinAnswer> answers;
  };

  // Main thread: a dialog's "response" reaches the object it was made by.
  template <void (DesktopClientCertificatePrompt::*Answered)(GtkWidget*, int)>
  void connectResponse(GtkWidget* dialog) {
    // The signal's closure owns this heap copy, and the destroy notify below deletes it when the
    // handler is disconnected, at the latest with the dialog.
    auto* holder = new std::shared_ptr<DesktopClientCertificatePrompt>(shared_from_this());
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
          // A reference of the handler's own: the method it calls destroys the dialog, and the
          // object must last until that method returns.
          auto self = *static_cast<std::shared_ptr<DesktopClientCertificatePrompt>*>(data);
          // A C++ exception must not pass through GTK's C frames, and the callers' callbacks run
          // inside this call too.
          try {
            ((*self).*Answered)(GTK_WIDGET(d), response);
          } catch (const std::exception& e) {
            Log().error(std::string("Client certificates: ") + e.what());
          }
        }),
        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DesktopClientCertificatePrompt>*>(data); },
        static_cast<GConnectFlags>(0));
  }

  GtkWidget* newDialog(const std::string& title, const char* name, const std::string& accept) {
    // Asked anew for each dialog, since the window may have changed; a null parent gives a dialog
    // that stands alone.
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    GtkWidget* dialog = gtk_dialog_new_with_buttons(title.c_str(), parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                    texts_.string("dialog.cancel").c_str(), GTK_RESPONSE_CANCEL,
                                                    accept.c_str(), GTK_RESPONSE_OK, nullptr);
    gtk_widget_set_name(dialog, name);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    return dialog;
  }

  void showPicker(const std::string& host, std::vector<net::TokenCertificate> certificates) {
    // The reference stays good when other hosts are added to the map, but not after
    // finishPicker(), which erases this entry.
    auto& picker = pickers_[host];
    // An empty list shows no dialog: the waiting callers are answered none straight away.
    if (certificates.empty()) {
      Log().warning("Client certificates: " + host + " asks for a certificate, and no token holds one");
      finishPicker(host, std::nullopt);
      return;
    }
    Log().info("Client certificates: " + host + " asks for a certificate; " + std::to_string(certificates.size()) +
               " on the tokens");
    GtkWidget* dialog =
        newDialog(texts_.string("certificate.title"), kCertificateDialogName, texts_.string("certificate.choose"));
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    GtkWidget* message = messageLabel(texts_.string("certificate.text", {host}));
    gtk_box_pack_start(GTK_BOX(area), message, FALSE, FALSE, 0);
    describeDialog(dialog, message);
    GtkListStore* store = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      const auto& c = certificates[i];
      GtkTreeIter row;
      gtk_list_store_append(store, &row);
      // The store copies the strings, so the vector can be moved afterwards; the -1 ends the
      // column list.
      gtk_list_store_set(store, &row, kSubject, c.subject.c_str(), kIssuer, c.issuer.c_str(), kExpires, c.expires.c_str(),
                         kToken, c.token.c_str(), kIndex, static_cast<int>(i), -1);
    }
    GtkWidget* list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so the store now goes with the view.
    g_object_unref(store);
    gtk_widget_set_name(list, kCertificateDialogList);
    const std::pair<const char*, int> columns[] = {{"certificate.issuedTo", kSubject},
                                                   {"certificate.issuedBy", kIssuer},
                                                   {"certificate.expires", kExpires},
                                                   {"certificate.token", kToken}};
    for (const auto& [title, column] : columns) {
      gtk_tree_view_append_column(GTK_TREE_VIEW(list),
                                  gtk_tree_view_column_new_with_attributes(texts_.string(title).c_str(),
                                                                           gtk_cell_renderer_text_new(), "text",
                                                                           column, nullptr));
    }
    // Enter on a row chooses it, as the default button does.
    g_signal_connect_swapped(list, "row-activated", G_CALLBACK(+[](GtkDialog* d) {
                               gtk_dialog_response(d, GTK_RESPONSE_OK);
                             }),
                             dialog);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
    // One row stays selected in this mode, and the first is selected here, so Enter works without
    // moving in the list.
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_BROWSE);
    GtkTreePath* first = gtk_tree_path_new_first();
    gtk_tree_selection_select_path(selection, first);
    gtk_tree_path_free(first);
    gtk_box_pack_start(GTK_BOX(area), labelledEntries({{texts_.string("certificate.list"), list}}), TRUE, TRUE, 0);
    gtk_widget_grab_focus(list);
    // The response handler is given only the dialog and this object, so the dialog carries its
    // host and its list.
    g_object_set_data_full(G_OBJECT(dialog), "host", g_strdup(host.c_str()), g_free);
    g_object_set_data(G_OBJECT(dialog), kCertificateDialogList, list);
    picker.certificates = std::move(certificates);
    picker.dialog = dialog;
    connectResponse<&DesktopClientCertificatePrompt::pickerAnswered>(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  // Only OK chooses; Cancel, Escape and closing the window all answer none.
  void pickerAnswered(GtkWidget* dialog, int response) {
    // Copied, because the dialog frees its own string when it is destroyed below.
    const std::string host = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "host"));
    std::optional<net::TokenCertificate> chosen;
    if (response == GTK_RESPONSE_OK) {
      auto* list = GTK_TREE_VIEW(g_object_get_data(G_OBJECT(dialog), kCertificateDialogList));
      GtkTreeModel* model = nullptr;
      GtkTreeIter row;
      if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(list), &model, &row)) {
        int index = -1;
        gtk_tree_model_get(model, &row, kIndex, &index, -1);
        const auto& certificates = pickers_[host].certificates;
        // With 3 certificates, 0 to 2 pass; the initial -1 does not. The certificate is copied,
        // since finishPicker() erases the vector it comes from.
        if (index >= 0 && static_cast<std::size_t>(index) < certificates.size()) chosen = certificates[index];
      }
    }
    gtk_widget_destroy(dialog);
    if (chosen) {
      Log().info("Client certificates: \"" + chosen->subject + "\" chosen for " + host);
    } else {
      Log().info("Client certificates: canceled for " + host);
    }
    finishPicker(host, chosen);
  }

  // The callbacks are moved out and the entry erased before any of them runs, so a question that
  // comes from then on starts a new picker and does not join a finished one.
  void finishPicker(const std::string& host, const std::optional<net::TokenCertificate>& chosen) {
    auto answers = std::move(pickers_[host].answers);
    pickers_.erase(host);
    for (auto& answer : answers) answer(chosen);
  }

  void showPinDialog(const std::string& host, const net::TokenCertificate& certificate, bool refused) {
    Log().info("Client certificates: asking for the PIN of the token " + certificate.token + " for " + host +
               (refused ? " again" : ""));
    GtkWidget* dialog = newDialog(texts_.string("pin.title"), kPinDialogName, texts_.string("pin.unlock"));
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    // After a refusal the "pin.refused" sentence and a space come before the usual text.
    const std::string text = (refused ? texts_.string("pin.refused") + " " : std::string()) +
                             texts_.string("pin.text", {certificate.token, certificate.subject, host});
    GtkWidget* entry = gtk_entry_new();
    gtk_widget_set_name(entry, kPinDialogEntry);
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
    // Enter in the entry triggers the dialog's default response, OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* message = messageLabel(text);
    gtk_box_pack_start(GTK_BOX(area), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), labelledEntries({{texts_.string("pin.label"), entry}}), FALSE, FALSE, 0);
    describeDialog(dialog, message);
    g_object_set_data_full(G_OBJECT(dialog), "host", g_strdup(host.c_str()), g_free);
    g_object_set_data(G_OBJECT(dialog), kPinDialogEntry, entry);
    // From here on, further PIN questions for this host only queue their callbacks.
    pins_[host].dialog = dialog;
    connectResponse<&DesktopClientCertificatePrompt::pinAnswered>(dialog);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  void pinAnswered(GtkWidget* dialog, int response) {
    const std::string host = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "host"));
    std::optional<std::string> pin;
    auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), kPinDialogEntry));
    // Copied before the entry is emptied. OK on an empty entry gives an empty string, which
    // callers can tell from none, the answer for a cancel.
    if (response == GTK_RESPONSE_OK) pin = gtk_entry_get_text(entry);
    // The entry's buffer goes with the dialog; its text is overwritten first.
    gtk_entry_set_text(entry, "");
    gtk_widget_destroy(dialog);
    if (!pin) Log().info("Client certificates: the PIN was canceled for " + host);
    auto answers = std::move(pins_[host].answers);
    // Erased before the callbacks run, as in finishPicker(), so that a next question, such as one
    // after a refused PIN, opens a new dialog.
    pins_.erase(host);
    for (auto& answer : answers) answer(pin);
    // Each callback was handed its own copy, so this one is wiped after the last call.
    // OPENSSL_cleanse is used because a compiler may drop a memset on memory that is not read
    // again.
    if (pin && !pin->empty()) OPENSSL_cleanse(pin->data(), pin->size());
  }

  std::function<GtkWindow*()> parent_;
  // Called on the reading thread, so it must not touch GTK or the maps.
  std::function<std::vector<net::TokenCertificate>()> list_;
  Localization texts_;
  // Main thread only; by host.
  std::map<std::string, Picker> pickers_;
  std::map<std::string, PinPrompt> pins_;
};

}  // namespace

std::shared_ptr<net::ClientCertificatePrompt> makeDesktopClientCertificatePrompt(
    std::function<GtkWindow*()> parent, std::function<std::vector<net::TokenCertificate>()> list,
    Localization texts) {
  // shared_from_this() throws unless a shared_ptr owns the object, so it is made as one from the
  // start.
  return std::make_shared<DesktopClientCertificatePrompt>(std::move(parent), std::move(list), std::move(texts));
}

}  // namespace veltrix
