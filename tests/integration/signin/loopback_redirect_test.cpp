// Guards the loopback redirect listener against real clients on loopback
// (curl as the browser, python sockets as hostile local processes): the
// browser's return is answered with a page and reported once; other paths,
// methods, oversized and slow requests are refused without a report; and the
// port closes with the sign-in.

#include <gio/gio.h>
#include <glib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "signin/loopback_redirect.h"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

// Runs `command` on a thread (the listener needs the main loop meanwhile)
// and gives its standard output.
std::future<std::string> runAsync(std::string command) {
  return std::async(std::launch::async, [command = std::move(command)] {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      pclose(pipe);
    }
    return output;
  });
}

// Iterates the main loop until the command has ended (at most 60 s).
std::string spinFor(std::future<std::string> pending) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::ready);
  // Anything the listener posted on its last turns.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return pending.valid() && pending.wait_for(0s) == std::future_status::ready ? pending.get() : std::string();
}

std::string python(const std::string& script) {
  return std::string(VELTRIX_PYTHON3) + " -c '" + script + "'";
}

class LoopbackRedirectTest : public ::testing::Test {
 protected:
  void listen(const std::string& host = "127.0.0.1") {
    LoopbackRedirectOptions options;
    options.appName = "Test <App>";
    options.maxRequestBytes = 4096;
    options.deadline = 400ms;
    options.maxConnections = 4;
    listener = makeGioLoopbackRedirectListener(options);
    listening = listener->listen({host, "/cb"}, [this](const std::string& url) { reported.push_back(url); });
    ASSERT_NE(listening, nullptr);
    port = std::to_string(listening->port());
  }

  std::string curl(const std::string& args) {
    return spinFor(runAsync("curl -s -g --max-time 20 -o - -w '\\n%{http_code}' " + args + " 2>/dev/null"));
  }

  std::shared_ptr<LoopbackRedirectListener> listener;
  std::unique_ptr<LoopbackRedirectListener::Listening> listening;
  std::string port;
  std::vector<std::string> reported;
};

TEST_F(LoopbackRedirectTest, TheBrowsersReturnIsAnsweredAndReportedOnce) {
  listen();
  const std::string answer = curl("'http://127.0.0.1:" + port + "/cb?code=C&state=S'");
  EXPECT_TRUE(answer.ends_with("\n200")) << answer;
  EXPECT_NE(answer.find("You may close this window and return to Test &lt;App&gt;."), std::string::npos) << answer;
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "http://127.0.0.1:" + port + "/cb?code=C&state=S");

  // Nothing else is anybody's return.
  static const struct {
    const char* args;  // "%p" stands for the port
    const char* status;
  } kCases[] = {
      {"'http://127.0.0.1:%p/other?code=C&state=S'", "404"},
      {"'http://127.0.0.1:%p/cb/x?code=C'", "404"},
      {"'http://127.0.0.1:%p/'", "404"},
      {"-X POST -d code=C 'http://127.0.0.1:%p/cb?state=S'", "405"},
      {"-X DELETE 'http://127.0.0.1:%p/cb'", "405"},
      {"--path-as-is 'http://127.0.0.1:%p/x/../cb?code=C'", "404"},
      {"'http://127.0.0.1:%p/%63b?code=C'", "404"},
  };
  for (const auto& c : kCases) {
    std::string args = c.args;
    args.replace(args.find("%p"), 2, port);
    SCOPED_TRACE(args);
    EXPECT_TRUE(curl(args).ends_with(std::string("\n") + c.status));
  }
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(LoopbackRedirectTest, LocalhostIsServedWhereTheBrowserResolvesIt) {
  listen("localhost");
  EXPECT_TRUE(curl("'http://localhost:" + port + "/cb?code=C&state=S'").ends_with("\n200"));
  EXPECT_TRUE(curl("'http://127.0.0.1:" + port + "/cb?code=D'").ends_with("\n200"));
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "http://localhost:" + port + "/cb?code=C&state=S");
}

TEST_F(LoopbackRedirectTest, HostileClientsAreCutOffWithoutAReport) {
  listen();
  // A request larger than the cap: refused, not reported. The answer may be
  // lost to the reset that closing on unread bytes sends.
  const std::string huge = spinFor(runAsync(python(
      "import socket\n"
      "s = socket.create_connection((\"127.0.0.1\", " + port + "))\n"
      "try:\n"
      "  s.sendall(b\"GET /cb?code=\" + b\"A\" * 100000 + b\" HTTP/1.1\\r\\n\\r\\n\")\n"
      "  print(s.recv(100).decode() or \"closed\")\n"
      "except OSError:\n"
      "  print(\"reset\")")));
  EXPECT_TRUE(huge.starts_with("HTTP/1.1 431") || huge == "reset\n" || huge == "closed\n") << huge;

  // Garbage and an unfinished request line.
  const std::string garbage = spinFor(runAsync(python(
      "import socket; s = socket.create_connection((\"127.0.0.1\", " + port +
      ")); s.sendall(b\"\\x00\\xff GET\\r\\n\\r\\n\"); print(s.recv(100).decode(errors=\"replace\"))")));
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;

  // Slow clients that never finish their request are closed at the deadline,
  // more of them than the listener serves at once; the browser's return is
  // served once they are gone.
  const std::string slow = spinFor(runAsync(python(
      "import socket\n"
      "socks = [socket.create_connection((\"127.0.0.1\", " + port + ")) for _ in range(8)]\n"
      "for s in socks: s.sendall(b\"GET /cb?code=SLOW\")\n"
      "for s in socks: s.settimeout(30)\n"
      "def gone(s):\n"
      "  try:\n"
      "    return s.recv(10) == b\"\"\n"
      "  except ConnectionResetError:\n"
      "    return True\n"
      "print(sum(1 for s in socks if gone(s)))")));
  EXPECT_EQ(slow, "8\n");
  EXPECT_TRUE(curl("'http://127.0.0.1:" + port + "/cb?code=C&state=S'").ends_with("\n200"));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "http://127.0.0.1:" + port + "/cb?code=C&state=S");
}

TEST_F(LoopbackRedirectTest, ThePortClosesWithTheSignIn) {
  listen();
  listening.reset();
  EXPECT_TRUE(curl("'http://127.0.0.1:" + port + "/cb?code=C&state=S'").ends_with("\n000"));
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace veltrix
