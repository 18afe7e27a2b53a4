// A small host process for the runtime start tests: starts the runtime with
// the environment it was given and prints each step's result, so the test
// can check process-wide behaviour in a fresh process every time.
//   start_probe <table flag> [home dir to set after a failed first start]
//   start_probe threads      (8 threads start at once)
//   start_probe hostbundle   (the host opens the bundle before a failed start)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tavrrmgr_test.h"

#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runtime_start.h"

namespace {
void FreeLibs() { std::printf("exit libraries released\n"); }
}

// Every thread starts the runtime; exactly one runs the steps.
int StartFromThreads() {
  std::vector<std::thread> pool;
  std::vector<int> results(8, -1);
  for (size_t i = 0; i < results.size(); ++i)
    pool.emplace_back([&results, i] { results[i] = tavrNewInitAPI(1); });
  for (auto& t : pool) t.join();
  int zeros = 0;
  for (int r : results) zeros += r == 0 ? 1 : 0;
  RMTestCounts counts{};
  RMTestGetCounts(&counts);
  std::printf("threads ok=%d handles=%d\n", zeros, int(counts.handles));
  return 0;
}

// A host that opened the bundle keeps it when the runtime's start fails.
int StartAfterHostOpenedBundle() {
  std::printf("host=%d\n", init_qrixICU());
  std::printf("first=%d\n", tavrNewInitAPI(0));
  std::printf("bundle=%s\n", dih != nullptr ? "open" : "closed");
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "threads") == 0) return StartFromThreads();
  if (argc > 1 && std::strcmp(argv[1], "hostbundle") == 0) return StartAfterHostOpenedBundle();
  int flag = argc > 1 ? std::atoi(argv[1]) : 0;
  MapRunServices s{};
  s.FreeLibExit = FreeLibs;
  SetMapRunServices(&s);
  int first = tavrNewInitAPI(flag);
  std::printf("first=%d\n", first);
  if (first != 0 && argc > 2) {
    setenv("QRX_HOME_DIR", argv[2], 1);
    std::printf("retry=%d\n", tavrNewInitAPI(flag));
  }
  std::printf("again=%d table=%d\n", tavrNewInitAPI(flag), hpt != nullptr);
  std::fflush(stdout);
  return 0;
}
