/*
 * Keeps two user files in step with the running program: the desktop entry that starts it, and the
 * mimeapps.list default that points to that entry. Start-up goes through ensure() for the built-in
 * scheme, a later request through ensureScheme() for another one; both take their paths and
 * desktop lookups from Options, which forProcess() fills. The files are the only lasting state and
 * are read again on each call, so repeating a call that succeeded writes nothing new. The entry is
 * handled before the default that names it.
 */
#include "appcore/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/c_handles.h"
#include "foundation/environment.h"
#include "foundation/install_tree.h"
#include "foundation/log.h"
#include "foundation/open_file_limit.h"
#include "foundation/private_files.h"
#include "foundation/text.h"
#include "appcore/launch_arguments.h"
#include "appcore/login_item.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultsGroup = "Default Applications";
// The launcher replaces this field code with one URL. It is appended after quoting, which would
// double its percent sign.
constexpr const char* kUrlArgument = " %u";

using KeyFilePtr = std::unique_ptr<GKeyFile, CFree<g_key_file_free>>;

// Null covers a missing file and an unparsable one alike; recordDefault() tells the two apart by
// checking existence.
KeyFilePtr loadKeyFile(const fs::path& path, GKeyFileFlags flags) {
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), flags, nullptr)) return nullptr;
  return file;
}

// The folder is created first because a fresh account may lack it. The file is replaced as a
// whole, so a reader finds the old or the new text, not half of one.
bool saveKeyFile(GKeyFile* file, const fs::path& path) {
  gsize length = 0;
  g_autofree gchar* data = g_key_file_to_data(file, &length, nullptr);
  if (data == nullptr) return false;
  if (!createPrivateDirectories(path.parent_path())) {
    Log().warning("Desktop entry: cannot create " + path.parent_path().string() + ": " + std::strerror(errno));
    return false;
  }
  if (!replaceFileAtomically(path, std::string_view(data, length))) {
    Log().warning("Desktop entry: cannot write " + path.string());
    return false;
  }
  return true;
}

// Without these flags GKeyFile drops comments and the translations for other languages on loading,
// and saving would then lose them from the user's file.
constexpr auto kKeepAll = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
constexpr const char* kSchemeTypePrefix = "x-scheme-handler/";

// Schemes that belong to the browser and the file manager: taking one over
// would send the user's links and files to us.
constexpr const char* kForeignSchemes[] = {"http", "https", "file"};

// A missing MimeType key leaves the count at 0, so the type is reported as not listed.
bool listsType(GKeyFile* entry, const std::string& type) {
  gsize count = 0;
  g_auto(GStrv) types = g_key_file_get_string_list(entry, G_KEY_FILE_DESKTOP_GROUP,
                                                   G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &count, nullptr);
  for (gsize i = 0; i < count; ++i) {
    if (g_ascii_strcasecmp(types[i], type.c_str()) == 0) return true;
  }
  return false;
}

void addType(GKeyFile* entry, const std::string& type) {
  gsize count = 0;
  g_auto(GStrv) types = g_key_file_get_string_list(entry, G_KEY_FILE_DESKTOP_GROUP,
                                                   G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &count, nullptr);
  // The vector only borrows the strings; GKeyFile copies them when the list is set. With no
  // MimeType key it starts empty.
  std::vector<const gchar*> list(types ? types : nullptr, types ? types + count : nullptr);
  list.push_back(type.c_str());
  g_key_file_set_string_list(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, list.data(),
                             list.size());
}

// The shipped entry, starting `executable`; null when the template does not
// read.
KeyFilePtr entryFromTemplate(const fs::path& templateFile, const fs::path& executable) {
  auto file = loadKeyFile(templateFile, kKeepAll);
  if (!file) {
    Log().warning("Desktop entry: cannot read the template " + templateFile.string());
    return nullptr;
  }
  // A path such as /opt/my app/x becomes "/opt/my app/x" %u, quotes included. The template's other
  // keys stay as shipped.
  const std::string exec = quoteDesktopExecArgument(executable.string()) + kUrlArgument;
  g_key_file_set_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  return file;
}

}  // namespace

