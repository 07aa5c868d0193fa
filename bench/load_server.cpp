// The local server as the application builds it (TLS material from the
// certificate manager, the session handshake, the authentication middleware,
// the event channel, the request log written to a log file), run on its own
// for bench/load.py. Identity tokens are checked against the given authority
// (the test identity provider), and an event goes to every WebSocket client
// at a fixed rate.
//
//   veltrix_load_server PORT DATA_FOLDER AUTHORITY CA_FILE EVENTS_PER_SECOND OWNER
//
// Prints "ready" when it serves; stops on SIGTERM or SIGINT.
#include <signal.h>

#include <utility>  // before Boost 1.74's asio/awaitable.hpp, which misses it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "crypto/certificate_manager.h"
#include "crypto/challenge_keys.h"
#include "crypto/crypto_trust_store_nss.h"
#include "foundation/allocator_tuning.h"
#include "foundation/log.h"
#include "http/blocking_work.h"
#include "http/event_loop.h"
#include "net/http_client.h"
#include "server/local_server.h"
#include "session/entra_token_validator.h"
#include "session/ep_notifications.h"
#include "session/http_getter.h"
#include "session/notification_broadcaster.h"
#include "session/session_handshake.h"

namespace {

using namespace veltrix;
namespace asio = boost::asio;

template <class T>
T runOnLoop(EventLoop& loop, asio::awaitable<T> work) {
  return asio::co_spawn(loop.executor(), std::move(work), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: veltrix_load_server PORT DATA_FOLDER AUTHORITY CA_FILE EVENTS_PER_SECOND OWNER\n";
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const std::filesystem::path data = argv[2];
  const std::string authority = argv[3];
  const std::filesystem::path caFile = argv[4];
  const int eventsPerSecond = std::stoi(argv[5]);
  const std::string owner = argv[6];

  keepFreedHeapTopsForReuse();  // as the application does

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread made from here on too

  std::filesystem::create_directories(data);
  Log().setLogPath(data);
  Log().setLevel(LogLevel::info);

  // As the application makes them.
  auto blocking = makeBlockingThreads();
  auto loop = EventLoop::makeForProcess();
  auto broadcaster = std::make_shared<NotificationBroadcaster>();
  auto challengeKeys = std::make_shared<ChallengeKeys>(ChallengeKeys::Options{.fillWhenMade = false});
  LocalServer::Options options;
  options.runOn(*loop, *blocking);
  SessionHandshake::Options handshake;
  handshake.challengeKeys = challengeKeys;
  net::HttpClient::Options client;
  client.extraCaFile = caFile;
  handshake.validator = std::make_shared<CryptoHelper::EntraTokenValidator>(CryptoHelper::EntraTokenValidator::Options{
      authority, std::make_shared<ClientHttpGetter>(net::HttpClient::create(client), ClientHttpGetter::Options{}), {},
      blocking->executor()});
  installSessionAuthentication(options, std::move(handshake));
  options.webSocketClients = broadcaster;
  options.tlsMaterial = [data]() -> std::optional<TlsMaterial> {
    // No browser reads this database; it only keeps the trust step's work.
    return CertificateManager(data, std::make_shared<NssTrustStore>(data / "nssdb")).ensureCertificate();
  };
  auto server = LocalServer::create(port, std::move(options));
  // As the application does once its page has loaded: challenges find a
  // stock of key pairs.
  challengeKeys->topUp();
  server->registerEndPoint(std::make_shared<EPNotifications>(broadcaster));
  server->setEmail(owner);
  server->setSignedIn(true);
  runOnLoop(*loop, server->start());
  if (!server->isRunning()) return 1;
  std::cout << "ready" << std::endl;

  std::atomic<bool> stopping{false};
  std::thread ticker([&] {
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(eventsPerSecond, 1));
    auto next = std::chrono::steady_clock::now();
    for (long n = 0; !stopping; ++n) {
      broadcaster->emit("bench:tick",
                       AnyValue::Dictionary{{"n", static_cast<double>(n)},
                                            {"pad", std::string(100, 'x')}});
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });

  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  ticker.join();
  runOnLoop(*loop, server->stop());
  Log().flush();
  return 0;
}
