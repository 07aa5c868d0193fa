// A page's file written through the save ledger ("writeFile" chunks: base64
// decoding, appending and synchronising each chunk on the ledger's worker,
// then the rename) against raw writes of the same chunks with the same
// synchronisations, in one run. The ratio is raw time over ledger time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <glib.h>

#include "documents/save_grants.h"
#include "support/test_support.h"

namespace {

using namespace veltrix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kChunkBytes = 1u << 20;  // what the fixture page sends per chunk

std::string base64Chunk() {
  std::string bytes(kChunkBytes, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xff);
  g_autofree char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  return text;
}

double throughLedger(const std::filesystem::path& target, const std::string& chunk) {
  SaveGrants ledger;
  const int page = 0;
  const auto start = Clock::now();
  ledger.issue(&page, target.string(), SaveKind::staged);
  for (std::size_t done = 0; done < kFileBytes; done += kChunkBytes) {
    // The page awaits each chunk's answer before it sends the next.
    std::promise<bool> written;
    ledger.write(&page, target.string(), chunk, [&](bool ok) { written.set_value(ok); });
    if (!written.get_future().get()) return -1;
  }
  std::promise<std::optional<bool>> completed;
  ledger.notify(&page, target.string(), "complete", [&](std::optional<bool> ok) { completed.set_value(ok); });
  if (completed.get_future().get() != true) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double rawWrites(const std::filesystem::path& target, const std::string& chunk) {
  const auto start = Clock::now();
  gsize size = 0;
  // The same chunks as they arrive: base64 text decoded one at a time.
  const std::string temp = target.string() + ".raw";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  for (std::size_t done = 0; done < kFileBytes; done += kChunkBytes) {
    g_autofree guchar* bytes = g_base64_decode(chunk.c_str(), &size);
    if (::write(fd, bytes, size) != static_cast<ssize_t>(size) || ::fsync(fd) != 0) return -1;
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) return -1;
  const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(folder);
  ::close(folder);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WriteFileChunksVsRawWrites(benchmark::State& state) {
  const std::string chunk = base64Chunk();
  test::ScopedTempDir dir;
  double ledgerBest = 1e9, rawBest = 1e9;
  for (auto _ : state) {
    // Alternating, best of two each, so that neither side gets the warmer disk.
    for (int round = 0; round < 2; ++round) {
      const auto name = std::to_string(round);
      rawBest = std::min(rawBest, rawWrites(dir.path() / ("raw" + name), chunk));
      ledgerBest = std::min(ledgerBest, throughLedger(dir.path() / ("ledger" + name), chunk));
      std::filesystem::remove(dir.path() / ("raw" + name));
      std::filesystem::remove(dir.path() / ("ledger" + name));
    }
  }
  if (ledgerBest <= 0 || rawBest <= 0) {
    state.SkipWithError("a write failed");
    return;
  }
  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  state.counters["writeFile_MiBps"] = mib / ledgerBest;
  state.counters["raw_MiBps"] = mib / rawBest;
  state.counters["ratio"] = rawBest / ledgerBest;
}
BENCHMARK(BM_WriteFileChunksVsRawWrites)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
