#include <gio/gio.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "foundation/c_handles.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/text.h"
#include "signin/loopback_redirect.h"

namespace veltrix {
namespace {

constexpr std::size_t kChunk = 4096;

struct Listener;

// One connection, from accept to the answer's last byte. Held by the
// listener's table and by each pending GIO call.
struct Served : std::enable_shared_from_this<Served> {
  GObjectRef<GSocketConnection> connection;
  GObjectRef<GCancellable> cancellable = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  std::weak_ptr<Listener> listener;
  // Accept order: the lowest is the oldest.
  std::uint64_t order = 0;
  std::string request;
  std::string answer;
  char chunk[kChunk];
  guint deadline = 0;
  // When the deadline falls, on the monotonic clock (microseconds).
  gint64 due = 0;
  // The request is whole and its answer under way: no longer waiting.
  bool answering = false;
  bool closed = false;

  ~Served() {
    if (deadline != 0) g_source_remove(deadline);
  }
  // Closes the connection `after` from now, in place of any earlier deadline.
  void closeAfter(std::chrono::milliseconds after);
  // Brings the deadline forward to `after` from now unless it falls sooner.
  void closeWithin(std::chrono::milliseconds after) {
    if (due - g_get_monotonic_time() > std::chrono::microseconds(after).count()) closeAfter(after);
  }
  void close();
  void read();
  void received(std::size_t count);
  void respond(int status, const char* reason, const std::string& body);
};

struct Listener : std::enable_shared_from_this<Listener> {
  LoopbackRedirectUri uri;
  int boundPort = 0;
  LoopbackRedirectListener::OnRedirect onRedirect;
  LoopbackRedirectOptions options;
  GObjectRef<GSocketService> service;
  std::set<std::shared_ptr<Served>> open;
  std::uint64_t accepted = 0;
  bool saidFull = false;

  ~Listener() { stop(); }

  void stop() {
    if (service) {
      g_signal_handlers_disconnect_by_data(service.get(), this);
      g_socket_service_stop(service.get());
      g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
      service.reset();
    }
    auto served = std::move(open);
    for (const auto& s : served) s->close();
  }

  static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    try {
      static_cast<Listener*>(data)->accept(connection);
    } catch (...) {
      Log().error("[auth] Loopback redirect: a connection could not be served");
    }
    // Not kept: the service drops its reference and the socket closes.
    return TRUE;
  }

  void accept(GSocketConnection* connection) {
    if (open.size() >= options.maxConnections && !closeOldestWaiting()) return;
    auto served = std::make_shared<Served>();
    served->connection = GObjectRef<GSocketConnection>::ref(connection);
    served->listener = weak_from_this();
    served->order = ++accepted;
    open.insert(served);
    served->closeAfter(options.deadline);
    if (open.size() >= options.maxConnections) {
      // Whoever holds the other places gets little time: the browser's
      // request, which comes at once, is never the oldest for long.
      for (const auto& s : open) {
        if (!s->answering) s->closeWithin(options.deadlineWhenFull);
      }
    }
    served->read();
  }

  // Makes room for a newcomer; false when every connection is being answered.
  bool closeOldestWaiting() {
    Served* oldest = nullptr;
    for (const auto& s : open) {
      if (!s->answering && (oldest == nullptr || s->order < oldest->order)) oldest = s.get();
    }
    if (oldest == nullptr) return false;
    if (!std::exchange(saidFull, true)) {
      Log().info("[auth] Loopback redirect: every place is taken; the oldest waiting connections make room");
    }
    oldest->close();
    return true;
  }

  // A request whose headers have all come.
  void handle(Served& served) {
    const std::string& request = served.request;
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.compare(second + 1, 7, "HTTP/1.") != 0) {
      return served.respond(400, "Bad Request", "");
    }
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    if (method != "GET") return served.respond(405, "Method Not Allowed", "");
    const bool printable = std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!printable || target.substr(0, target.find('?')) != uri.path) return served.respond(404, "Not Found", "");

    g_autofree char* name = g_markup_escape_text(options.appName.c_str(), -1);
    g_autofree char* text =
        g_markup_escape_text(options.texts.string("signIn.mayClose", {options.appName}).c_str(), -1);
    served.respond(200, "OK",
                   std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + name +
                       "</title></head><body><p>" + text + "</p></body></html>");
    const std::string url = "http://" + uri.host + ":" + std::to_string(boundPort) + target;
    std::weak_ptr<Listener> weak = weak_from_this();
    postToMain([weak, url] {
      if (auto self = weak.lock(); self && self->service && self->onRedirect) self->onRedirect(url);
    });
  }
};

void Served::closeAfter(std::chrono::milliseconds after) {
  if (closed) return;
  if (deadline != 0) g_source_remove(std::exchange(deadline, 0));
  due = g_get_monotonic_time() + std::chrono::microseconds(after).count();
  deadline = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(after.count(), 0)),
      [](gpointer data) -> gboolean {
        if (auto s = static_cast<std::weak_ptr<Served>*>(data)->lock()) {
          s->deadline = 0;
          s->close();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Served>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Served>*>(data); });
}

void Served::close() {
  if (deadline != 0) g_source_remove(std::exchange(deadline, 0));
  if (closed) return;
  closed = true;
  g_cancellable_cancel(cancellable.get());
  if (connection) g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
  if (auto owner = listener.lock()) {
    // Erasing may drop the last table reference: keep this alive to the end.
    auto self = shared_from_this();
    owner->open.erase(self);
  }
}

