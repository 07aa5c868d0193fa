/*
 * Manages certificates in an NSS database by running an external program and reading its exit
 * status and text. The public operations first check unavailableReason, then go through run, which
 * blocks the calling thread until the program's output is complete or the timeout has killed it.
 * add asks find whether the certificate is already there; find lists the nickname, has
 * parseListing split the text and matches by SHA-256 fingerprint, so a shared nickname is not
 * mistaken for the same certificate. describe turns a failed run into the text returned to the
 * caller.
 */
#include "server/crypto_trust_store_nss.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "server/crypto_helper.h"

namespace veltrix {
namespace {

// Deleter with the release function as template argument, so each pointer below frees its object
// on every return path. The call operator is a template so that it serves void, char and GBytes
// alike.
template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using GObjectPtr = std::unique_ptr<void, GFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, GFree<g_free>>;
using GBytesPtr = std::unique_ptr<GBytes, GFree<g_bytes_unref>>;

std::string trim(std::string_view text) {
  // The parameter is unsigned char because std::isspace is undefined for negative char values,
  // which non-ASCII bytes can be.
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Null, as left behind when reading the program's output failed, becomes an empty string. The
// length comes from the GBytes, so zero bytes inside the data are kept.
std::string bytesToString(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
}

// Upper case without separators is the form parseListing produces; find compares the two as plain
// strings.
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
    ssize_t sent = ::send(fd, input.data() + offset, input.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the program stopped reading; its exit status tells
    // send may accept only part of the input; the next pass continues at the first unsent byte.
    offset += static_cast<std::size_t>(sent);
  }
}

// Filled by the callbacks in run while its loop waits. output and error are owned references,
// which run hands to GBytesPtr afterwards.
struct Communication {
  bool done = false;
  bool timedOut = false;
  GBytes* output = nullptr;
  GBytes* error = nullptr;
};

}  // namespace

NssTrustStore::NssTrustStore(std::filesystem::path database, std::string certutil, std::chrono::milliseconds timeout)
    : database_(std::move(database)), certutil_(std::move(certutil)), timeout_(timeout) {}

std::unique_ptr<NssTrustStore> NssTrustStore::forCurrentUser() {
  return std::make_unique<NssTrustStore>(std::filesystem::path(g_get_home_dir()) / ".pki" / "nssdb");
}

std::optional<std::string> NssTrustStore::unavailableReason() const {
  GCharPtr program(g_find_program_in_path(certutil_.c_str()));
  if (!program) return certutil_ + " not found (install libnss3-tools)";
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined reads as no directory instead of
  // throwing.
  if (!std::filesystem::is_directory(database_, ec)) return "no NSS database at " + database_.string();
  return std::nullopt;
}

NssTrustStore::Run NssTrustStore::run(std::vector<std::string> arguments, const std::string& input) const {
  Run result;
  GCharPtr program(g_find_program_in_path(certutil_.c_str()));
  if (!program) {
    result.errorText = certutil_ + " not found";
    return result;
  }
  std::vector<std::string> argv{program.get(), "-d", "sql:" + database_.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // These pointers borrow the strings in argv, so argv must not change until the spawn is done.
  // The null entry ends the vector.
  std::vector<const char*> cargv;
  for (const auto& a : argv) cargv.push_back(a.c_str());
  cargv.push_back(nullptr);

  // Standard input is a socket, so that writing to a program that has
  // already ended cannot raise SIGPIPE in this process.
  int sockets[2];
  // Close-on-exec keeps sockets[0] out of the program; holding a copy of that end, it would never
  // see the end of its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    result.errorText = std::string("socketpair: ") + g_strerror(errno);
    return result;
  }
  GError* error = nullptr;
  GObjectPtr process;
  {
    // The launcher lives only in this block. Its end closes this process's copy of sockets[1], so
    // a send fails once the program is gone instead of waiting on a socket nobody reads.
    GObjectPtr launcher(g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    auto* raw = G_SUBPROCESS_LAUNCHER(launcher.get());
    g_subprocess_launcher_take_stdin_fd(raw, sockets[1]);  // closed with the launcher
    process.reset(g_subprocess_launcher_spawnv(raw, cargv.data(), &error));
  }
  if (!process) {
    ::close(sockets[0]);
    result.errorText = error != nullptr ? error->message : "spawn failed";
    g_clear_error(&error);
    return result;
  }
  result.started = true;
  // The close after this marks the end of input. find passes an empty input, so there the program
  // sees the end at once.
  sendAll(sockets[0], input);
  ::close(sockets[0]);

  // A private main context, so that this works on any thread whether or not
  // a main loop runs there.
  auto* subprocess = G_SUBPROCESS(process.get());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Communication communication;
  // Collects both pipes together, so the program cannot stall on a full one. done is set even when
  // finishing fails, or the loop below would not end.
  g_subprocess_communicate_async(
      subprocess, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Communication*>(data);
        g_subprocess_communicate_finish(G_SUBPROCESS(source), res, &c->output, &c->error, nullptr);
        c->done = true;
      },
      &communication);
  struct Timeout {
    Communication* communication;
    GSubprocess* process;
  } timeout{&communication, subprocess};
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timeout*>(data);
        t->communication->timedOut = true;
        // The loop keeps waiting for done after the kill, because the pending callback still
        // points at communication on this stack frame.
        g_subprocess_force_exit(t->process);
        return G_SOURCE_REMOVE;
      },
      &timeout, nullptr);
  g_source_attach(timer, context);
  while (!communication.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  GBytesPtr output(communication.output), errorOutput(communication.error);
  result.timedOut = communication.timedOut;
  result.output = bytesToString(output.get());
  result.errorText = trim(bytesToString(errorOutput.get()));
  // An exit status exists only after a normal exit. After a signal exitStatus stays -1, which
  // describe reports as killed.
  if (!result.timedOut && g_subprocess_get_if_exited(subprocess)) {
    result.exitStatus = g_subprocess_get_exit_status(subprocess);
  }
  return result;
}

