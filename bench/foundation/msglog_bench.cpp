// The message-log call: a message whose level is off must cost no formatting
// and no allocation; a written line costs formatting and one write.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>

#include "bench/foundation/alloc_counter.h"
#include "runtime/foundation/foundation.h"

namespace {

// Times the same log call with its level masked off and with it enabled, writing to /dev/null so
// that no disk is involved. Each benchmark builds the catalogue and opens the log, sets the mask,
// takes the allocation count, loops, and closes the log again. Ids whose last two digits are 00 to
// 04 get a text and others an empty one, so 2104 has a text.
void SetUpLog() {
  BuildLogCatalogue([](const char* key) {
    const int id = std::stoi(key);
    return (id % 100) <= 4 ? std::string("catalogue text ") + key : std::string();
  });
  flog = fopen("/dev/null", "a");
  bqrixLogClosed = flog ? 0 : 1;
}

void BM_ZNLogMsgFilteredOut(benchmark::State& state) {
  SetUpLog();
  loggingFlags = LoggingFlags{};
  loggingFlags.wMask[LOG_COMP_LAUNCHER] = LOG_ERROR;  // info is off
  // Taken after the set-up, whose own allocations would otherwise be counted.
  const size_t before = qrx::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZNLogMsg(2104, "detail of a filtered message", 5, __FILE__, __LINE__));
  }
  const size_t allocations = qrx::bench::AllocationCount() - before;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  // One allocation in the whole loop is enough to fail the run, even where the per-call average
  // would round to zero.
  if (allocations != 0) state.SkipWithError("a filtered-out message allocated memory");
  TerminateQRIXLog();
}
BENCHMARK(BM_ZNLogMsgFilteredOut);

void BM_ZNLogMsgWritten(benchmark::State& state) {
  SetUpLog();
  // The flags are global, so this clears the mask left by the other benchmark.
  loggingFlags = LoggingFlags{};
  loggingFlags.wMask[LOG_COMP_LAUNCHER] = LOG_INFO;
  const size_t before = qrx::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZNLogMsg(2104, "detail of a written message", 5, __FILE__, __LINE__));
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(qrx::bench::AllocationCount() - before) /
      static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  TerminateQRIXLog();
}
BENCHMARK(BM_ZNLogMsgWritten);

}  // namespace

BENCHMARK_MAIN();