void Served::read() {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
  g_input_stream_read_async(
      in, chunk, kChunk, G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Served>> self(static_cast<std::shared_ptr<Served>*>(data));
        try {
          g_autoptr(GError) error = nullptr;
          const gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
          if ((*self)->closed) return;
          if (count <= 0) return (*self)->close();
          (*self)->received(static_cast<std::size_t>(count));
        } catch (...) {
          Log().error("[auth] Loopback redirect: a request could not be read");
        }
      },
      new std::shared_ptr<Served>(shared_from_this()));
}

void Served::received(std::size_t count) {
  auto owner = listener.lock();
  if (!owner) return close();
  // Only the new bytes and the three before them can complete the blank line.
  const std::size_t from = request.size() < 3 ? 0 : request.size() - 3;
  request.append(chunk, count);
  const bool complete = request.find("\r\n\r\n", from) != std::string::npos;
  if (request.size() > owner->options.maxRequestBytes) {
    return respond(431, "Request Header Fields Too Large", "");
  }
  if (!complete) return read();
  owner->handle(*this);
}

void Served::respond(int status, const char* reason, const std::string& body) {
  answering = true;
  answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff"
           "\r\nContent-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\n" +
           body;
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  g_output_stream_write_all_async(
      out, answer.data(), answer.size(), G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Served>> self(static_cast<std::shared_ptr<Served>*>(data));
        try {
          g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
          (*self)->close();
        } catch (...) {
          Log().error("[auth] Loopback redirect: an answer could not be sent");
        }
      },
      new std::shared_ptr<Served>(shared_from_this()));
}

bool addLoopback(GSocketListener* listener, const char* address, int port, int* bound, GError** error) {
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  g_autoptr(GSocketAddress) socketAddress = g_inet_socket_address_new(inet, static_cast<guint16>(port));
  g_autoptr(GSocketAddress) effective = nullptr;
  if (!g_socket_listener_add_address(listener, socketAddress, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                     &effective, error)) {
    return false;
  }
  if (bound != nullptr) *bound = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  return true;
}

// Binds the URI's loopback addresses on one port, trying ports until one is
// had on each of them; the service then holds the sockets. None, after one
// log line, when no port could be had.
GObjectRef<GSocketService> bindPort(const LoopbackRedirectUri& uri, const LoopbackRedirectOptions& options,
                                    int* port) {
  const bool bothStacks = text::equalsIgnoringCase(uri.host, "localhost");
  const int attempts = std::max(options.portAttempts, 1);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int wanted = options.portToTry ? options.portToTry() : 0;
    auto service = GObjectRef<GSocketService>::adopt(g_socket_service_new());
    // A new service is active: it would accept before its handler is in
    // place, and a closed one whose accept is pending warns in a loop.
    g_socket_service_stop(service.get());
    auto* listener = G_SOCKET_LISTENER(service.get());
    // The longest queue the system allows: a connection waits there until a
    // place is made for it, and a stranger who keeps more connections open
    // than the places and the queue together would keep the browser from
    // being queued at all.
    g_socket_listener_set_backlog(listener, SOMAXCONN);
    g_autoptr(GError) error = nullptr;
    int bound = 0;
    if (!addLoopback(listener, "127.0.0.1", wanted, &bound, &error)) {
      if (wanted != 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) continue;
      Log().warning(std::string("[auth] No loopback port for the sign-in's redirect: ") + error->message);
      return {};
    }
    if (!bothStacks) {
      *port = bound;
      return service;
    }
    // A browser may resolve "localhost" to ::1 first and send the answer to
    // whoever listens there, another user's program included.
    g_autoptr(GError) v6error = nullptr;
    if (addLoopback(listener, "::1", bound, nullptr, &v6error) ||
        !g_error_matches(v6error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
      // Without ::1 on the host (IPv6 off) nobody listens there and the
      // browser goes on to 127.0.0.1.
      if (v6error != nullptr) {
        Log().info(std::string("[auth] Loopback redirect on 127.0.0.1 only: ") + v6error->message);
      }
      *port = bound;
      return service;
    }
    Log().info("[auth] Loopback redirect: another program holds ::1 at the port; trying another port");
    g_socket_listener_close(listener);
  }
  Log().warning("[auth] No loopback port for the sign-in's redirect: each port tried was taken");
  return {};
}

class GioLoopbackRedirectListener : public LoopbackRedirectListener {
 public:
  explicit GioLoopbackRedirectListener(LoopbackRedirectOptions options) : options_(std::move(options)) {}

  std::unique_ptr<Listening> listen(const LoopbackRedirectUri& uri, OnRedirect onRedirect) override {
    auto state = std::make_shared<Listener>();
    state->uri = uri;
    state->onRedirect = std::move(onRedirect);
    state->options = options_;
    state->service = bindPort(uri, options_, &state->boundPort);
    if (!state->service) return nullptr;
    g_signal_connect(state->service.get(), "incoming", G_CALLBACK(Listener::onIncoming), state.get());
    g_socket_service_start(state->service.get());
    // The caller owns the listener; the shared state lets connections find
    // out that it has gone.
    return std::make_unique<Handle>(std::move(state));
  }

 private:
  struct Handle : Listening {
    explicit Handle(std::shared_ptr<Listener> state) : state(std::move(state)) {}
    ~Handle() override { state->stop(); }
    int port() const override { return state->boundPort; }
    std::shared_ptr<Listener> state;
  };

  LoopbackRedirectOptions options_;
};

}  // namespace

std::shared_ptr<LoopbackRedirectListener> makeGioLoopbackRedirectListener(LoopbackRedirectOptions options) {
  return std::make_shared<GioLoopbackRedirectListener>(std::move(options));
}

}  // namespace veltrix
