/*
 * Looks up the program's interface texts in English, German or French and fills in their
 * arguments. string() asks currentLanguage() which table to use, falls back to the English table
 * and then to the key itself, and replaces the numbered placeholders last. The language comes from
 * the saved setting if normalize() recognizes it, otherwise from the first recognized entry of the
 * system's language list, otherwise it is English. The tables are shared, built once and constant
 * afterwards, while the language is worked out anew for each text, so a changed setting shows in
 * the next text that is fetched.
 */
#include "foundation/localization.h"

#include <glib.h>

#include <cctype>
#include <map>

namespace veltrix {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Holds one table per language. Adding a language takes a field here, a case in of(), a new Lang
// value with its code in rawValue(), an entry in the list that normalize() tries, and a block of
// texts in tables().
struct Tables {
  // The order of these fields matters: the designated initializers in tables() must name them in
  // the order of declaration, or the code does not compile.
  Table en, de, fr;
  // Returns a reference into this object instead of a copy. It stays valid in string() because the
  // only instance there is the static one in tables().
  const Table& of(Localization::Lang lang) const {
    switch (lang) {
      case Localization::Lang::de: return de;
      case Localization::Lang::fr: return fr;
      case Localization::Lang::en: break;
    }
    // English sits after the switch so that the function returns a table for every value, and a
    // Lang without a case of its own would get English too.
    return en;
  }
};

// The typographic quotes and apostrophes are part of the texts: “ ” in
// English, „ “ in German, « » with plain spaces and ’ in French.
const Tables& tables() {
  // Built on the first call and kept for the life of the process; the language guarantees that
  // concurrent first calls construct it once. Each key should exist in the English block, since
  // that is where string() looks when another language lacks it. Placeholders are numbered so that
  // a translation can move them: "Quit {0}" is "{0} beenden" in German. The number, not the
  // position, ties a placeholder to its argument, so {0}, {1} and {2} must mean the same thing in
  // all three blocks. Underscores in labels are part of the text and are returned unchanged.
  static const Tables kTables = {
      .en =
          {
              {"tray.startup", "Start at login"},
              {"tray.open", "Open {0}"},
              {"tray.hide", "Hide"},
              {"notification.open", "Open"},
              {"tray.support", "Get support"},
              {"tray.quit", "Quit {0}"},
              {"tray.hotkeyOff", "Hot key Super+Ctrl+H unavailable"},
              {"tray.safeGraphics", "Safe graphics: hardware acceleration off"},
              {"hotkey.description", "Show or hide {0}"},
              {"openWith.message", "Choose an application to open \u201C{0}\u201D"},
              {"openWith.prompt", "Open"},
              {"error.title", "Cannot connect to Veltrix"},
              {"error.text", "Failed navigating to {0} ({1})"},
              {"error.reload", "Try again"},
              {"error.autoRetry", "We'll try again automatically when Veltrix is back."},
              {"popup.signIn", "Connect to Microsoft 365"},
              {"signIn.waiting", "Continue signing in in your browser"},
              {"signIn.waitingDetail", "The sign-in page has opened in your web browser. This window closes when you have signed in there."},
              {"signIn.here", "Sign in here instead"},
              {"signIn.cancel", "Cancel"},
              {"signIn.mayClose", "You may close this window and return to {0}."},
              {"signIn.continue", "Continue to sign in"},
              {"download.saveTitle", "Save download"},
              {"download.cancel", "Cancel"},
              {"download.showInFolder", "Show in folder"},
              {"download.clickToShow", "Click to show it in its folder."},
              {"download.dismiss", "Close"},
              {"download.done", "\u201C{0}\u201D downloaded"},
              {"download.cancelled", "\u201C{0}\u201D: download cancelled"},
              {"download.failed", "\u201C{0}\u201D could not be downloaded: {1}"},
              {"zoom.in", "Zoom in"},
              {"zoom.out", "Zoom out"},
              {"zoom.reset", "Actual size"},
              {"find.open", "Find in page\u2026"},
              {"find.placeholder", "Find in page"},
              {"find.count", "{0} of {1}"},
              {"find.none", "No matches"},
              {"find.next", "Next match"},
              {"find.previous", "Previous match"},
              {"find.close", "Close"},
              {"print.open", "Print\u2026"},
              {"folder.title", "{0} cannot keep its files"},
              {"folder.data", "Settings, the log and opened copies cannot be kept in {0}: {1}."},
              {"folder.largeTemp", "Downloaded files (clipboard copies, opened documents, updates) cannot be kept in {0}: {1}."},
              {"folder.readOnly", "read-only file system"},
              {"folder.noSpace", "no space left"},
              {"folder.permission", "no permission"},
              {"window.close", "Close"},
              {"window.minimize", "Minimise"},
              {"window.maximize", "Maximise"},
              {"dialog.cancel", "_Cancel"},
              {"proxy.title", "Proxy sign-in"},
              {"proxy.text", "The proxy {0} asks for a user name and password."},
              {"proxy.refused", "The user name or password was not accepted."},
              {"proxy.user", "_User name:"},
              {"proxy.password", "_Password:"},
              {"proxy.remember", "_Remember"},
              {"proxy.signIn", "_Sign In"},
              {"certificate.title", "Choose a certificate"},
              {"certificate.text", "{0} asks for a certificate to sign you in."},
              {"certificate.list", "C_ertificates:"},
              {"certificate.choose", "C_hoose"},
              {"certificate.issuedTo", "Issued to"},
              {"certificate.issuedBy", "Issued by"},
              {"certificate.expires", "Expires"},
              {"certificate.token", "Token"},
              {"pin.title", "Token PIN"},
              {"pin.text", "Enter the PIN of {0} to use the certificate \u201C{1}\u201D for {2}."},
              {"pin.refused", "The PIN was not accepted."},
              {"pin.label", "_PIN:"},
              {"pin.unlock", "_Unlock"},
          },
      .de =
          {
              {"tray.startup", "Bei Anmeldung starten"},
              {"tray.open", "{0} \u00F6ffnen"},
              {"tray.hide", "Verstecken"},
              {"notification.open", "\u00D6ffnen"},
              {"tray.support", "Hilfe erhalten"},
              {"tray.quit", "{0} beenden"},
              {"tray.hotkeyOff", "Tastenk\u00FCrzel Super+Strg+H nicht verf\u00FCgbar"},
              {"tray.safeGraphics", "Sichere Grafik: Hardwarebeschleunigung aus"},
              {"hotkey.description", "{0} zeigen oder verstecken"},
              {"openWith.message", "W\u00E4hlen Sie eine App zum \u00D6ffnen von \u201E{0}\u201C"},
              {"openWith.prompt", "\u00D6ffnen"},
              {"error.title", "Verbindung zu Veltrix nicht m\u00F6glich"},
              {"error.text", "Fehler beim Navigieren zu {0} ({1})"},
              {"error.reload", "Erneut versuchen"},
              {"error.autoRetry",
               "Wir versuchen es automatisch erneut, sobald Veltrix wieder erreichbar ist."},
              {"popup.signIn", "Mit Microsoft 365 verbinden"},
              {"signIn.waiting", "Melden Sie sich in Ihrem Browser an"},
              {"signIn.waitingDetail", "Die Anmeldeseite wurde in Ihrem Webbrowser ge\u00F6ffnet. Dieses Fenster schlie\u00DFt sich, sobald Sie dort angemeldet sind."},
              {"signIn.here", "Stattdessen hier anmelden"},
              {"signIn.cancel", "Abbrechen"},
              {"signIn.mayClose", "Sie k\u00F6nnen dieses Fenster schlie\u00DFen und zu {0} zur\u00FCckkehren."},
              {"signIn.continue", "Weiter zur Anmeldung"},
              {"download.saveTitle", "Download speichern"},
              {"download.cancel", "Abbrechen"},
              {"download.showInFolder", "Im Ordner anzeigen"},
              {"download.clickToShow", "Klicken, um sie im Ordner anzuzeigen."},
              {"download.dismiss", "Schlie\u00DFen"},
              {"download.done", "\u201E{0}\u201C heruntergeladen"},
              {"download.cancelled", "\u201E{0}\u201C: Download abgebrochen"},
              {"download.failed", "\u201E{0}\u201C konnte nicht heruntergeladen werden: {1}"},
              {"zoom.in", "Vergr\u00F6\u00DFern"},
              {"zoom.out", "Verkleinern"},
              {"zoom.reset", "Originalgr\u00F6\u00DFe"},
              {"find.open", "Auf der Seite suchen\u2026"},
              {"find.placeholder", "Auf der Seite suchen"},
              {"find.count", "{0} von {1}"},
              {"find.none", "Keine Treffer"},
              {"find.next", "N\u00E4chster Treffer"},
              {"find.previous", "Vorheriger Treffer"},
              {"find.close", "Schlie\u00DFen"},
              {"print.open", "Drucken\u2026"},
              {"folder.title", "{0} kann seine Dateien nicht speichern"},
              {"folder.data", "Einstellungen, Protokoll und ge\u00F6ffnete Kopien k\u00F6nnen nicht in {0} gespeichert werden: {1}."},
              {"folder.largeTemp", "Heruntergeladene Dateien (Kopien aus der Zwischenablage, ge\u00F6ffnete Dokumente, Updates) k\u00F6nnen nicht in {0} gespeichert werden: {1}."},
              {"folder.readOnly", "schreibgesch\u00FCtztes Dateisystem"},
              {"folder.noSpace", "kein Speicherplatz frei"},
              {"folder.permission", "keine Berechtigung"},
              {"window.close", "Schlie\u00DFen"},
              {"window.minimize", "Minimieren"},
              {"window.maximize", "Maximieren"},
              {"dialog.cancel", "_Abbrechen"},
              {"proxy.title", "Anmeldung am Proxy"},
              {"proxy.text", "Der Proxy {0} verlangt einen Benutzernamen und ein Passwort."},
              {"proxy.refused", "Benutzername oder Passwort wurden nicht angenommen."},
              {"proxy.user", "_Benutzername:"},
              {"proxy.password", "_Passwort:"},
              {"proxy.remember", "_Merken"},
              {"proxy.signIn", "A_nmelden"},
              {"certificate.title", "Zertifikat ausw\u00E4hlen"},
              {"certificate.text", "{0} verlangt ein Zertifikat f\u00FCr Ihre Anmeldung."},
              {"certificate.list", "_Zertifikate:"},
              {"certificate.choose", "Aus_w\u00E4hlen"},
              {"certificate.issuedTo", "Ausgestellt f\u00FCr"},
              {"certificate.issuedBy", "Ausgestellt von"},
              {"certificate.expires", "G\u00FCltig bis"},
              {"certificate.token", "Token"},
              {"pin.title", "PIN des Tokens"},
              {"pin.text", "Geben Sie die PIN von {0} ein, um das Zertifikat \u201E{1}\u201C f\u00FCr {2} zu verwenden."},
              {"pin.refused", "Die PIN wurde nicht angenommen."},
              {"pin.label", "_PIN:"},
              {"pin.unlock", "_Entsperren"},
          },
      .fr =
          {
              {"tray.startup", "Ouvrir \u00E0 l\u2019ouverture de session"},
              {"tray.open", "Ouvrir {0}"},
              {"tray.hide", "Cacher"},
              {"notification.open", "Ouvrir"},
              {"tray.support", "Obtenez de l\u2019aide"},
              {"tray.quit", "Quitter {0}"},
              {"tray.hotkeyOff", "Raccourci Super+Ctrl+H indisponible"},
              {"tray.safeGraphics", "Affichage s\u00FBr : acc\u00E9l\u00E9ration mat\u00E9rielle d\u00E9sactiv\u00E9e"},
              {"hotkey.description", "Afficher ou masquer {0}"},
              {"openWith.message", "Choisissez une application pour ouvrir \u00AB {0} \u00BB"},
              {"openWith.prompt", "Ouvrir"},
              {"error.title", "Impossible de se connecter \u00E0 Veltrix"},
              {"error.text", "\u00C9chec de la navigation vers {0} ({1})"},
              {"error.reload", "R\u00E9essayer"},
              {"error.autoRetry",
               "Nous r\u00E9essaierons automatiquement d\u00E8s que Veltrix sera de nouveau disponible."},
              {"popup.signIn", "Se connecter \u00E0 Microsoft 365"},
              {"signIn.waiting", "Poursuivez la connexion dans votre navigateur"},
              {"signIn.waitingDetail", "La page de connexion s\u2019est ouverte dans votre navigateur web. Cette fen\u00EAtre se fermera une fois la connexion termin\u00E9e."},
              {"signIn.here", "Se connecter ici"},
              {"signIn.cancel", "Annuler"},
              {"signIn.mayClose", "Vous pouvez fermer cette fen\u00EAtre et revenir \u00E0 {0}."},
              {"signIn.continue", "Continuer vers la connexion"},
              {"download.saveTitle", "Enregistrer le t\u00E9l\u00E9chargement"},
              {"download.cancel", "Annuler"},
              {"download.showInFolder", "Afficher dans le dossier"},
              {"download.clickToShow", "Cliquez pour l\u2019afficher dans son dossier."},
              {"download.dismiss", "Fermer"},
              {"download.done", "\u00AB {0} \u00BB t\u00E9l\u00E9charg\u00E9"},
              {"download.cancelled", "\u00AB {0} \u00BB : t\u00E9l\u00E9chargement annul\u00E9"},
              {"download.failed", "\u00AB {0} \u00BB n\u2019a pas pu \u00EAtre t\u00E9l\u00E9charg\u00E9 : {1}"},
              {"zoom.in", "Zoom avant"},
              {"zoom.out", "Zoom arri\u00E8re"},
              {"zoom.reset", "Taille r\u00E9elle"},
              {"find.open", "Rechercher dans la page\u2026"},
              {"find.placeholder", "Rechercher dans la page"},
              {"find.count", "{0} sur {1}"},
              {"find.none", "Aucun r\u00E9sultat"},
              {"find.next", "R\u00E9sultat suivant"},
              {"find.previous", "R\u00E9sultat pr\u00E9c\u00E9dent"},
              {"find.close", "Fermer"},
              {"print.open", "Imprimer\u2026"},
              {"folder.title", "{0} ne peut pas enregistrer ses fichiers"},
              {"folder.data", "Les param\u00E8tres, le journal et les copies ouvertes ne peuvent pas \u00EAtre conserv\u00E9s dans {0} : {1}."},
              {"folder.largeTemp", "Les fichiers t\u00E9l\u00E9charg\u00E9s (copies du presse-papiers, documents ouverts, mises \u00E0 jour) ne peuvent pas \u00EAtre conserv\u00E9s dans {0} : {1}."},
              {"folder.readOnly", "syst\u00E8me de fichiers en lecture seule"},
              {"folder.noSpace", "plus d\u2019espace disponible"},
              {"folder.permission", "autorisation refus\u00E9e"},
              {"window.close", "Fermer"},
              {"window.minimize", "R\u00E9duire"},
              {"window.maximize", "Agrandir"},
              {"dialog.cancel", "_Annuler"},
              {"proxy.title", "Connexion au proxy"},
              {"proxy.text", "Le proxy {0} demande un nom d\u2019utilisateur et un mot de passe."},
              {"proxy.refused", "Le nom d\u2019utilisateur ou le mot de passe n\u2019a pas \u00E9t\u00E9 accept\u00E9."},
              {"proxy.user", "Nom d\u2019_utilisateur :"},
              {"proxy.password", "Mot de _passe :"},
              {"proxy.remember", "Se _souvenir"},
              {"proxy.signIn", "Se _connecter"},
              {"certificate.title", "Choisir un certificat"},
              {"certificate.text", "{0} demande un certificat pour vous connecter."},
              {"certificate.list", "C_ertificats :"},
              {"certificate.choose", "C_hoisir"},
              {"certificate.issuedTo", "D\u00E9livr\u00E9 \u00E0"},
              {"certificate.issuedBy", "D\u00E9livr\u00E9 par"},
              {"certificate.expires", "Expire le"},
              {"certificate.token", "Jeton"},
              {"pin.title", "Code PIN du jeton"},
              {"pin.text", "Saisissez le code PIN de {0} pour utiliser le certificat \u00AB {1} \u00BB pour {2}."},
              {"pin.refused", "Le code PIN n\u2019a pas \u00E9t\u00E9 accept\u00E9."},
              {"pin.label", "Code _PIN :"},
              {"pin.unlock", "_D\u00E9verrouiller"},
          },
  };
  return kTables;
}

// Replaces each occurrence of `from` in place. `from` must not be empty: an empty string is found
// at every position, so the loop would never end. The caller meets this because its search text
// contains at least the two braces.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` itself is
  // not expanded again and the loop ends. For "Open {0}" and "Veltrix" the match is at 5, the text
  // becomes 12 characters long, and the next search starts at 5 + 7 = 12 and finds nothing.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Gives the code of a language, which is also what normalize() compares against, so it has to be
// in lower case. The views point to string literals and stay valid for the whole run.
std::string_view Localization::rawValue(Lang lang) {
  switch (lang) {
    case Lang::de: return "de";
    case Lang::fr: return "fr";
    case Lang::en: break;
  }
  return "en";
}

// Reduces a language tag to one of the supported languages by its first non-empty piece between
// "-" and "_". "de-DE" gives "de", "fr_CA.UTF-8" gives "fr", and "-EN-us" starts at 1, ends at 3
// and gives "en". Region, script and encoding after the first separator play no part. A tag with
// another language, such as "it_IT", gives no value, so callers can go on to their next candidate.
std::optional<Localization::Lang> Localization::normalize(std::string_view tag) {
  std::size_t start = tag.find_first_not_of("-_");
  // Covers the empty tag as well as one made of separators only; neither has a piece to compare.
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = tag.find_first_of("-_", start);
  // Without a second separator, as in "de", the piece runs to the end of the tag. The npos case is
  // kept apart so that start is not subtracted from it.
  std::string piece(tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  // tolower is defined only for values of unsigned char and EOF. A plain char may be negative for
  // bytes of non-ASCII text, hence the cast before the call.
  for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (Lang lang : {Lang::en, Lang::de, Lang::fr}) {
    // The whole piece has to match, not just its beginning: "den" is not German and "english" is
    // not English.
    if (piece == rawValue(lang)) return lang;
  }
  return std::nullopt;
}

// Chooses a language from its arguments alone, without reading the setting or the system itself. A
// saved tag that is recognized wins over the list; one that is not, such as "it", is passed over
// as if nothing were saved. With "it" saved and the list "es_ES", "fr_FR", "de", the result is
// French.
Localization::Lang Localization::resolve(const std::optional<std::string>& saved,
                                         const std::vector<std::string>& preferred) {
  if (saved) {
    if (auto lang = normalize(*saved)) return *lang;
  }
  for (const auto& tag : preferred) {
    // The order of the list decides, not the order of the supported languages. Unsupported entries
    // are skipped, so a user who prefers Spanish before German gets German instead of the English
    // default.
    if (auto lang = normalize(tag)) return *lang;
  }
  return Lang::en;
}

// Copies the language names that GLib derives from the process's locale environment, most
// preferred first. The entries may carry a region or an encoding, as in "de_DE.UTF-8", which
// normalize() strips. GLib's list includes the plain "C" locale; it matches no supported language,
// so a list with nothing else leads resolve() to English.
std::vector<std::string> Localization::preferredLanguages() {
  std::vector<std::string> result;
  // The array ends with a null pointer and belongs to GLib, so the strings are copied and nothing
  // is freed here.
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) result.emplace_back(*name);
  return result;
}

// Only stores the provider and does not call it. The setting is first read when a language is
// needed, so it need not be available yet when this object is made.
Localization::Localization(LanguageProvider savedLanguage) : savedLanguage_(std::move(savedLanguage)) {}

// Works out the language on each call and keeps no copy, which means the provider runs once for
// every text fetched. It should therefore be cheap, and callable from whichever thread asks for a
// text.
Localization::Lang Localization::currentLanguage() const {
  std::optional<std::string> saved;
  // The object also works without a provider; `saved` then stays empty and the system's list
  // decides.
  if (savedLanguage_) saved = savedLanguage_();
  // A recognized setting is answered here, before the system's language list is copied. resolve()
  // would choose the same language, but its second argument would have to be built first.
  if (saved) {
    if (auto lang = normalize(*saved)) return *lang;
  }
  // The saved tag was absent or not recognized at this point, so it is left out and only the list
  // and the English default remain.
  return resolve(std::nullopt, preferredLanguages());
}

// Returns the text for `key` as a new string, with args[0] put in place of {0}, args[1] in place
// of {1} and so on. The call has no error result: a key that is missing in the current language is
// taken from English, and a key unknown there too comes back as the text.
std::string Localization::string(std::string_view key, const std::vector<std::string>& args) const {
  const Table& table = tables().of(currentLanguage());
  std::string text;
  // The tables compare with std::less<>, so the view is looked up directly, without first making a
  // std::string of it.
  if (auto it = table.find(key); it != table.end()) {
    text = it->second;
  } else if (auto en = tables().en.find(key); en != tables().en.end()) {
    text = en->second;
  } else {
    // Showing the key makes a misspelled or forgotten entry visible in the interface instead of
    // leaving an empty label.
    text = std::string(key);
  }
  // "find.count" with the arguments "3" and "12" goes from "{0} of {1}" to "3 of {1}" and then to
  // "3 of 12". An argument without a placeholder changes nothing, and a placeholder without an
  // argument stays in the text as it is.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Both braces belong to the search text, so looking for {1} does not hit the start of {10}.
    replaceAll(text, "{" + std::to_string(i) + "}", args[i]);
  }
  return text;
}

}  // namespace veltrix
