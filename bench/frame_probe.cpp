// The page's frames while the application's big jobs run: a web view shows a
// fixture page that records every requestAnimationFrame interval, while
// this process runs, one after the other, on the same main loop and the
// same blocking threads as the application, a 1,000-file clipboard write, a
// 1 GiB save in 1 MiB base64 chunks through the save ledger and a 200-file
// drag staging, with their files in `data folder` (bench/frame_probe.sh puts
// it on a slowed file system). Each job's p50, p99 and longest interval
// print against the same page with no job running, with the longest the
// main loop itself was late (a 5 ms tick):
//   veltrix_frame_probe <data folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "documents/save_grants.h"
#include "dragout/drag_staging.h"
#include "foundation/main_thread.h"
#include "http/worker_threads.h"
#include "integration/clipboard/file_host.h"
#include "net/http_client.h"
#include "support/test_support.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace {

using namespace veltrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// About 98 MiB in all, against 50 MiB for the drag below: the clipboard job stresses the number of
// files, the save the number of bytes.
constexpr int kClipboardFiles = 1000;
constexpr int kClipboardFileSize = 100 * 1024;
constexpr int kDragFiles = 200;
constexpr int kDragFileSize = 256 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kSaveChunks = 1024;  // 1 GiB

// Something on the page that changes every frame, as a busy page does.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { font: 14px sans-serif; margin: 2em; } #spin { width: 60px; height: 60px; background: #36c; }
</style></head><body><h1>Frames</h1><div id="spin"></div><ul id="list"></ul>
<script>
window.frameIntervals = [];
let last = 0, angle = 0;
function tick(now) {
  if (last) frameIntervals.push(now - last);
  last = now;
  angle = (angle + 3) % 360;
  document.getElementById('spin').style.transform = 'rotate(' + angle + 'deg)';
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
const list = document.getElementById('list');
for (let i = 0; i < 40; ++i) { const li = document.createElement('li'); li.textContent = 'Document ' + i; list.appendChild(li); }
</script></body></html>)";

// Each iteration sleeps until some source is ready, so this process takes little time from the
// page it measures. The limit is checked only between iterations, which relies on the 5 ms tick of
// MainLoopLag to wake the loop even when nothing else happens.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Makes the asynchronous call look synchronous by turning the main loop until the callback has
// filled the answer on this stack frame. Other sources, job callbacks included, can run inside
// this call. A script that throws gives no text.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* answer = static_cast<Answer*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // The finish call hands over a reference to the value, and the conversion returns a new
        // string; both are released here once the text is copied.
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          answer->text = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        answer->done = true;
      },
      &answer);
  pumpUntil([&] { return answer.done; }, 30s);
  return answer.text;
}

// How late the main loop runs a 5 ms tick: the longest delay in a phase.
class MainLoopLag {
 public:
  // The timer keeps a bare pointer to this object, so the object must not move and must live as
  // long as the main loop turns.
  MainLoopLag() {
    g_timeout_add(5, &MainLoopLag::tick, this);
    last_ = Clock::now();
  }
  // Restarting last_ as well keeps time from before the phase out of its first gap.
  void reset() {
    longest_ = 0ms;
    last_ = Clock::now();
  }
  double longestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<MainLoopLag*>(data);
    const auto now = Clock::now();
    // The gap between two ticks includes the 5 ms period itself, so an idle loop reads about 5 ms
    // rather than 0, and a callback that blocks for 30 ms shows as 30 ms or a little more.
    self->longest_ = std::max(self->longest_, std::chrono::duration_cast<Clock::duration>(now - self->last_));
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  Clock::duration longest_{};
  Clock::time_point last_;
};

// Times are in milliseconds. All stay zero when the page gave no intervals.
struct Figures {
  std::size_t frames = 0;
  double p50 = 0, p99 = 0, longest = 0;
};

Figures figuresOf(std::vector<double> intervals) {
  Figures f;
  if (intervals.empty()) return f;
  std::sort(intervals.begin(), intervals.end());
  // Picks the sorted value at index q * n, rounded down. With 300 intervals p50 is index 150 and
  // p99 is index 297, the third longest; with 100 or fewer, p99 is the longest itself. The clamp
  // keeps a q of 1 inside the vector.
  auto at = [&](double q) {
    return intervals[std::min(intervals.size() - 1, static_cast<std::size_t>(q * static_cast<double>(intervals.size())))];
  };
  f.frames = intervals.size();
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.longest = intervals.back();
  return f;
}

