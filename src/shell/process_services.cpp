#include "shell/process_services.h"

#include <string>

#include "clipboard/clipboard_store.h"
#include "clipboard/served_paths.h"
#include "documents/ep_file_type.h"
#include "documents/opened_copies.h"
#include "documents/save_grants.h"
#include "foundation/desktop_apps_gio.h"
#include "foundation/file_type_info.h"
#include "foundation/icon_renderer_gtk.h"
#include "foundation/main_thread.h"
#include "foundation/shell_executor.h"
#include "foundation/temp_sweep.h"
#include "http/blocking_work.h"
#include "net/http_client.h"
#include "session/http_getter.h"
#include "session/identity_platform.h"

namespace veltrix {
namespace {

// Kept for the process's whole life: never destroyed.
template <class T>
std::shared_ptr<T> forTheProcess(T* object) {
  return std::shared_ptr<T>(object, [](T*) {});
}

}  // namespace

ProcessServices::ProcessServices(std::shared_ptr<const ProcessIdentity> identity)
    : identity(std::move(identity)),
      blocking(forTheProcess(makeBlockingThreads().release())),
      config(std::make_shared<const AppConfig>(AppConfig::build(AppConfig::processSources(*this->identity)))),
      http(forTheProcess(net::HttpClient::create({}).release())),
      ipc(std::make_shared<IPCContext>()),
      events(std::make_shared<NotificationBroadcaster>()),
      tokenValidator(std::make_shared<CryptoHelper::EntraTokenValidator>(CryptoHelper::EntraTokenValidator::Options{
          std::string(IdentityPlatform::authority), std::make_shared<ClientHttpGetter>(http, ClientHttpGetter::Options{}),
          {}, blocking->executor()})),
      challengeKeys(std::make_shared<ChallengeKeys>(ChallengeKeys::Options{.fillWhenMade = false})),
      clipboard(std::make_shared<ClipboardStoreSlot>()),
      servedPaths(std::make_shared<ServedPaths>()),
      desktopApps(forTheProcess(new GioDesktopApps())),
      shellExecutor(forTheProcess(new ShellExecutor(*desktopApps))),
      fileTypes(forTheProcess(new FileTypeLookup(*desktopApps))),
      themedFileTypes(forTheProcess(new FileTypeLookup(*desktopApps, makeGtkIconRenderer()))),
      fileTypeQueries(forTheProcess(new FileTypeQueries())),
      saveGrants(forTheProcess(new SaveGrants([](std::function<void()> work) { postToMain(std::move(work)); }))),
      openedCopies(forTheProcess(OpenedCopies::makeForDesktop(blocking->executor()).release())),
      tempSweep(std::make_shared<TempSweep>()),
      eventLoop(EventLoop::makeForProcess()) {}

std::shared_ptr<ClipboardStore> ClipboardStoreSlot::get() const {
  std::lock_guard lock(mutex_);
  return store_;
}

void ClipboardStoreSlot::set(std::shared_ptr<ClipboardStore> store) {
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
}

}  // namespace veltrix
