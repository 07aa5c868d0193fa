/*
 * Keeps certificates in NSS databases by running certutil as a child process and reading its exit
 * status and text output. A listing goes from run through parseListing to list and find, which
 * compares SHA-256 fingerprints because several certificates can share one nickname. Nothing
 * learned from one run is carried over to the next operation, so changes made by other programs
 * are seen. On renewal removeOthers has to come before add, as it may delete the current
 * certificate too, and setServerTrust then imports the certificate once more with trust flags.
 * Separate functions look for Firefox profiles, each of which has a database of its own.
 */
#include "crypto/crypto_trust_store_nss.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <set>

#include "crypto/crypto_helper.h"
#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "foundation/open_file_limit.h"
#include "foundation/text.h"

namespace veltrix {
namespace {

using GBytesPtr = std::unique_ptr<GBytes, CFree<g_bytes_unref>>;

// Null, which is what a failed communication leaves behind, reads as empty text. The caller keeps
// its reference to the bytes.
std::string bytesToString(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

// Upper case without separators is also the form parseListing gives to certutil's fingerprints.
// The two must change together, or find would no longer match anything.
std::string fingerprintOf(const std::vector<std::uint8_t>& der) {
  std::string hex = CryptoHelper::hexLower(CryptoHelper::sha256(der));
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

// Writes all of `input` to a stream socket without raising SIGPIPE when the
// reader has gone. The input must fit the socket buffer (a certificate does).
void sendAll(int fd, const std::string& input) {
  std::size_t offset = 0;
  while (offset < input.size()) {
    // The kernel may take only part of the data, so offset moves on by what was sent and the rest
    // follows in the next round. An interrupted call has sent nothing and is simply repeated.
    ssize_t sent = ::send(fd, input.data() + offset, input.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the program stopped reading; its exit status tells
    offset += static_cast<std::size_t>(sent);
  }
}

// Filled by the callbacks in run, which execute on run's own thread. It lives on run's stack, so
// run must not return before done is set. The two GBytes are owned references that run takes over.
struct Communication {
  bool done = false;
  bool timedOut = false;
  GBytes* output = nullptr;
  GBytes* error = nullptr;
};

}  // namespace

namespace fs = std::filesystem;

NssTrustStore::NssTrustStore(fs::path database, std::string certutil, std::chrono::milliseconds timeout)
    : NssTrustStore(std::move(database), Options{.certutil = std::move(certutil), .timeout = timeout}) {}

NssTrustStore::NssTrustStore(fs::path database, Options options)
    : database_(std::move(database)), options_(std::move(options)) {}

// This factory asks for a missing database to be created, since a user may not have one yet. The
// Firefox stores are built only from databases that were found.
std::unique_ptr<NssTrustStore> NssTrustStore::forCurrentUser() {
  return std::make_unique<NssTrustStore>(fs::path(g_get_home_dir()) / ".pki" / "nssdb",
                                         Options{.createIfMissing = true});
}

namespace {

bool hasDatabase(const fs::path& folder) {
  std::error_code ec;
  // cert9.db is the certificate file of the SQLite format, the one run opens with its "sql:"
  // prefix. The error code form makes a folder that cannot be examined count as having none,
  // instead of throwing.
  return fs::is_regular_file(folder / "cert9.db", ec);
}

// The folders that profiles.ini in `root` names (relative to it or absolute).
std::vector<fs::path> profilesNamedIn(const fs::path& root) {
  std::vector<fs::path> folders;
  // If the file is missing or unreadable the loop gets no lines and the answer is empty.
  std::ifstream ini(root / "profiles.ini");
  std::string line;
  bool inProfile = false;
  std::optional<std::string> path;
  bool relative = true;
  // Path and IsRelative may come in either order, so a folder is settled only when its section
  // ends, at the next header or the end of the file. Path=ab.default gives root/ab.default, but
  // with IsRelative=0 the path is taken as it stands. The reset keeps one section's values out of
  // the next.
  auto flush = [&] {
    if (inProfile && path && !path->empty()) folders.push_back(relative ? root / *path : fs::path(*path));
    path.reset();
    relative = true;
  };
  while (std::getline(ini, line)) {
    // Lines may end in CR LF; the CR left by getline would become part of the folder name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind('[', 0) == 0) {
      flush();
      // Just the beginning is compared, so [Profile0] and [Profile12] both count while [General]
      // is passed over.
      inProfile = line.rfind("[Profile", 0) == 0;
    } else if (inProfile && line.rfind("Path=", 0) == 0) {
      path = line.substr(5);
    } else if (inProfile && line.rfind("IsRelative=", 0) == 0) {
      relative = line.substr(11) != "0";
    }
  }
  flush();
  return folders;
}

}  // namespace

std::vector<fs::path> NssTrustStore::firefoxProfileDatabases(const fs::path& home) {
  // The roots of an ordinary, a Snap and a Flatpak installation. Results follow this order, within
  // a root first as profiles.ini lists them, then the remaining folders by name.
  const fs::path roots[] = {
      home / ".mozilla" / "firefox",
      home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
      home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
  };
  std::vector<fs::path> found;
  std::set<fs::path> seen;
  auto consider = [&](const fs::path& folder) {
    if (!hasDatabase(folder)) return;
    std::error_code ec;
    // A profile can be reached through profiles.ini, through the folder scan or over a symbolic
    // link. The canonical path makes these equal, so each database is taken once.
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return;
    if (seen.insert(canonical).second) found.push_back(canonical);
  };
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (const auto& folder : profilesNamedIn(root)) consider(folder);
    // Profiles that profiles.ini does not (or no longer) list.
    std::vector<fs::path> children;
    // Written without a range-for because its increment would throw; here an unreadable folder
    // just ends the scan.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) children.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(children.begin(), children.end());
    for (const auto& folder : children) consider(folder);
  }
  return found;
}

std::vector<std::unique_ptr<NssTrustStore>> NssTrustStore::forFirefoxProfiles(const fs::path& home) {
  std::vector<std::unique_ptr<NssTrustStore>> stores;
  for (const auto& database : firefoxProfileDatabases(home)) {
    // The flags have three fields, for TLS, e-mail and object signing. C in the first marks an
    // authority trusted to issue server certificates; the empty ones grant nothing.
    stores.push_back(std::make_unique<NssTrustStore>(
        database, Options{.displayName = "NSS database of Firefox profile " + database.filename().string(),
                          .trustFlags = "C,,"}));
  }
  return stores;
}

std::optional<std::string> NssTrustStore::unavailableReason() const {
  // Looked up on every call, so a certutil installed while the server runs is noticed.
  GCharPtr program(g_find_program_in_path(options_.certutil.c_str()));
  if (!program) return options_.certutil + " not found (install libnss3-tools)";
  std::error_code ec;
  if (!fs::is_directory(database_, ec)) return "no NSS database at " + database_.string();
  return std::nullopt;
}

// None means that nothing stood in the way, not that a database now exists: creation may be
// switched off or certutil absent. Callers therefore ask unavailableReason() afterwards.
std::optional<std::string> NssTrustStore::createIfMissing() {
  if (!options_.createIfMissing || hasDatabase(database_)) return std::nullopt;
  GCharPtr program(g_find_program_in_path(options_.certutil.c_str()));
  if (!program) return std::nullopt;  // unavailableReason() says so
  // The folder and its missing parents, private like Chromium makes them.
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from the database folder and collects what does not exist, deepest first; the loop
  // below goes backwards because mkdir makes one level at a time. If only the home folder is
  // there, nssdb and .pki are collected, and .pki is made first.
  for (fs::path p = database_; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this the climb might not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may have made the folder in the meantime, which is as good as making it
    // here.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return "cannot create " + it->string() + ": " + g_strerror(errno);
    }
  }
  // Without the option certutil would ask for a new password, and its standard input is empty
  // here.
  Run created = run({"-N", "--empty-password"}, {});
  if (!succeeded(created)) return "creating the NSS database at " + database_.string() + " failed (" + describe(created) + ")";
  Log().info("CertificateManager: created the NSS database at " + database_.string());
  return std::nullopt;
}

// Blocks until the program's output has ended. The result tells the outcomes apart: started is set
// once the launch worked, timedOut when the timer fired, and exitStatus only when the program
// exited by itself in time.
NssTrustStore::Run NssTrustStore::run(std::vector<std::string> arguments, const std::string& input) const {
  Run result;
  GCharPtr program(g_find_program_in_path(options_.certutil.c_str()));
  if (!program) {
    result.errorText = options_.certutil + " not found";
    return result;
  }
  // The arguments are passed as a list with no shell between, so a label with spaces or quotes
  // stays one argument.
  std::vector<std::string> argv{program.get(), "-d", "sql:" + database_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<const char*> cargv;
  // These pointers lead into the strings of argv, which must stay unchanged until the program is
  // started. The null added below ends the list.
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);

  // Standard input is a socket, so that writing to a program that has
  // already ended cannot raise SIGPIPE in this process.
  int sockets[2];
  // Close-on-exec keeps this process's end out of the child. Otherwise the child would itself hold
  // the far end of its standard input open and never see the end of the input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    result.errorText = std::string("socketpair: ") + g_strerror(errno);
    return result;
  }
  GError* error = nullptr;
  GObjectRef<GSubprocess> process;
  {
    // The launcher lives only in this block, so this process's copy of sockets[1] is closed right
    // after the start. Once the child is gone, nobody holds that end and a send fails instead of
    // waiting.
    auto launcher = GObjectRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    auto* raw = launcher.get();
    g_subprocess_launcher_take_stdin_fd(raw, sockets[1]);  // closed with the launcher
    // Runs in the child between fork and exec, so what it sets does not touch this process.
    g_subprocess_launcher_set_child_setup(raw, restoreOpenFileLimitInChild, nullptr, nullptr);
    process = GObjectRef<GSubprocess>::adopt(g_subprocess_launcher_spawnv(raw, cargv.data(), &error));
  }
  if (!process) {
    ::close(sockets[0]);
    // sockets[1] belonged to the launcher and is closed already, which left only sockets[0] to
    // close.
    result.errorText = error != nullptr ? error->message : "spawn failed";
    g_clear_error(&error);
    return result;
  }
  result.started = true;
  // The whole input is sent before any output is read. Closing the socket after it is what tells
  // the program that the input is complete.
  sendAll(sockets[0], input);
  ::close(sockets[0]);

