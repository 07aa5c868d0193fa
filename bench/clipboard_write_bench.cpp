// A clipboard write of 200 files of 1 MiB each from a cloud file host on the
// loopback interface, against curl fetching the same files into a folder
// with the same concurrency (one transfer at a time, one connection reused
// where it can be). One run each; compare their real times:
//   ./build/bench/veltrix_bench --benchmark_filter=ClipboardWrite
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "integration/clipboard/file_host.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace {

using namespace veltrix;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr int kSize = 1024 * 1024;

std::string fileUrl(const test::FileHost& host, int i) {
  return host.url("/auth/bench-token/file-" + std::to_string(i) + ".bin?size=" + std::to_string(kSize));
}

test::FileHost& host() {
  static test::FileHost host(false);
  return host;
}

// Asks for every file once, so that neither side pays for the host making them.
void warmUp() {
  static bool warm = false;
  if (warm) return;
  warm = true;
  auto client = net::HttpClient::create({});
  for (int i = 0; i < kFiles; ++i) {
    net::HttpRequest request;
    request.url = fileUrl(host(), i);
    request.schemes = net::Scheme::HttpAndHttps;
    request.bearerToken = "bench-token";
    request.maxBodyBytes = 2 * kSize;
    client->perform(request);
  }
}

void BM_ClipboardWrite200x1MiB(benchmark::State& state) {
  markMainThread();
  warmUp();
  auto client = net::HttpClient::create({});
  for (auto _ : state) {
    test::ScopedTempDir dir;
    ClipboardStore::Options options;
    options.tempFolder = [&]() -> std::optional<fs::path> { return dir.path(); };
    auto store = std::make_shared<ClipboardStore>(std::make_shared<test::FakeClipboard>(), options);
    ClipboardWritePayload payload;
    payload.tokensByAddress["https://cloud/doc"] = "bench-token";
    for (int i = 0; i < kFiles; ++i) {
      payload.items.push_back({ClipboardItem::Kind::file, "file-" + std::to_string(i) + ".bin", kSize,
                               fileUrl(host(), i), "https://cloud/doc", std::nullopt});
    }
    std::optional<WriteOutcome> outcome;
    ClipboardWriter::write(std::move(payload), store, *client, [&](WriteOutcome o) { outcome = std::move(o); });
    test::pumpMainUntil([&] { return outcome.has_value(); }, std::chrono::minutes(10));
    auto* result = outcome ? std::get_if<WriteResult>(&*outcome) : nullptr;
    if (!result || result->failures != 0) state.SkipWithError("the write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_ClipboardWrite200x1MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSameFiles(benchmark::State& state) {
  warmUp();
  test::ScopedTempDir dir;
  // One curl, the URLs one after the other, as the write fetches them.
  const fs::path config = dir.path() / "curl.conf";
  {
    std::ofstream out(config);
    out << "header = \"Authorization: Bearer bench-token\"\nsilent\nfail\n";
    for (int i = 0; i < kFiles; ++i) {
      out << "url = \"" << fileUrl(host(), i) << "\"\noutput = \"" << (dir.path() / "out" / std::to_string(i)).string()
          << "\"\n";
    }
  }
  fs::create_directories(dir.path() / "out");
  const std::string command = "curl --config '" + config.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kSize);
}
BENCHMARK(BM_CurlSameFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
