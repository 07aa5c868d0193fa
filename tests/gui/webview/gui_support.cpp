/*
 * Lets a test wait while the GLib main loop keeps running, and builds a synchronous script
 * evaluation on that wait. It also runs the Python fixture server as a child process and makes
 * certificates for it with openssl. The script's result arrives through the default main context,
 * so evalJs() and spinUntil() belong on the thread that runs it.
 */
#include "gui_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <webkit2/webkit2.h>

namespace veltrix::test {

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up so that the loop re-checks conditions that change
  // without a main-loop event.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // A condition that already holds returns without running the loop at all.
  bool held = condition();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    // This call blocks until some source is ready; the 10 ms tick bounds that, so the deadline is
    // checked even when nothing else happens. A condition may spin the loop itself, as one calling
    // evalJs() does, and can then overrun the deadline.
    g_main_context_iteration(nullptr, TRUE);
    held = condition();
  }
  g_source_remove(tick);
  return held;
}

std::optional<nlohmann::json> evalJs(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<nlohmann::json> value;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (value != nullptr) {
          if (jsc_value_is_undefined(value)) {
            // Undefined has no JSON form, so it becomes JSON null, which callers can tell from the
            // empty optional of a failed script.
            r->value = nlohmann::json();
          } else {
            g_autofree char* json = jsc_value_to_json(value, 0);
            // With exceptions off, text that does not parse gives a discarded value and nothing is
            // thrown through WebKit's C callback.
            if (json != nullptr) r->value = nlohmann::json::parse(json, nullptr, false);
          }
        }
        // Set on errors too, so that a failing script ends the wait at once.
        r->done = true;
      },
      &result);
  spinUntil([&] { return result.done; }, std::chrono::seconds(10));
  return result.value;
}

FixtureServer::FixtureServer(int port, std::optional<std::pair<std::string, std::string>> tls) : tls_(tls.has_value()) {
  const std::string script = std::string(VELTRIX_TESTS_DIR) + "/fixtures/webapp/serve.py";
  std::vector<std::string> args{"python3", script, "--port", std::to_string(port)};
  if (tls) {
    args.insert(args.end(), {"--tls", tls->first, tls->second});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid_, nullptr, &out, nullptr, &error)) {
    throw std::runtime_error(std::string("cannot start the fixture server: ") + error->message);
  }
  std::string line;
  // Blocks until the server reports its port, as in "PORT 40123", where substr(5) leaves "40123".
  // A server that exits early closes the pipe, and the incomplete line is refused below.
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error("the fixture server did not start: " + line);
  }
  port_ = std::stoi(line.substr(5));
}

FixtureServer::~FixtureServer() {
  // The initial -1 must not reach kill(), which would signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Passing "localhost" as the host reaches the same server under another origin, which tests use as
// a foreign page.
std::string FixtureServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
}

void makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // Clients match the host against subjectAltName, so both loopback names are listed; -nodes
  // leaves the key without a passphrase.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                              " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl failed");
  }
}

std::size_t occurrences(const std::string& haystack, const std::string& text) {
  std::size_t n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

}  // namespace veltrix::test