// Holds one window and one page for the whole run, so every job is compared with the idle phase on
// the same page. Jobs have to be measured one after the other, since they share the page's
// interval array and the lag counter.
class Probe {
 public:
  Probe() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 1000, 700);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Connected before the load starts, so that the finishing event can't be missed.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded_);
    webkit_web_view_load_html(view_, kPage, "http://localhost/");
    gtk_widget_show_all(window_);
    if (!pumpUntil([&] { return loaded_; }, 60s)) std::fprintf(stderr, "the page did not load\n");
  }

  // Runs `job` (which calls its argument once when done) and answers the
  // frames the page drew meanwhile; a job shorter than `atLeast` is
  // measured over `atLeast`.
  Figures measure(const char* name, const std::function<void(std::function<void()>)>& job,
                  std::chrono::milliseconds atLeast = 3000ms) {
    // Empties the array in place, as the page's tick goes on pushing to that same array. The
    // trailing 0 gives the script a plain value to return. This call turns the main loop, so the
    // lag counter is reset only after it.
    evaluate(view_, "frameIntervals.length = 0; 0");
    lag_.reset();
    bool done = false;
    const auto start = Clock::now();
    // The job starts on the main thread and may call its argument before it returns, as the idle
    // one does; the wait below then ends at once.
    job([&] { done = true; });
    if (!pumpUntil([&] { return done; }, 600s)) std::fprintf(stderr, "%s: did not finish\n", name);
    // Taken before the padding below, so the printed seconds are the job's own even when the
    // frames are gathered for longer.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A job that ends after 200 ms would give only about a dozen frames at 60 Hz, too few for a
    // p99. The loop therefore runs on until atLeast has passed since the start.
    pumpUntil([&] { return Clock::now() - start >= atLeast; }, 60s);
    // Read before the intervals are fetched, so that the evaluation and its reply don't count as
    // lag of the job.
    const double lag = lag_.longestMs();
    const auto text = evaluate(view_, "JSON.stringify(frameIntervals)");
    std::vector<double> intervals;
    if (text) {
      // Parsing without exceptions gives a discarded value for bad text. It is not an array, so
      // the intervals stay empty and the figures print as zeros.
      auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_array()) intervals = parsed.get<std::vector<double>>();
    }
    const Figures f = figuresOf(std::move(intervals));
    std::printf("%-22s %7.1f s %6zu frames  p50 %6.2f ms  p99 %6.2f ms  longest %7.2f ms  main loop late %7.2f ms\n",
                name, seconds, f.frames, f.p50, f.p99, f.longest, lag);
    std::fflush(stdout);
    return f;
  }

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  // As a member it is built before the constructor's body runs, so its tick is already there to
  // wake pumpUntil while the page loads.
  MainLoopLag lag_;
};

