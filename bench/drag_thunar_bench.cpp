// A large file dragged out of the app into Thunar against curl fetching the
// same file from the same server at the same rate, alternating, on the
// display this runs on (bench/drag_thunar.sh makes one). The drag is timed
// from the moment its download begins (a target asked for the files) to the
// moment Thunar's copy is whole; curl from its start to its end. Prints each
// run and the ratio of the medians (the drag's time over curl's).
//   drag_thunar_bench <runs> <megabytes> <bytes per second>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dragout/drag_file_system.h"
#include "dragout/drag_out_service.h"
#include "dragout/drag_pointer_gtk.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "net/http_client.h"

namespace fs = std::filesystem;
using namespace veltrix;
using Clock = std::chrono::steady_clock;

namespace {

// Each turn handles what is ready without blocking and then sleeps 2 ms, because several
// conditions here (a child's exit, a file's size, a window found by xdotool) wake no main loop
// source. A change is therefore seen within about 2 ms plus the cost of the check. A condition
// that stays false turns the call into a plain delay that keeps the loop running.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// Waits for the command to exit and returns its standard output, empty if it could not be started.
// The main loop stands still meanwhile, so this suits only commands that need no answer from this
// process's window.
std::string run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

// The child is left unreaped so that the caller can waitpid for it. With ownGroup, setsid makes
// its pid the id of a new process group, so a signal to the negated pid also reaches the processes
// it starts. Standard output goes to a pipe when stdoutFd is given and is discarded otherwise.
GPid spawn(const std::vector<std::string>& argv, bool ownGroup, int* stdoutFd = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                    G_SPAWN_STDERR_TO_DEV_NULL |
                                                    (stdoutFd ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL)),
                           ownGroup ? +[](gpointer) { setsid(); } : nullptr, nullptr, &pid, nullptr, stdoutFd,
                           nullptr, nullptr);
  return pid;
}

void xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  run(args);
}

