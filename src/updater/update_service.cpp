/*
 * Runs the chain of update checks and hands a verified release to the installer. scheduleCheck()
 * goes from a main-thread timer to a worker, where safeCheck() turns the result of check() into
 * the next delay, and back to arm the timer again. check() publishes pending_ only once the
 * archive has passed its hash, signature, layout and version tests. applyUpdate() works on a copy
 * of pending_, verifies the file again off the main thread and launches the helper from the main
 * thread. The worker and the main thread share pending_ and the disabled flags, which are touched
 * only under pendingLock_.
 */
#include "updater/update_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text.h"
#include "net/http_client.h"
#include "net/url_parts.h"
#include "release/release_archive.h"
#include "release/signature.h"
#include "release/version.h"
#include "updater/update_installer.h"
#include "updater/update_manifest.h"
#include "updater/update_signature.h"

namespace veltrix::updater {
namespace fs = std::filesystem;

namespace {

// The wait after a finished check and after a failed one alike.
constexpr double kDailySeconds = 86400;
// A page that cannot say yet which feed applies (still signing in) is asked
// again after 30 s, then after twice the last wait each time, up to half an
// hour: a page that never answers (a static page, the error page) stops
// waking the page and the main thread every 30 s for as long as it stays
// open.
constexpr double kFirstDeferredSeconds = 30;
constexpr double kLongestDeferredSeconds = 1800;
// Passed to download() as the size limit for the signature file, in place of the much larger
// archive limit.
constexpr std::uint64_t kMaxSignatureBytes = 4096;

// A file that is already gone is no error, so callers need not test for it first.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether the archive with this hash was refused before.
bool wasRefused(const fs::path& archive, const std::string& sha256) {
  // With no refusal file the stream fails to open, getline() yields false and the archive counts
  // as not refused.
  std::ifstream in(refusalFileOf(archive));
  std::string recorded;
  return std::getline(in, recorded) && !sha256.empty() && text::equalsIgnoringCase(recorded, sha256);
}

// Truncating keeps one hash per archive name. If the feed later names different bytes under the
// same version, the recorded hash no longer matches and the new archive gets its chance.
void recordRefusal(const fs::path& archive, const std::string& sha256) {
  std::ofstream(refusalFileOf(archive), std::ios::trunc) << lowerCase(sha256) << '\n';
}

// The text's line `index` (from 0), without its line end; empty when there
// is none.
std::string lineOf(const std::string& text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
  // For "1.2\nx64\n" and index 1, start is 4 and the next line end is at 7, giving the 3
  // characters "x64". On a last line without a line end, npos minus start is still more than what
  // is left, so substr() stops at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// A text from an archive or a feed for a log line: printable ASCII only.
std::string printable(std::string text) {
  // Counts bytes, so a long text becomes 64 bytes plus the three dots. A character of two UTF-8
  // bytes shows as two question marks.
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return text;
}

}  // namespace

UpdateService::UpdateService(Options options, std::function<void(const std::string&)> onUpdateAvailable,
                             std::function<std::optional<std::string>()> queryProvisionedUrl)
    : options_(std::move(options)),
      onUpdateAvailable_(std::move(onUpdateAvailable)),
      queryProvisionedUrl_(std::move(queryProvisionedUrl)) {}

// Without a `schedule` option no chain starts, and checks run only when called directly.
void UpdateService::scheduleCheck(double seconds) {
  if (!options_.schedule) return;
  // The timer holds only a weak pointer: a strong one would keep the service alive for up to a day
  // after its owner let go.
  std::weak_ptr<UpdateService> weak = weak_from_this();
  options_.schedule(seconds, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The check's thread holds the service until the check ends; the next
    // delay counts from then, so there is only ever one chain of checks.
    self->options_.runOffMain([self] {
      const double next = self->safeCheck();
      // Arming the timer belongs to the main thread, so the delay is carried back there instead of
      // being set from the worker.
      self->options_.runOnMain([self, next] { self->scheduleCheck(next); });
    });
  });
}

// Reduces every outcome of check() to a delay. The deferred case must be caught first, because
// UpdateCheckDeferred is itself a std::exception and would otherwise be logged as a failure and
// wait a day.
double UpdateService::safeCheck() {
  try {
    check();
  } catch (const UpdateCheckDeferred&) {
    // Deferrals in a row wait 30, 60, 120, 240, 480 and 960 seconds; the next doubling gives 1920,
    // which is cut to 1800 and stays there.
    const double wait = nextDeferral_ > 0 ? nextDeferral_ : kFirstDeferredSeconds;
    nextDeferral_ = std::min(wait * 2, kLongestDeferredSeconds);
    return wait;
  } catch (const std::exception& error) {
    Log().error(std::string("Update check failed: ") + error.what());
  }
  // Reached after success and after a logged failure. Either one ends a run of deferrals, so the
  // next run starts again at 30 seconds.
  nextDeferral_ = 0;
  return kDailySeconds;
}

// Decides where updates come from. The package manager's claim comes first, so the page is not
// asked at all in that case. No callback and no answer both mean "not known yet", which is
// different from an empty answer.
UpdatePolicy UpdateService::resolveBaseUrl() {
  if (options_.updatedByPackageManager) return {UpdatePolicy::Kind::disabled, {}};
  if (!queryProvisionedUrl_) return {UpdatePolicy::Kind::notKnownYet, {}};
  const std::optional<std::string> answer = queryProvisionedUrl_();
  if (!answer) return {UpdatePolicy::Kind::notKnownYet, {}};
  std::string value(text::trim(*answer));
  // A page answer of blanks only was trimmed to nothing, so it selects the configured feed too.
  if (value.empty()) value = options_.configuredUrl;
  // The trimmed copy serves only the test: "none" in any letter case, or nothing at all, switches
  // updating off. What is returned below is `value`, so a configured address keeps its exact text.
  const std::string trimmed(text::trim(value));
  if (trimmed.empty() || text::equalsIgnoringCase(trimmed, "none")) return {UpdatePolicy::Kind::disabled, {}};
  return {UpdatePolicy::Kind::baseUrl, value};
}

// Takes the pending update out under the lock, then deletes files and calls back with the lock
// released. The log line appears once per switched-off period, since check() clears
// loggedDisabled_ as soon as a feed applies again.
void UpdateService::disableUpdating() {
  std::optional<PendingUpdate> dropped;
  bool wasLogged = false;
  {
    std::lock_guard lock(pendingLock_);
    dropped = std::move(pending_);
    // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
    // explicitly.
    pending_.reset();
    wasLogged = loggedDisabled_;
    disabled_ = true;
    loggedDisabled_ = true;
  }
  if (!wasLogged) Log().info("Auto-update disabled (update URL resolved to \"none\" or empty).");
  if (dropped) {
    removeQuietly(dropped->archivePath);
    removeQuietly(signatureFileOf(dropped->archivePath));
    // An empty version withdraws the offer; it is sent only when there was one.
    if (onUpdateAvailable_) onUpdateAvailable_("");
  }
}

// Blocks until the file is at `destination` or throws UpdateCheckError. For the archive the
// exception ends the check, while check() catches it for the signature.
void UpdateService::download(const std::string& url, const fs::path& destination, std::uint64_t maxBytes) {
  net::HttpRequest request;
  request.url = url;
  request.schemes = options_.allowHttp ? net::Scheme::HttpAndHttps : net::Scheme::HttpsOnly;
  request.idleTimeout = std::chrono::seconds(60);
  request.destination = destination;
  request.maxFileBytes = maxBytes;
  const net::HttpResult result = options_.http->perform(std::move(request));
  if (const auto* error = std::get_if<net::HttpError>(&result)) {
    throw UpdateCheckError(error->kind == net::HttpErrorKind::Status
                               ? "the server answered status " + std::to_string(error->status) + " for " +
                                     net::loggableUrl(url)
                               : error->message);
  }
}

// The steps run from cheap to costly, and each must pass before the next. Both a plain return and
// an UpdateCheckError lead to the daily wait; only UpdateCheckDeferred shortens it. Apart from the
// disabled case, a check that stops early leaves an earlier pending_ in place.
void UpdateService::check() {
  const UpdatePolicy policy = resolveBaseUrl();
  if (policy.kind == UpdatePolicy::Kind::notKnownYet) throw UpdateCheckDeferred();
  if (policy.kind == UpdatePolicy::Kind::disabled) {
    disableUpdating();
    return;
  }
  {
    std::lock_guard lock(pendingLock_);
    disabled_ = false;
    loggedDisabled_ = false;
  }

  const std::string& base = policy.baseUrl;
  const std::string manifestUrl = base + (!base.empty() && base.back() == '/' ? "" : "/") + options_.feedFileName;
  // The time in seconds makes the address differ from check to check, so a cache keyed by address
  // does not answer with an old manifest.
  const std::string requestUrl = manifestUrl + (manifestUrl.find('?') != std::string::npos ? "&" : "?") +
                                 "t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
  const auto request = net::parseUrl(requestUrl);
  if (!request) {
    Log().warning("Invalid update manifest URL: " + manifestUrl);
    return;
  }
  // The feed decides what the administrator's swap installs: it must come
  // over an authenticated channel.
  if (request->scheme != "https" && !(options_.allowHttp && request->scheme == "http")) {
    Log().error("Update feed is not https — refusing. (" + net::loggableUrl(manifestUrl) + ")");
    return;
  }

  net::HttpRequest get;
  get.url = requestUrl;
  get.schemes = options_.allowHttp ? net::Scheme::HttpAndHttps : net::Scheme::HttpsOnly;
  get.idleTimeout = std::chrono::seconds(60);
  const net::HttpResult result = options_.http->perform(std::move(get));
  if (const auto* error = std::get_if<net::HttpError>(&result)) throw UpdateCheckError(error->message);
  // The status is not looked at: whatever body came must be a manifest.
  std::string why;
  const auto info = decodeLatestInfo(std::get<net::HttpResponse>(result).body, &why);
  if (!info) throw UpdateCheckError(why);

  // An empty string is treated like a missing key. The sha256 is not required yet; its absence is
  // handled further down.
  if (!info->latestVersion || info->latestVersion->empty() || !info->latestUrl || info->latestUrl->empty()) {
    Log().warning("latest.json missing latestVersion/latestUrl.");
    return;
  }
  const std::string& version = *info->latestVersion;
  const std::string& latestUrl = *info->latestUrl;
  if (!release::isNewer(version, options_.currentVersion)) {
    Log().verbose("No update: latest " + version + " vs current " + options_.currentVersion + ".");
    return;
  }
  const auto target = net::parseUrl(latestUrl);
  // The archive must come from the host that served the manifest. Host names ignore letter case,
  // so the comparison does too.
  if (!target || target->host.empty() || !text::equalsIgnoringCase(target->host, request->host)) {
    Log().error("Update download host doesn't match the manifest host — refusing. (" + net::loggableUrl(latestUrl) +
                ")");
    return;
  }
  if (target->scheme != "https" && !(options_.allowHttp && target->scheme == "http")) {
    Log().error("Update download is not https — refusing. (" + net::loggableUrl(latestUrl) + ")");
    return;
  }

  // A missing callback and a callback that answers none end the same way.
  const auto root = options_.downloadRoot ? options_.downloadRoot() : std::nullopt;
  if (!root) throw UpdateCheckError("no private temporary folder for the download");
  // Naming the folder after the address keeps downloads from different addresses apart, even for
  // the same version.
  const fs::path folder = *root / "quorvale-update" / sourceKey(latestUrl);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw UpdateCheckError("cannot create " + folder.string() + ": " + ec.message());
  // The version parsed as numbers and dots, so it cannot leave the folder.
  const fs::path archive = folder / ("New-quorvale-" + version + "-linux-" + options_.architecture + ".tar.gz");
  const fs::path signature = signatureFileOf(archive);

  // An archive that was refused, here or by the installer, stays refused:
  // offering it again would only loop through the installer.
  if (info->sha256 && wasRefused(archive, *info->sha256)) {
    Log().info("Update " + version + " was refused before — not offered again.");
    removeQuietly(archive);
    removeQuietly(signature);
    return;
  }

  // A file left by an earlier check is reused without a new transfer, but it still goes through
  // every test below. A damaged one fails its hash there and is deleted, so the next check fetches
  // it anew.
  if (!fs::exists(archive)) {
    // A signature left from an earlier download belongs to other bytes.
    removeQuietly(signature);
    Log().info("Downloading update " + version + " from " + net::loggableUrl(latestUrl));
    download(latestUrl, archive, options_.maxDownloadBytes);
  }
  bool signatureFetched = fs::exists(signature);
  // A failed fetch does not end the check here. signatureFetched stays false, and the signature
  // test below then discards the archive.
  if (!signatureFetched) {
    try {
      download(latestUrl + ".sig", signature, kMaxSignatureBytes);
      signatureFetched = true;
    } catch (const UpdateCheckError& error) {
      Log().warning(std::string("Update signature not fetched: ") + error.what());
    }
  }

  if (!info->sha256 || info->sha256->empty()) {
    Log().error("latest.json has no sha256 — refusing to apply the update.");
    removeQuietly(archive);
    return;
  }
  const auto hash = release::sha256Hex(archive);
  if (!hash) throw UpdateCheckError("cannot read " + archive.string());
  if (!text::equalsIgnoringCase(*hash, *info->sha256)) {
    Log().error("Update hash mismatch (expected " + *info->sha256 + ", got " + *hash + ") — discarding.");
    // The signature may stay behind: with the archive gone, the next check removes it before
    // downloading again.
    removeQuietly(archive);
    return;
  }
  // The hash shows only that the archive is the one the manifest names, and both come from the
  // same host. The signature ties it to the release key. Without a fetched file the verification
  // is not attempted.
  if (!signatureFetched || !release::verifyDetachedSignature(archive, signature, options_.publicKeyPem)) {
    Log().error("Update signature missing or invalid — discarding.");
    removeQuietly(archive);
    removeQuietly(signature);
    return;
  }
  // The installer refuses the same layouts; finding them here offers the
  // page no update that could never install.
  std::string layoutError;
  const auto layout = release::checkReleaseArchive(archive, &layoutError);
  if (!layout) {
    Log().error("Update archive refused (" + layoutError + ") — discarding.");
    removeQuietly(archive);
    removeQuietly(signature);
    return;
  }
  // The tree inside must be the version the feed names, for this
  // architecture: the installer takes no other.
  const std::string stampedVersion = layout->marker ? lineOf(*layout->marker, 0) : std::string();
  const std::string stampedArchitecture = layout->marker ? lineOf(*layout->marker, 1) : std::string();
  if (stampedVersion != version || stampedArchitecture != options_.architecture) {
    Log().error("Update archive holds " +
                (layout->marker ? "version " + printable(stampedVersion) + " for " + printable(stampedArchitecture)
                                : std::string("no installation marker")) +
                ", not " + version + " for " + options_.architecture + " — refusing it.");
    removeQuietly(archive);
    removeQuietly(signature);
    // The record stays beside the deleted archive. At the next check wasRefused() finds the same
    // hash and stops before another download.
    recordRefusal(archive, *info->sha256);
    return;
  }

  // Runs only after the new archive has passed every test, and keeps that archive and its
  // signature whatever their age.
  removeSupersededDownloads(folder, {archive, signature});
  {
    std::lock_guard lock(pendingLock_);
    // Set before the callback, so a listener that asks for pendingVersion() sees the new version.
    // The lock ends first because the mutex is not recursive: such a call from the callback would
    // otherwise deadlock.
    pending_ = PendingUpdate{version, archive, *info->sha256};
  }
  Log().info("Update " + version + " ready at " + archive.string());
  if (onUpdateAvailable_) onUpdateAvailable_(version);
}

// Returns a copy, which the caller can use without the lock while a check replaces the original.
std::optional<PendingUpdate> UpdateService::pendingUpdate() const {
  std::lock_guard lock(pendingLock_);
  return pending_;
}

bool UpdateService::isDisabled() const {
  std::lock_guard lock(pendingLock_);
  return disabled_;
}

std::string UpdateService::pendingVersion() {
  std::lock_guard lock(pendingLock_);
  return pending_ ? pending_->version : std::string();
}

// Refusals found at once call `done` before this returns; otherwise `done` runs later on the main
// thread, after the file has been verified again.
void UpdateService::applyUpdate(std::function<void(ApplyResult)> done) {
  if (options_.updatedByPackageManager) {
    refuseOutsideInstallation(done);
    return;
  }
  if (isDisabled()) {
    Log().error("applyUpdate called while auto-update is disabled — refusing.");
    done(ApplyResult::applyFailed);
    return;
  }
  const std::optional<PendingUpdate> pending = pendingUpdate();
  std::error_code ec;
  // pending_ can outlast its file, because a later check that discards the archive does not clear
  // it.
  if (!pending || !fs::is_regular_file(pending->archivePath, ec)) {
    Log().error("applyUpdate called with no downloaded DMG.");
    done(ApplyResult::applyFailed);
    return;
  }
  // Hashing a large archive on the main thread would stall the page and
  // trip the hang check.
  auto self = shared_from_this();
  // The work gets its own copy of the pending update, so a check that replaces pending_ meanwhile
  // does not change what is verified and installed. `self` keeps the service alive through both
  // hops.
  options_.runOffMain([self, pending = *pending, done = std::move(done)] {
    // The file may have lain on disk for hours since check() accepted it, so the hash and the
    // signature are both tested again. An unreadable file gives no hash and counts as not
    // verified.
    const auto hash = release::sha256Hex(pending.archivePath);
    const bool verified = hash && text::equalsIgnoringCase(*hash, pending.sha256) &&
                          release::verifyDetachedSignature(pending.archivePath, signatureFileOf(pending.archivePath),
                                                  self->options_.publicKeyPem);
    self->options_.runOnMain([self, pending, verified, done] { self->finishApply(pending, verified, done); });
  });
}

void UpdateService::refuseOutsideInstallation(const std::function<void(ApplyResult)>& done) {
  Log().error("Auto-update requires a bundled .app (running from " + options_.runningFrom + ").");
  done(ApplyResult::applyFailed);
}

// The main-thread end of applyUpdate(). Each path calls `done` exactly once.
void UpdateService::finishApply(const PendingUpdate& pending, bool verified,
                                const std::function<void(ApplyResult)>& done) {
  if (!verified) {
    Log().error("DMG no longer matches the verified hash — refusing to apply (possible tampering).");
    done(ApplyResult::applyFailed);
    return;
  }
  if (!options_.installationRoot) {
    refuseOutsideInstallation(done);
    return;
  }
  // The manifest's hash is kept as given and may hold capitals, while InstallerLaunch wants lower
  // case.
  const std::string lower = lowerCase(pending.sha256);
  InstallerLaunch launch;
  launch.archive = pending.archivePath;
  launch.installationRoot = *options_.installationRoot;
  launch.sha256 = lower;
  launch.version = pending.version;
  launch.architecture = options_.architecture;
  launch.lockFile = options_.lockFile;
  launch.restartArguments = options_.restartArguments;
  launch.logFile = options_.logFile;
  std::string error;
  if (!launchInstaller(launch, options_.spawnDetached, &error)) {
    Log().error("Failed to launch update installer: " + error);
    done(ApplyResult::applyFailed);
    return;
  }
  // Says only that the helper was started. It waits for this process to end before it swaps the
  // installation, so nothing is replaced yet.
  done(ApplyResult::installerLaunched);
}

}  // namespace veltrix::updater
