// WebKit's spell checker in the languages of the locale: a misspelt word in
// an editable field gets spelling guesses in its context menu.
#include "webview/spell_checking_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "gui_support.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using test::evalJs;
using test::spinUntil;

// A window with one view over `context` showing a text area.
class EditorPage {
 public:
  explicit EditorPage(WebKitWebContext* context) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&EditorPage::onContextMenu), this);
    webkit_web_view_load_html(view_, "<!DOCTYPE html><textarea id=t cols=40 rows=4></textarea>", "http://127.0.0.1/");
    spinUntil([&] { return evalJs(view_, "!!document.getElementById('t')") == nlohmann::json(true); });
  }
  ~EditorPage() { gtk_widget_destroy(window_); }

  // The spelling guesses the context menu offers for `word`, typed alone
  // into the text area and selected; none when no menu came.
  std::optional<int> guessesFor(const std::string& word) {
    guesses_.reset();
    evalJs(view_, "(() => { const t = document.getElementById('t'); t.value = " + nlohmann::json(word).dump() +
                      "; t.focus(); t.setSelectionRange(0, t.value.length); return true; })()");
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    gboolean handled = FALSE;
    // The keyboard's menu key: the context menu of the selection.
    g_signal_emit_by_name(view_, "popup-menu", &handled);
    spinUntil([&] { return guesses_.has_value(); }, std::chrono::seconds(10));
    return guesses_;
  }

 private:
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                gpointer data) {
    int guesses = 0;
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
      if (webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(item->data)) ==
          WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
        ++guesses;
      }
    }
    static_cast<EditorPage*>(data)->guesses_ = guesses;
    return TRUE;  // shown nowhere
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<int> guesses_;
};

TEST(SpellChecking, MisspeltWordsGetGuessesInTheLocalesLanguages) {
  g_autoptr(WebKitWebContext) context = webkit_web_context_new();
  const auto choice = enableSpellChecking(context, test::tableEnvironment({{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en_GB:de"}}));
  ASSERT_EQ(choice.languages, (std::vector<std::string>{"en_US", "de_DE"})) << choice.logLine;
  EditorPage page(context);
  static const struct {
    const char* word;
    bool misspelt;
  } kCases[] = {
      {"wrold", true}, {"world", false}, {"Fahrad", true}, {"Fahrrad", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    const auto guesses = page.guessesFor(c.word);
    ASSERT_TRUE(guesses.has_value()) << "no context menu";
    if (c.misspelt) {
      EXPECT_GT(*guesses, 0);
    } else {
      EXPECT_EQ(*guesses, 0);
    }
  }
}

}  // namespace
}  // namespace veltrix
