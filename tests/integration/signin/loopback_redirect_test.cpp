// Guards the loopback redirect listener against real clients on loopback
// (curl as the browser, python sockets as hostile local processes): the
// browser's return is answered with a page and reported once; other paths,
// methods, oversized and slow requests are refused without a report; the
// port closes with the sign-in; and another user of the machine (nobody,
// where the tests run as root) can neither keep the browser out by holding
// every place nor receive its request by listening on ::1 at the port.

#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "integration/server_auth/child_process.h"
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
template <class T>
T spinFor(std::future<T> pending) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::ready);
  // Anything the listener posted on its last turns.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return pending.valid() && pending.wait_for(0s) == std::future_status::ready ? pending.get() : T();
}

// The helper's next line, read while the listener goes on serving.
std::optional<std::string> lineOf(test::ChildProcess& helper) {
  return spinFor(std::async(std::launch::async, [&helper] { return helper.readLine(30s); }));
}

// Another user of this machine running loopback_stranger.py: only root can
// become one.
std::vector<std::string> asStranger(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/integration/signin/loopback_stranger.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

constexpr const char* kNotRoot = "needs root to run the stranger as another user (setpriv)";

std::string python(const std::string& script) {
  return std::string(VELTRIX_PYTHON3) + " -c '" + script + "'";
}

class LoopbackRedirectTest : public ::testing::Test {
 protected:
  void listen(const std::string& host = "127.0.0.1",
              const std::function<void(LoopbackRedirectOptions&)>& tweak = {}) {
    LoopbackRedirectOptions options;
    options.appName = "Test <App>";
    options.maxRequestBytes = 4096;
    options.deadline = 400ms;
    options.maxConnections = 4;
    if (tweak) tweak(options);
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

// Another user found the port (/proc/net/tcp) and keeps more connections
// open than the listener has places, each with a request that never ends,
// opening a new one for each that is closed. The browser's return still gets
// through, every time.
TEST_F(LoopbackRedirectTest, AStrangerHoldingEveryPlaceCannotKeepTheBrowserOut) {
  if (geteuid() != 0) GTEST_SKIP() << kNotRoot;
  listen("127.0.0.1", [](LoopbackRedirectOptions& o) { o.deadline = 60s; });
  test::ChildProcess hog(asStranger({"hog", port, "16"}));
  ASSERT_EQ(lineOf(hog), "holding") << hog.errors();
  ASSERT_EQ(lineOf(hog), "full") << hog.errors();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = curl("'http://127.0.0.1:" + port + "/cb?code=C" + std::to_string(i) + "&state=S'");
    EXPECT_TRUE(answer.ends_with("\n200")) << answer;
  }
  ::kill(hog.pid(), SIGTERM);
  std::vector<std::string> lines;
  hog.finish(lines);
  ASSERT_EQ(reported.size(), 5u);
  for (std::size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(reported[i], "http://127.0.0.1:" + port + "/cb?code=C" + std::to_string(i) + "&state=S");
  }
}

// Connections that sit on every place are closed long before the ordinary
// deadline.
TEST_F(LoopbackRedirectTest, WhileEveryPlaceIsTakenWaitingConnectionsGoSooner) {
  if (geteuid() != 0) GTEST_SKIP() << kNotRoot;
  listen("127.0.0.1", [](LoopbackRedirectOptions& o) {
    o.deadline = 300s;
    o.deadlineWhenFull = 200ms;
  });
  std::vector<std::string> argv = asStranger({});
  argv.resize(argv.size() - 1);  // python3 -c instead of the script
  argv.insert(argv.end(), {"-c",
                           "import socket, sys\n"
                           "socks = [socket.create_connection((\"127.0.0.1\", int(sys.argv[1]))) for _ in range(4)]\n"
                           "for s in socks: s.sendall(b\"GET /cb?code=SLOW\"); s.settimeout(30)\n"
                           "def gone(s):\n"
                           "  try:\n"
                           "    return s.recv(10) == b\"\"\n"
                           "  except ConnectionResetError:\n"
                           "    return True\n"
                           "  except socket.timeout:\n"
                           "    return False\n"
                           "print(sum(1 for s in socks if gone(s)), flush=True)",
                           port});
  test::ChildProcess slow(argv);
  EXPECT_EQ(lineOf(slow), "4") << slow.errors();
  EXPECT_TRUE(reported.empty());
}

// Another user listens on ::1 at the port the system would give the
// listener: a browser that resolves "localhost" to ::1 first would hand that
// user the code. The listener moves to a port it holds on both addresses.
TEST_F(LoopbackRedirectTest, AStrangerOnIpv6LoopbackAtThePortGetsNoRequest) {
  if (geteuid() != 0) GTEST_SKIP() << kNotRoot;
  test::ChildProcess squatter(asStranger({"squat"}));
  const auto squatted = lineOf(squatter);
  if (!squatted) GTEST_SKIP() << "no ::1 on this host: " << squatter.errors();
  int asked = 0;
  listen("localhost", [&](LoopbackRedirectOptions& o) {
    o.portToTry = [&] { return asked++ == 0 ? std::stoi(*squatted) : 0; };
  });
  EXPECT_GE(asked, 2);
  EXPECT_NE(port, *squatted);
  EXPECT_TRUE(curl("-g 'http://[::1]:" + port + "/cb?code=C&state=S'").ends_with("\n200"));
  EXPECT_TRUE(curl("'http://localhost:" + port + "/cb?code=D&state=S'").ends_with("\n200"));
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "http://localhost:" + port + "/cb?code=C&state=S");

  // The squatter's first request is this probe: nothing came to it before.
  curl("-g 'http://[::1]:" + *squatted + "/probe'");
  EXPECT_EQ(lineOf(squatter), "GET /probe HTTP/1.1");
}

TEST_F(LoopbackRedirectTest, ThePortClosesWithTheSignIn) {
  listen();
  listening.reset();
  EXPECT_TRUE(curl("'http://127.0.0.1:" + port + "/cb?code=C&state=S'").ends_with("\n000"));
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace veltrix