// Takes a copy, so the caller's run order survives the sort. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // Megabytes are decimal: 200 means 200,000,000 bytes, which take 32 s at the default rate.
  const std::size_t bytes = static_cast<std::size_t>(argc > 2 ? std::atol(argv[2]) : 200) * 1'000'000;
  // 50 Mbit/s.
  const long rate = argc > 3 ? std::atol(argv[3]) : 6'250'000;
  markMainThread();
  gtk_init(&argc, &argv);

  char work[] = "/tmp/veltrix-drag-bench.XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const fs::path root = work;
  fs::create_directories(root / "target");
  fs::create_directories(root / "staging");

  int serverOut = -1;
  // Port 0 lets the system choose a free port, so the real one has to be read from the server's
  // first line. The fgets below also holds the program until the server has printed it.
  const GPid server = spawn({"python3", VELTRIX_TESTS_DIR "/fixtures/webapp/serve.py", "--port", "0"}, true, &serverOut);
  char line[64] = {};
  FILE* serverLines = fdopen(serverOut, "r");
  if (!fgets(line, sizeof line, serverLines)) return 1;
  const std::string url = "http://127.0.0.1:" + std::string(line + 5, strcspn(line + 5, "\n")) +
                          "/throttled/big.bin?bytes=" + std::to_string(bytes) + "&rate=" + std::to_string(rate);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* view = webkit_web_view_new();
  dragout::installDragPointerHook(view);
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  // This window covers 0 to 500 on both axes. Thunar's is later put at 700,150 with a size of 700
  // by 600, so the two don't overlap and the release point 1150,570 falls inside Thunar.
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_resize(GTK_WINDOW(window), 500, 500);
  gtk_widget_show_all(window);
  pumpUntil([&] { return gtk_widget_get_mapped(window); }, std::chrono::seconds(10));

  auto client = net::HttpClient::create({});
  dragout::DragOutService::Options options;
  options.client = client.get();
  options.stagingParent = [root] { return std::optional<fs::path>(root / "staging"); };
  options.fileSystem = dragout::makeFuseDragFileSystem([root] { return std::optional<fs::path>(root); });
  if (!options.fileSystem->available()) {
    fprintf(stderr, "the drag file system cannot be mounted here\n");
    return 1;
  }
  auto service = std::make_shared<dragout::DragOutService>(options);

  // A session bus of its own keeps this Thunar from handing the folder to an instance already
  // running on the user's bus.
  const GPid thunar = spawn({"dbus-run-session", "--", "thunar", (root / "target").string()}, true);
  std::string thunarWindow;
  pumpUntil(
      [&] {
        thunarWindow = run({"xdotool", "search", "--onlyvisible", "--name", "^target - Thunar$"});
        return !thunarWindow.empty();
      },
      std::chrono::seconds(60));
  // xdotool prints one window id per line; the commands below take a single id, so the first is
  // kept.
  thunarWindow = thunarWindow.substr(0, thunarWindow.find('\n'));
  xdo({"windowsize", "--sync", thunarWindow, "700", "600"});
  xdo({"windowmove", "--sync", thunarWindow, "700", "150"});

  Clock::time_point downloadBegan;
  // The start of the timing hangs on this exact log text. If the service's wording changes,
  // downloadBegan stays at zero and the run is reported as failed.
  Log().setWebConsoleHandler([&](LogLevel, const std::string& text) {
    if (text.find("a target asked for the files") != std::string::npos) downloadBegan = Clock::now();
  });

  std::vector<double> dragTimes, curlTimes;
  for (int i = 1; i <= runs; ++i) {
    // The previous run's copy has the expected size already and would pass for this run's at once.
    fs::remove(root / "target" / "big.bin");
    int wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(view), &wx, &wy);
    xdo({"mousemove", "--sync", std::to_string(wx + 200), std::to_string(wy + 200)});
    xdo({"mousedown", "1"});
    xdo({"mousemove", "--sync", std::to_string(wx + 206), std::to_string(wy + 203)});
    // The press and the move reach the view, as the page's gesture would.
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    std::string answer;
    downloadBegan = {};
    service->startDrag(R"({"items": [{"kind": "file", "name": "big.bin", "size": )" + std::to_string(bytes) +
                           R"(, "downloadUrl": ")" + url + R"("}]})",
                       DragHost{WEBKIT_WEB_VIEW(view), {}}, [&](std::string a) { answer = std::move(a); });
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // GTK grabs the pointer for the length of a drag, so the grab shows that the drag has begun.
    // Moving the hand earlier would be plain pointer movement.
    if (!pumpUntil([&] { return gdk_display_device_is_grabbed(display, pointer); }, std::chrono::seconds(5))) {
      fprintf(stderr, "run %d: the drag did not start\n", i);
      return 1;
    }
    // The hand runs as a separate process while this one keeps turning its main loop, which has to
    // serve the drag. The pauses give the windows under the pointer time to answer each move
    // before the release.
    const GPid hand = spawn({"xdotool", "mousemove", "900", "400", "sleep", "0.3", "mousemove", "1100", "500",
                             "sleep", "0.3", "mousemove", "1150", "570", "sleep", "0.3", "mouseup", "1"},
                            false);
    int status = 0;
    pumpUntil([&] { return waitpid(hand, &status, WNOHANG) == hand; }, std::chrono::seconds(20));
    // The limit is four times the ideal transfer time plus a minute: 200 MB at 6.25 MB/s gives 32
    // * 4 + 60 = 188 s. While the file doesn't exist, file_size sets ec and returns a value that
    // can't equal bytes.
    const bool whole = pumpUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(root / "target" / "big.bin", ec) == bytes;
        },
        std::chrono::seconds(bytes / rate * 4 + 60));
    const double drag = std::chrono::duration<double>(Clock::now() - downloadBegan).count();
    if (!whole || downloadBegan == Clock::time_point{}) {
      fprintf(stderr, "run %d: Thunar's copy never became whole\n", i);
      return 1;
    }
    // The drag's time is already taken, so waiting for the service's answer adds nothing to it.
    pumpUntil([&] { return !answer.empty(); }, std::chrono::seconds(10));

    fs::remove(root / "curl.bin");
    const auto curlStart = Clock::now();
    run({"curl", "-s", "-o", (root / "curl.bin").string(), url});
    const double curl = std::chrono::duration<double>(Clock::now() - curlStart).count();
    printf("run %d: drag into Thunar %.2f s (answer %s), curl %.2f s\n", i, drag, answer.c_str(), curl);
    fflush(stdout);
    dragTimes.push_back(drag);
    curlTimes.push_back(curl);
  }
  // A ratio above 1 means the drag was slower: 33 s against 32 s prints 1.031.
  printf("%zu MB at %.1f MB/s: median drag %.2f s, curl %.2f s, ratio %.3f\n", bytes / 1'000'000, rate / 1e6,
         median(dragTimes), median(curlTimes), median(dragTimes) / median(curlTimes));

  // The handler writes to a local of main, so it is removed before the teardown can log anything
  // more.
  Log().setWebConsoleHandler(nullptr);
  service.reset();
  options.fileSystem.reset();
  // The negative pid signals the whole group made by setsid in spawn, so Thunar goes along with
  // the dbus-run-session that started it. Both groups' leaders are reaped before their folder is
  // deleted.
  kill(-thunar, SIGTERM);
  kill(-server, SIGTERM);
  waitpid(thunar, nullptr, 0);
  waitpid(server, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