// For example, /opt/a$b%c becomes "/opt/a\$b%%c": the dollar sign gets a backslash, the percent
// sign is doubled. desktopEntryExecutable() undoes both, and ensure() relies on that round trip to
// recognise its own entry.
std::string quoteDesktopExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Undoes the writing steps in reverse: GKeyFile removes the string escaping, the loop halves
// doubled percent signs, and the shell parser strips quotes and backslashes.
std::optional<fs::path> desktopEntryExecutable(const fs::path& entry) {
  auto file = loadKeyFile(entry, G_KEY_FILE_NONE);
  if (!file) return std::nullopt;
  g_autofree gchar* exec =
      g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
  if (exec == nullptr) return std::nullopt;
  // "%%" stands for "%"; other field codes never occur in the program's own
  // path as we write it.
  std::string text;
  // Skipping the second sign of a pair keeps it from starting a new pair: "%%%%" gives "%%". A
  // lone "%u" passes through and ends up as a later argument, which is ignored.
  for (const char* c = exec; *c != '\0'; ++c) {
    text += *c;
    if (*c == '%' && c[1] == '%') ++c;
  }
  gint argc = 0;
  g_auto(GStrv) argv = nullptr;
  if (!g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr) || argc < 1) return std::nullopt;
  return fs::path(argv[0]);
}

UrlSchemeRegistration::UrlSchemeRegistration(Options options) : options_(std::move(options)) {}

// The default is attempted even when the entry could not be written, so one failure does not hold
// back the other step.
UrlSchemeRegistration::Outcome UrlSchemeRegistration::ensure() {
  Outcome outcome;
  if (options_.packageEntry) {
    outcome.entryRemoved = removeDeadEntry();
  } else if (desktopEntryExecutable(entryPath()) != options_.executable) {
    if (auto entry = entryFromTemplate(options_.templateFile, options_.executable)) outcome.entryWritten = saveEntry(entry.get());
  }
  const auto handler = options_.currentHandler ? options_.currentHandler(kScheme) : std::nullopt;
  // Our own id still leads to recordDefault(), since the desktop may have picked this program from
  // its MimeType alone, with no default on file.
  if (!handler || *handler == kDesktopId) outcome.defaultRecorded = recordDefault(kSchemeType);
  return outcome;
}

bool UrlSchemeRegistration::removeDeadEntry() {
  // Only a program known to be gone condemns the entry. An unreadable entry, a relative path, or
  // an error while checking existence leaves it in place.
  const auto executable = desktopEntryExecutable(entryPath());
  std::error_code ec;
  // A tree unpacked from a release archive wrote it, and is gone: it would
  // hide the package's entry and start nothing.
  if (!executable || !executable->is_absolute() || fs::exists(*executable, ec) || ec) return false;
  if (!fs::remove(entryPath(), ec)) return false;
  Log().info("Desktop entry removed: " + entryPath().string() + " started " + executable->string() +
             ", which is gone; the package's entry serves");
  if (options_.refreshDatabase) options_.refreshDatabase(options_.applicationsFolder);
  return true;
}

// Order matters here: the scheme is vetted before anything is written, the entry is saved before
// the default, and each early return leaves handledHere false.
UrlSchemeRegistration::SchemeOutcome UrlSchemeRegistration::ensureScheme(const std::string& scheme) {
  SchemeOutcome outcome;
  if (!isUrlScheme(scheme)) {
    Log().warning("Desktop entry: not a URL scheme, not registered");
    return outcome;
  }
  // Key file keys are case-sensitive, so one spelling is used throughout: "MyApp" is registered as
  // x-scheme-handler/myapp.
  const std::string lower = text::lowerCase(scheme);
  for (const char* foreign : kForeignSchemes) {
    if (lower == foreign) {
      Log().warning("Desktop entry: the " + lower + " scheme belongs to other programs, not registered");
      return outcome;
    }
  }
  const std::string type = kSchemeTypePrefix + lower;

  KeyFilePtr entry;
  bool listed = false;
  // An entry that already starts this program is extended rather than rebuilt, which keeps the
  // schemes added to it earlier.
  if (desktopEntryExecutable(entryPath()) == options_.executable) {
    entry = loadKeyFile(entryPath(), kKeepAll);
    listed = entry && listsType(entry.get(), type);
  } else {
    // Here listed stays false, so the new entry is always saved, as the file on disk is missing or
    // starts something else.
    entry = entryFromTemplate(options_.templateFile, options_.executable);
  }
  if (!entry) return outcome;
  if (!listed) {
    addType(entry.get(), type);
    outcome.entryWritten = saveEntry(entry.get());
    // Without a saved entry, a default would send the scheme to an entry that does not list it.
    if (!outcome.entryWritten) return outcome;
  }

  const auto handler = options_.currentHandler ? options_.currentHandler(lower) : std::nullopt;
  // Another program's claim stands. The type stays in our entry, so the user can still choose this
  // program.
  if (handler && *handler != kDesktopId) {
    Log().warning("Desktop entry: " + type + " is handled by " + *handler + ", not by this program");
    return outcome;
  }
  // A false result also means that a default was already listed, so handledHere does not depend on
  // it.
  outcome.defaultRecorded = recordDefault(type);
  outcome.handledHere = true;
  return outcome;
}