  // A private main context, so that this works on any thread whether or not
  // a main loop runs there.
  GSubprocess* subprocess = process.get();
  GMainContext* context = g_main_context_new();
  // An asynchronous call reports to the context that is the thread's default when it starts, so
  // this must come before the communicate call.
  g_main_context_push_thread_default(context);
  Communication communication;
  g_subprocess_communicate_async(
      subprocess, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Communication*>(data);
        // No error is asked for: on failure both outputs stay null and read as empty text.
        g_subprocess_communicate_finish(G_SUBPROCESS(source), res, &c->output, &c->error, nullptr);
        c->done = true;
      },
      &communication);
  struct Timeout {
    Communication* communication;
    GSubprocess* process;
  } timeout{&communication, subprocess};
  GSource* timer = g_timeout_source_new(static_cast<guint>(options_.timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timeout*>(data);
        t->communication->timedOut = true;
        // This only kills the program. The loop still waits for done, because the pending callback
        // writes to variables on this stack.
        g_subprocess_force_exit(t->process);
        return G_SOURCE_REMOVE;
      },
      &timeout, nullptr);
  g_source_attach(timer, context);
  while (!communication.done) g_main_context_iteration(context, TRUE);
  // Detaches the timer first, so it cannot fire any more with its pointer to the local timeout.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  GBytesPtr output(communication.output), errorOutput(communication.error);
  result.timedOut = communication.timedOut;
  result.output = bytesToString(output.get());
  result.errorText = text::trim(bytesToString(errorOutput.get()));
  // GLib allows the exit status to be read only after a normal exit. After a timeout it would say
  // nothing useful, so it is left unset.
  if (!result.timedOut && g_subprocess_get_if_exited(subprocess)) {
    result.exitStatus = g_subprocess_get_exit_status(subprocess);
  }
  return result;
}