std::string fileUrl(const test::FileHost& host, const std::string& name, int size) {
  return host.url("/auth/bench-token/" + name + "?size=" + std::to_string(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  const fs::path data = argv[1];
  gtk_init(&argc, &argv);
  markMainThread();
  test::FileHost host(false);
  auto client = net::HttpClient::create({});
  WorkerThreads blocking("blocking", 2);
  Probe probe;

  // The job is done at once, so the 5 s minimum sets the length: about 300 frames at 60 Hz. Its
  // p99 is the divisor of the ratios at the end.
  const Figures idle = probe.measure("idle", [](std::function<void()> done) { done(); }, 5000ms);

  // A clipboard write of 1,000 files of 100 KiB.
  fs::create_directories(data / "clipboard");
  std::shared_ptr<ClipboardStore> store;
  {
    ClipboardStore::Options options;
    options.tempFolder = [&]() -> std::optional<fs::path> { return data / "clipboard"; };
    options.emit = [](const std::string&, const nlohmann::json&) {};
    store = std::make_shared<ClipboardStore>(std::make_shared<test::FakeClipboard>(), options);
  }
  // Building the payload is part of the measured job and runs on the main thread. An error is
  // printed and done is still called, since measure would otherwise wait out its 600 s.
  const Figures clipboard = probe.measure("clipboard 1000 files", [&](std::function<void()> done) {
    ClipboardWritePayload payload;
    payload.tokensByAddress["https://cloud/doc"] = "bench-token";
    for (int i = 0; i < kClipboardFiles; ++i) {
      const std::string name = "clip-" + std::to_string(i) + ".bin";
      payload.items.push_back({ClipboardItem::Kind::file, name, kClipboardFileSize,
                               fileUrl(host, name, kClipboardFileSize), "https://cloud/doc", std::nullopt});
    }
    ClipboardWriter::write(std::move(payload), store, *client, [done](WriteOutcome outcome) {
      if (auto* error = std::get_if<ClipboardError>(&outcome)) std::fprintf(stderr, "clipboard: %s\n", error->description().c_str());
      done();
    });
  });

  // A save of 1 GiB, chunk after chunk as the page sends them.
  fs::create_directories(data / "save");
  SaveGrants grants([](std::function<void()> work) { postToMain(std::move(work)); }, blocking.executor());
  // Only its address is used: it stands for the page in issue, write and notify, so all three must
  // be given the same one.
  const int page = 0;
  const std::string target = (data / "save" / "big.bin").string();
  // One chunk is encoded before the measurement and sent again each time, so encoding costs
  // nothing in the figures. The 1,048,576 raw bytes become 1,398,104 base64 characters.
  const std::string raw(kChunk, 'x');
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  const std::string chunk = encoded;
  g_free(encoded);
  const Figures save = probe.measure("save 1 GiB", [&](std::function<void()> done) {
    grants.issue(&page, target, SaveKind::staged);
    // The function has to call itself from a later callback, so it lives on the heap and holds a
    // shared pointer to itself. That cycle keeps it alive between chunks, and clearing it on
    // completion is what frees it.
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [&, next, done](std::size_t sent) {
      // sent counts the chunks already answered: it starts at 0, and at 1024 the whole 1 GiB has
      // gone out and the save is completed.
      if (sent == kSaveChunks) {
        grants.notify(&page, target, "complete", [done, next](std::optional<bool> ok) {
          if (ok != true) std::fprintf(stderr, "save: not completed\n");
          *next = nullptr;
          done();
        });
        return;
      }
      // The next chunk goes out only from this one's answer, so one write at most is pending. A
      // chunk that fails is reported, but the chain goes on so that done is reached.
      grants.write(&page, target, chunk, [next, sent](bool written) {
        if (!written) std::fprintf(stderr, "save: chunk %zu not written\n", sent);
        (*next)(sent + 1);
      });
    };
    (*next)(0);
  });

  // A drag of 200 files of 256 KiB, staged, then let go.
  fs::create_directories(data / "drag");
  // Declared outside the job because the settled callback uses it after the job has returned.
  std::shared_ptr<dragout::DragStaging> staging;
  const Figures drag = probe.measure("drag staging 200", [&](std::function<void()> done) {
    std::vector<ClipboardItem> files;
    for (int i = 0; i < kDragFiles; ++i) {
      const std::string name = "drag-" + std::to_string(i) + ".bin";
      files.push_back({ClipboardItem::Kind::file, name, kDragFileSize, fileUrl(host, name, kDragFileSize),
                       "https://cloud/doc", std::nullopt});
    }
    dragout::DragStaging::Options options;
    options.parent = data / "drag";
    options.client = client.get();
    options.blocking = blocking.executor();
    options.settled = [&staging, done] {
      // The null test covers a callback that comes before start has returned and staging is
      // assigned. The reset is posted rather than done here, so the staging is not destroyed
      // inside its own callback.
      if (staging && staging->failures() != 0) std::fprintf(stderr, "drag: %zu failed\n", staging->failures());
      // Let go, as a drag that ended does: the folder goes too.
      postToMain([&staging] { staging.reset(); });
      done();
    };
    staging = dragout::DragStaging::start(std::move(files), {{"https://cloud/doc", "bench-token"}}, options);
  });

  // With an idle p99 of 16.7 ms, a job's p99 of 20 ms prints as 1.20x. An idle phase without
  // frames gives 0 instead of a division by zero.
  auto ratio = [&](const Figures& f) { return idle.p99 > 0 ? f.p99 / idle.p99 : 0.0; };
  // The targets are only printed: the exit status is 0 whether or not they are met.
  std::printf("\np99 against idle: clipboard %.2fx, save %.2fx, drag %.2fx (target 1.25x); longest under 50 ms: %s %s %s\n",
              ratio(clipboard), ratio(save), ratio(drag), clipboard.longest < 50 ? "yes" : "NO",
              save.longest < 50 ? "yes" : "NO", drag.longest < 50 ? "yes" : "NO");
  return 0;
}