bool UrlSchemeRegistration::saveEntry(GKeyFile* entry) {
  if (!saveKeyFile(entry, entryPath())) return false;
  Log().info("Desktop entry written: " + entryPath().string());
  // The database is built from the entries on disk, so the refresh has to follow the write.
  if (options_.refreshDatabase) options_.refreshDatabase(options_.applicationsFolder);
  return true;
}

// True only when this call added the line. An existing default is kept even if it names another
// program; an empty value counts as unset.
bool UrlSchemeRegistration::recordDefault(const std::string& type) {
  auto file = loadKeyFile(options_.mimeappsList, kKeepAll);
  std::error_code ec;
  if (!file && fs::exists(options_.mimeappsList, ec)) {
    // A file we cannot parse is left alone rather than replaced.
    Log().warning("Desktop entry: cannot read " + options_.mimeappsList.string());
    return false;
  }
  if (!file) file.reset(g_key_file_new());
  g_autofree gchar* current = g_key_file_get_string(file.get(), kDefaultsGroup, type.c_str(), nullptr);
  if (current != nullptr && *current != '\0') return false;  // already set, to us or by the user
  g_key_file_set_string(file.get(), kDefaultsGroup, type.c_str(), kDesktopId);
  if (!saveKeyFile(file.get(), options_.mimeappsList)) return false;
  Log().info("Default handler of " + type + " recorded in " + options_.mimeappsList.string());
  return true;
}

std::optional<UrlSchemeRegistration::Options> UrlSchemeRegistration::forProcess(const ProcessIdentity& identity) {
  const auto& tree = identity.installTree;
  if (!tree) return std::nullopt;
  auto options = forDesktop(identity.environment, tree->executable(), tree->resourceFolder() / kDesktopId);
  // forDesktop() leaves this false, which would let ensure() write a user entry that shadows the
  // package's.
  options.packageEntry = tree->isPackage();
  return options;
}

UrlSchemeRegistration::Options UrlSchemeRegistration::forDesktop(const EnvironmentLookup& env, fs::path executable,
                                                                 fs::path templateFile) {
  Options options;
  options.applicationsFolder = xdgFolder(env, "XDG_DATA_HOME", ".local/share") / "applications";
  options.mimeappsList = xdgFolder(env, "XDG_CONFIG_HOME", ".config") / "mimeapps.list";
  options.templateFile = std::move(templateFile);
  options.executable = std::move(executable);
  // Neither callback captures anything, so the options can be moved or outlive this call freely.
  options.currentHandler = [](const std::string& scheme) -> std::optional<std::string> {
    g_autoptr(GAppInfo) app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    const char* id = app ? g_app_info_get_id(app) : nullptr;
    if (id == nullptr) return std::nullopt;
    // The id belongs to the app object, which is released on return, hence the copy.
    return std::string(id);
  };
  options.refreshDatabase = [](const fs::path& folder) {
    // Fire and forget: GLib reaps the child; a desktop without the tool
    // reads the entries directly.
    g_autofree gchar* program = g_find_program_in_path("update-desktop-database");
    if (program == nullptr) return;
    // Named so that the pointer in argv stays valid until the spawn call returns.
    const std::string folderText = folder.string();
    const gchar* argv[] = {program, "-q", folderText.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                       restoreOpenFileLimitInChild, nullptr, nullptr, &error)) {
      Log().warning(std::string("Desktop entry: cannot refresh the desktop database: ") + error->message);
    }
  };
  return options;
}

// Only handledHere counts for the caller: true also when everything was already in place and
// nothing was written.
bool registerUrlScheme(const ProcessIdentity& identity, const std::string& scheme) {
  auto options = UrlSchemeRegistration::forProcess(identity);
  if (!options) {
    Log().warning("Desktop entry: the program runs from no install tree; a sign-in's scheme is not registered");
    return false;
  }
  return UrlSchemeRegistration(std::move(*options)).ensureScheme(scheme).handledHere;
}

void registerWithDesktop(const ProcessIdentity& identity) {
  if (auto options = UrlSchemeRegistration::forProcess(identity)) {
    UrlSchemeRegistration(std::move(*options)).ensure();
  }
  // Runs even without an install tree, as the autostart entry does not depend on the URL scheme's
  // options.
  if (auto autostart = XdgAutostartLoginItem::forProcess(identity); autostart->followExecutable()) {
    Log().info("Autostart entry moved to " + autostart->executable().string());
  }
}

}  // namespace veltrix