std::string NssTrustStore::describe(const Run& run) {
  if (!run.started) return run.errorText;
  if (run.timedOut) return "certutil timed out";
  std::string text = run.exitStatus >= 0 ? "exit status " + std::to_string(run.exitStatus) : "killed by a signal";
  // certutil's last line of standard error names the cause.
  std::string_view errorText = run.errorText;
  // run has trimmed the text, so a final line feed cannot make the last line empty. Exit status
  // 255 with "first\nsecond" becomes "exit status 255: second".
  if (auto lastBreak = errorText.rfind('\n'); lastBreak != std::string_view::npos) {
    errorText.remove_prefix(lastBreak + 1);
  }
  if (!errorText.empty()) text += ": " + std::string(text::trim(errorText));
  return text;
}

std::vector<NssTrustStore::ListedCertificate> NssTrustStore::parseListing(const std::string& text) {
  std::vector<ListedCertificate> listed;
  std::vector<std::string> lines;
  // "a\n" splits into "a" and an empty line, and empty text into one empty line, which opens no
  // certificate.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  enum class Section { other, sslFlags } section = Section::other;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string trimmed(text::trim(line));
    if (line.rfind("Certificate:", 0) == 0) {  // a new certificate starts at column 0
      listed.emplace_back();
      section = Section::other;
    } else if (listed.empty()) {
      // Text before the first certificate has no entry to belong to; skipping it also guarantees
      // that back() below has an element.
      continue;
    } else if (trimmed == "Fingerprint (SHA-256):" && i + 1 < lines.size()) {
      // The value stands on the line after its heading, and ++i consumes that line. "ab:0C"
      // becomes "AB0C".
      std::string hex(text::trim(lines[++i]));
      std::erase(hex, ':');
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
      listed.back().sha256Fingerprint = hex;
    } else if (trimmed == "SSL Flags:") {
      section = Section::sslFlags;
    } else if (trimmed == "Email Flags:" || trimmed == "Object Signing Flags:" || trimmed.empty()) {
      // A heading of another group or an empty line ends the SSL group, so flags of the other
      // groups are not collected.
      section = Section::other;
    } else if (section == Section::sslFlags) {
      listed.back().sslFlags.push_back(trimmed);
    }
  }
  return listed;
}

