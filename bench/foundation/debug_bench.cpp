// Debug records per second with 8 threads in each of 3 processes sharing one
// temporary directory, and a check that the file holds whole records only and
// stays within its cap.
//   foundation_debug_bench [records-per-thread]
#include "bench/benchargs.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/foundation/foundation.h"

namespace {

// Forks the writer processes, lets their threads write numbered debug records into one shared log,
// then reads that log back from the parent. The children get their settings through the
// environment, which is therefore set before the first fork, and report back only through their
// exit status. The parse and the size check start after every child has been waited for, so they
// see a file that is no longer growing.
constexpr int kProcesses = 3;
constexpr int kThreads = 8;

// Runs inside a forked child; the result becomes its exit status, where any nonzero value counts
// as a failed process in main.
int Writer(int records) {
  if (tavrEnvSetup(0) != 0) return 2;
  ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
  if (ghTavrDebugInfo == -1) return 3;
  tavrIPC_Setup();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures t by value, since the loop changes it while earlier threads may still be starting.
    threads.emplace_back([t, records] {
      int* slot = nullptr;
      initThreadSpecificData(&slot);
      char msg[64];
      for (int n = 0; n < records; ++n) {
        snprintf(msg, sizeof msg, "bench t%d n%d", t, n);
        fnDoDebug("debug_bench.cpp", 1, 0, msg, nullptr, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Comes after the joins, so no writer thread is still logging when the semaphore is deleted.
  deleteProcCriticalSection(&gnDebugSemID);
  return 0;
}

// Whole records only: every record is five lines of the expected shape.
bool WholeRecords(const std::string& path, size_t* count) {
  std::ifstream in(path);
  std::string l[5];
  *count = 0;
  while (std::getline(in, l[0])) {
    for (int i = 1; i < 5; ++i) std::getline(in, l[i]);
    if (l[0].rfind("PROCESS_ID: ", 0) != 0 || l[1].rfind("\tDate/Time: ", 0) != 0 ||
        l[2].rfind("FILE: debug_bench.cpp", 0) != 0 || l[3].rfind("  info: [bench t", 0) != 0 ||
        !l[4].empty())
      return false;
    ++*count;
  }
  return true;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: foundation_debug_bench [records-per-thread]\n"
    "\n"
    "Debug records per second with 8 threads in each of 3 processes sharing one\n"
    "temporary directory, and a check that the file holds whole records only and\n"
    "stays within its cap.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  const int records = argc > 1 ? atoi(argv[1]) : 20000;
  char dir[] = "/tmp/qrxdebugbenchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("QRX_TMP_DIR", dir, 1);
  setenv("QRX_HOME_DIR", dir, 1);
  setenv("QRX_DEBUG", "T", 1);
  setenv("QRX_DBG_FILE_SIZE", "10000000", 1);
  unsetenv("QRX_FILE_LOCKING");

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    // _exit keeps the child from going on with the fork loop and from running the parent's exit
    // handlers or flushing its copied stdio buffers.
    if (pid == 0) _exit(Writer(records));
    children.push_back(pid);
  }
  int failures = 0;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  // The time covers forking, set-up and waiting as well as the writing.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Records requested, not those found in the file: the default gives 3 x 8 x 20000 = 480000.
  const double total = static_cast<double>(kProcesses) * kThreads * records;
  const std::string path = std::string(dir) + "/ioDebug.log";
  size_t inFile = 0;
  const bool whole = WholeRecords(path, &inFile);
  // Opened at its end, so tellg gives the size in bytes.
  std::ifstream sizeProbe(path, std::ios::ate | std::ios::binary);
  const long long size = static_cast<long long>(sizeProbe.tellg());
  printf("debug records: %d processes x %d threads x %d = %.0f in %.3f s -> %.0f records/s\n",
         kProcesses, kThreads, records, total, seconds, total / seconds);
  printf("file: %lld bytes (cap 10000000), %zu records present, whole records only: %s\n", size,
         inFile, whole ? "yes" : "NO");
  std::string cleanup = std::string(dir);
  // rmdir removes only an empty directory, so the log goes first.
  unlink(path.c_str());
  rmdir(cleanup.c_str());
  // Allows 256 bytes over the cap, so 10000256 still passes.
  return (failures == 0 && whole && size <= 10000000 + 256) ? 0 : 1;
}
