// One clipboard write of <count> files "<base-url>/file-<i>.bin" of <size>
// bytes into a store whose temporary folder is <folder>, through the application's HTTP
// client, its blocking threads and a clipboard in memory; prints the
// milliseconds from the write's start to its result, then the process's
// resident memory (KiB) before the write and as the write's result arrives. bench/clipboard_write.py runs it against curl on the same
// files.
//   veltrix_clipboard_write <base-url> <count> <size> <folder> [bearer token]
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "foundation/allocator_tuning.h"
#include "foundation/main_thread.h"
#include "http/blocking_work.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace {

long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrix;
  namespace fs = std::filesystem;
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: %s <base-url> <count> <size> <folder> [bearer token]\n", argv[0]);
    return 2;
  }
  // As the application starts.
  keepFreedHeapTopsForReuse();
  markMainThread();
  const std::string base = argv[1];
  const int count = std::atoi(argv[2]);
  const std::int64_t size = std::atoll(argv[3]);
  const fs::path folder = argv[4];
  auto client = net::HttpClient::create({});
  auto blocking = makeBlockingThreads();
  ClipboardStore::Options options;
  options.tempFolder = [&]() -> std::optional<fs::path> { return folder; };
  options.blocking = blocking->executor();
  auto store = std::make_shared<ClipboardStore>(std::make_shared<test::FakeClipboard>(), options);
  ClipboardWritePayload payload;
  if (argc == 6) payload.tokensByAddress["https://cloud/doc"] = argv[5];
  for (int i = 0; i < count; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".bin";
    payload.items.push_back({ClipboardItem::Kind::file, name, size, base + "/" + name, "https://cloud/doc", std::nullopt});
  }
  const long residentBefore = residentKib();
  const auto start = std::chrono::steady_clock::now();
  std::optional<WriteOutcome> outcome;
  ClipboardWriter::write(std::move(payload), store, *client, [&](WriteOutcome o) { outcome = std::move(o); });
  // Asleep until the result comes, as the application's main loop would be.
  while (!outcome) g_main_context_iteration(nullptr, TRUE);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (auto* error = std::get_if<ClipboardError>(&*outcome)) {
    std::fprintf(stderr, "the write failed: %s\n", error->description().c_str());
    return 1;
  }
  if (const auto& result = std::get<WriteResult>(*outcome); result.failures != 0) {
    std::fprintf(stderr, "%ld of the files failed\n", result.failures);
    return 1;
  }
  std::printf("%.1f %ld %ld\n", ms, residentBefore, residentKib());
  return 0;
}