// The order matters: a run that did not start or timed out also has exitStatus -1 and would
// otherwise read as killed by a signal. Status 255 with the error text "a\nb" gives "exit status
// 255: b".
std::string NssTrustStore::describe(const Run& run) {
  if (!run.started) return run.errorText;
  if (run.timedOut) return "certutil timed out";
  std::string text = run.exitStatus >= 0 ? "exit status " + std::to_string(run.exitStatus) : "killed by a signal";
  // certutil's last line of standard error names the cause.
  std::string_view errorText = run.errorText;
  if (auto lastBreak = errorText.rfind('\n'); lastBreak != std::string_view::npos) {
    errorText.remove_prefix(lastBreak + 1);
  }
  if (!errorText.empty()) text += ": " + trim(errorText);
  return text;
}

// Walks the listing line by line with one piece of state, the flag section it is in. Text before
// the first certificate is ignored, and each later line belongs to the last entry started.
std::vector<NssTrustStore::ListedCertificate> NssTrustStore::parseListing(const std::string& text) {
  std::vector<ListedCertificate> listed;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  enum class Section { other, sslFlags } section = Section::other;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string trimmed = trim(line);
    if (line.rfind("Certificate:", 0) == 0) {  // a new certificate starts at column 0
      listed.emplace_back();
      section = Section::other;
    } else if (listed.empty()) {
      continue;
    } else if (trimmed == "Fingerprint (SHA-256):" && i + 1 < lines.size()) {
      // The value stands on the following line, which ++i consumes so that it is not read again as
      // a flag. "ab:01" becomes "AB01".
      std::string hex = trim(lines[++i]);
      std::erase(hex, ':');
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
      listed.back().sha256Fingerprint = hex;
    } else if (trimmed == "SSL Flags:") {
      section = Section::sslFlags;
    } else if (trimmed == "Email Flags:" || trimmed == "Object Signing Flags:" || trimmed.empty()) {
      // Another flag heading or a blank line closes the SSL section, so flags for other uses do
      // not land in sslFlags.
      section = Section::other;
    } else if (section == Section::sslFlags) {
      listed.back().sslFlags.push_back(trimmed);
    }
  }
  return listed;
}

std::optional<NssTrustStore::ListedCertificate> NssTrustStore::find(const Certificate& certificate,
                                                                    std::string_view label) const {
  // A nickname that is not in the database ends certutil with an error; that
  // reads as "not there" like any other failure of the listing.
  Run listing = run({"-L", "-n", std::string(label)}, {});
  if (!listing.started || listing.timedOut || listing.exitStatus != 0) return std::nullopt;
  std::string fingerprint = fingerprintOf(certificate.der);
  for (auto& entry : parseListing(listing.output)) {
    if (entry.sha256Fingerprint == fingerprint) return entry;
  }
  return std::nullopt;
}

// Imports with empty trust flags, so the certificate is stored without being trusted;
// setServerTrust is the separate step for that.
CertificateTrustStore::AddResult NssTrustStore::add(const Certificate& certificate, std::string_view label) {
  if (auto reason = unavailableReason()) return {AddStatus::unavailable, *reason};
  // An empty answer may also mean that the listing failed; the import is then still tried and its
  // own result decides.
  if (find(certificate, label)) return {AddStatus::alreadyPresent, {}};
  // "-f /dev/null": never ask for the database password on a terminal.
  Run added = run({"-A", "-n", std::string(label), "-t", ",,", "-a", "-f", "/dev/null"}, certificate.pem);
  if (added.started && !added.timedOut && added.exitStatus == 0) return {AddStatus::added, {}};
  return {AddStatus::failed, describe(added)};
}

bool NssTrustStore::hasTrustSettings(const Certificate& certificate, std::string_view label) {
  if (unavailableReason()) return false;
  auto entry = find(certificate, label);
  // A certificate that add has just stored with ",," is present but lists no SSL flags, which
  // gives false.
  return entry && !entry->sslFlags.empty();
}

CertificateTrustStore::TrustResult NssTrustStore::setServerTrust(const Certificate& certificate,
                                                                 std::string_view label) {
  if (auto reason = unavailableReason()) return {false, *reason};
  // Importing the same certificate again replaces its trust flags; unlike
  // "-M -n", this cannot touch another certificate under the same nickname.
  Run trusted = run({"-A", "-n", std::string(label), "-t", "P,,", "-a", "-f", "/dev/null"}, certificate.pem);
  if (trusted.started && !trusted.timedOut && trusted.exitStatus == 0) return {true, {}};
  return {false, describe(trusted)};
}

}  // namespace veltrix
