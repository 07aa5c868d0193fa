#pragma once

#include <memory>
#include <mutex>

#include "foundation/app_config.h"
#include "foundation/process_identity.h"
#include "crypto/challenge_keys.h"
#include "session/entra_token_validator.h"
#include "http/event_loop.h"
#include "net/client_certificates.h"
#include "net/proxy_sign_in.h"
#include "server/page_driver.h"
#include "session/notification_broadcaster.h"

namespace veltrix {

class ClipboardStore;
class FileTypeLookup;
class FileTypeQueries;
class GioDesktopApps;
class OpenedCopies;
class SaveGrants;
class TempSweep;
class ServedPaths;
class ShellExecutor;
namespace net {
class HttpClient;
}

// The services of this process: made once by defaultShellParts() and handed
// to every endpoint, window and service that uses one, at its construction.
// Nothing below the shell reaches them any other way. Held by the shell's
// parts, so they live until the delegate has gone. Made on the main thread;
// each object says which of its calls may run elsewhere.
struct ProcessServices {
  explicit ProcessServices(std::shared_ptr<const ProcessIdentity> identity);
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  // Who this process is and where its files are; first, as the others are
  // made from it.
  std::shared_ptr<const ProcessIdentity> identity;
  // The threads for work that blocks, of the servers' routes and of the
  // services below. Never destroyed: the opened copies' timers and the
  // validator's fetches, which outlive these services, post to it.
  std::shared_ptr<WorkerThreads> blocking;
  // The configuration, settled once from processSources().
  std::shared_ptr<const AppConfig> config;
  // A proxy's sign-in: the remembered credentials in the Secret Service and
  // the dialog over the main window, for the outgoing requests and the pages
  // alike.
  std::shared_ptr<net::ProxySignIn> proxySignIn;
  // Client certificates on the user's tokens: the session's choice per host
  // and the picker and PIN dialog over the main window, for the pages and
  // the outgoing requests alike.
  net::ClientCertificates clientCertificates;
  // Every outgoing request, routed as the desktop says. Never destroyed:
  // transfers may still run while the process exits.
  std::shared_ptr<net::HttpClient> http;
  // The main page as the routes that drive it reach it; the main page's
  // session enters it.
  std::shared_ptr<PageDriver> mainPage;
  // The event channel's clients, of every server built one after another.
  std::shared_ptr<NotificationBroadcaster> events;
  // The session handshake's identity-token checks and its challenges'
  // one-time key pairs, one of each for every server built. The stock's
  // first fill waits for topUp() (after the main page's first load) or the
  // first challenge. The validator's fetches end on `blocking`.
  std::shared_ptr<CryptoHelper::EntraTokenValidator> tokenValidator;
  std::shared_ptr<ChallengeKeys> challengeKeys;
  // The local files that the clipboard's reads reported, which the clipboard
  // route serves.
  std::shared_ptr<ServedPaths> servedPaths;
  // The desktop: its registry and launcher, the executor over them, its
  // file types without icons and with icons of the GTK theme. Never
  // destroyed: blocking work and launched applications' watches may still
  // use them while the process exits.
  std::shared_ptr<GioDesktopApps> desktopApps;
  std::shared_ptr<ShellExecutor> shellExecutor;
  std::shared_ptr<FileTypeLookup> fileTypes;
  std::shared_ptr<FileTypeLookup> themedFileTypes;
  // The file-type answers' turns and threads, shared by every server built.
  // Never destroyed: requests may still wait in it while the process exits.
  std::shared_ptr<FileTypeQueries> fileTypeQueries;
  // The save ledger, delivering on the main thread, with its partial files
  // on record in the data folder, and the copies opened in applications,
  // whose timers' work runs on `blocking`. Never destroyed:
  // page commands, late server requests and the copies' timers reach them.
  std::shared_ptr<SaveGrants> saveGrants;
  std::shared_ptr<OpenedCopies> openedCopies;
  // The sweep of the folders that earlier runs left in the temporary
  // folders, shared by the clipboard store and the drags out.
  std::shared_ptr<TempSweep> tempSweep;
  // The clipboard store, made with these services: the clipboard's content
  // then counts as seen. Start-up starts its change observer.
  std::shared_ptr<ClipboardStore> clipboard;
  // The local server's threads; last, so that it is joined first, while
  // everything its work may still touch exists.
  std::shared_ptr<EventLoop> eventLoop;
};

}  // namespace veltrix
