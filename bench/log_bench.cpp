// What a caller of the log pays: the level test, the time stamp and forming
// the line. The file work happens on the writer and is not timed here.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "foundation/log.h"
#include "support/test_support.h"

namespace {

using veltrix::Logger;

void BM_LogDroppedBelowLevel(benchmark::State& state) {
  Logger logger;
  logger.setLevel(veltrix::LogLevel::warning);
  for (auto _ : state) logger.info("HTTP GET /api/auth/health -> 200 [origin=(none), 1ms]");
}
BENCHMARK(BM_LogDroppedBelowLevel);

void BM_LogLineQueued(benchmark::State& state) {
  veltrix::test::ScopedTempDir dir;
  Logger logger;
  logger.setLogPath(dir.path());
  for (auto _ : state) {
    logger.info("HTTP GET /api/auth/health -> 200 [origin=(none), 1ms]");
    // Keep the writer's queue from growing without bound during the run;
    // the flush itself is not part of the caller's cost.
    if (state.iterations() % 1024 == 0) {
      state.PauseTiming();
      logger.flush();
      state.ResumeTiming();
    }
  }
  logger.flush();
}
BENCHMARK(BM_LogLineQueued);

}  // namespace