std::optional<std::vector<NssTrustStore::ListedCertificate>> NssTrustStore::list(std::string_view label) const {
  // A nickname that is not in the database ends certutil with an error; that
  // reads as "none there" like any other failure of the listing.
  Run listing = run({"-L", "-n", std::string(label)}, {});
  if (!succeeded(listing)) return std::nullopt;
  return parseListing(listing.output);
}

std::optional<NssTrustStore::ListedCertificate> NssTrustStore::find(const Certificate& certificate,
                                                                    std::string_view label) const {
  auto listed = list(label);
  if (!listed) return std::nullopt;
  std::string fingerprint = fingerprintOf(certificate.der);
  for (auto& entry : *listed) {
    // The label alone is not enough, since an earlier certificate may still be stored under it.
    if (entry.sha256Fingerprint == fingerprint) return entry;
  }
  return std::nullopt;
}

CertificateTrustStore::AddResult NssTrustStore::add(const Certificate& certificate, std::string_view label) {
  // Creation comes first, because the availability check turns down a missing folder.
  if (auto failure = createIfMissing()) return {AddStatus::unavailable, *failure};
  if (auto reason = unavailableReason()) return {AddStatus::unavailable, *reason};
  // Must come before the import: importing a certificate that is already there would replace its
  // trust flags with the empty ",,".
  if (find(certificate, label)) return {AddStatus::alreadyPresent, {}};
  // "-f /dev/null": never ask for the database password on a terminal.
  Run added = run({"-A", "-n", std::string(label), "-t", ",,", "-a", "-f", "/dev/null"}, certificate.pem);
  if (succeeded(added)) return {AddStatus::added, {}};
  return {AddStatus::failed, describe(added)};
}

bool NssTrustStore::hasTrustSettings(const Certificate& certificate, std::string_view label) {
  if (unavailableReason()) return false;
  auto entry = find(certificate, label);
  // Any flag in the SSL group counts, whichever it is, so a setting that denies trust is a setting
  // as well.
  return entry && !entry->sslFlags.empty();
}

CertificateTrustStore::TrustResult NssTrustStore::setServerTrust(const Certificate& certificate,
                                                                 std::string_view label) {
  // Creates no database, unlike add, which is meant to have run before.
  if (auto reason = unavailableReason()) return {false, *reason};
  // Importing the same certificate again replaces its trust flags; unlike
  // "-M -n", this cannot touch another certificate under the same nickname.
  Run trusted = run({"-A", "-n", std::string(label), "-t", options_.trustFlags, "-a", "-f", "/dev/null"},
                    certificate.pem);
  if (succeeded(trusted)) return {true, {}};
  return {false, describe(trusted)};
}

CertificateTrustStore::RemoveResult NssTrustStore::removeOthers(const Certificate& certificate,
                                                                std::string_view label) {
  if (auto failure = createIfMissing()) return {0, false, *failure};
  if (unavailableReason()) return {};  // add() reports it
  auto listed = list(label);
  // A label that is not in the database gives no listing, so there is nothing to remove.
  if (!listed) return {};
  const std::string fingerprint = fingerprintOf(certificate.der);
  const auto others = std::count_if(listed->begin(), listed->end(),
                                    [&](const ListedCertificate& c) { return c.sha256Fingerprint != fingerprint; });
  // When only our own certificate is there, leaving now keeps it and its trust flags from being
  // deleted for nothing.
  if (others == 0) return {};
  // certutil deletes by nickname only, one certificate a run, whichever it
  // finds first (the newest): delete them all, ours included, and let add()
  // put ours back. Each run must shrink the listing, so this ends.
  RemoveResult result;
  // With ours and two earlier ones, left goes 3, 2, 1, 0 in three runs.
  for (std::size_t left = listed->size(); left > 0;) {
    Run deleted = run({"-D", "-n", std::string(label)}, {});
    if (!succeeded(deleted)) return {result.removed, false, describe(deleted)};
    auto now = list(label);
    // After the last deletion the nickname is unknown and the listing fails, which counts as none
    // left.
    const std::size_t remaining = now ? now->size() : 0;
    if (remaining >= left) return {result.removed, false, "certutil -D removed nothing"};
    left = remaining;
  }
  // Ours was deleted too but is not counted: in the case of three certificates the answer is 2.
  result.removed = static_cast<int>(others);
  return result;
}

}  // namespace veltrix
