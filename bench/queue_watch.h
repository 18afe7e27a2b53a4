// What the queue-watch benchmarks share: timing a running launcher until
// every message has its output file, a raw client's durable output file,
// and the table of watch against raw rates over the two work-file cases.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sysio/atomic_write.h"
#include "bench/bench_stats.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::bench {

inline size_t DirEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// What the server does for each output file, done without it: a new
// temporary file written and synced, renamed into place, and its folder
// synced.
inline bool PlaceOutputDurably(const std::string& dir, const std::string& name, const std::string& data) {
  sysio::AtomicWriteSpec how;
  how.mode = 0644;
  return sysio::WriteAtomically(dir + "/" + name, data, how).ok;
}

// Messages per second from now until out/1.txt .. out/N.txt hold msg1 ..
// msgN; stops the server cleanly either way. 0 when they did not all come.
inline double OutputsPerSecond(qrx::test::LauncherHome& home, std::unique_ptr<qrx::test::Process> server, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  auto complete = [&] {
    if (DirEntries(home / "out") < size_t(n)) return false;
    for (int i = 1; i <= n; ++i)
      if (qrx::test::ReadFile(home / ("out/" + std::to_string(i) + ".txt")) != "msg" + std::to_string(i))
        return false;
    return true;
  };
  const bool done = qrx::test::WaitFor(complete, std::chrono::seconds(600));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  home.StopCleanly(*server);
  if (!done) {
    std::fprintf(stderr, "only %zu of %d outputs\n%s", DirEntries(home / "out"), n, home.MessageLog().c_str());
    return 0;
  }
  return n / secs;
}

// main() of a queue-watch benchmark: [repetitions] [messages] [case index].
// watch(n, workFileMode) and raw(n) give messages per second, 0 on failure;
// the ratio is watch to raw. rawWithOutputs(n), when given, is the raw
// client that also places each message's output file durably (work the
// server must do too); its rate and the watch's ratio to it are printed in
// two more columns.
inline int RunQueueWatchBench(int argc, char** argv, const std::function<double(int, int)>& watch,
                              const std::function<double(int)>& raw,
                              const std::function<double(int)>& rawWithOutputs = nullptr) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int only = argc > 3 ? std::atoi(argv[3]) : -1;
  auto bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  setenv("QRX_BIN_DIR", bin.c_str(), 0);
  setenv("QRX_LIB_DIR", (bin.parent_path() / "lib").c_str(), 0);
  std::printf("%-30s %10s %10s %10s | %10s %10s %10s | %6s", "messages/s", "watch min", "median", "max",
              "raw min", "median", "max", "ratio");
  if (rawWithOutputs) std::printf(" | %14s %14s", "raw+out median", "ratio to it");
  std::printf("\n");
  // Work files in memory let the watch's runs overlap; plain work files keep
  // one run of the watch at a time.
  const struct {
    const char* label;
    int workFileMode;
  } cases[] = {{"plain work files (1 run)", 0}, {"memory work files (overlap)", 2}};
  for (int i = 0; i < 2; ++i) {
    if (only >= 0 && i != only) continue;
    std::vector<double> w, r, ro;
    for (int k = 0; k < reps; ++k) {
      const double a = watch(n, cases[i].workFileMode), b = raw(n);
      const double c = rawWithOutputs ? rawWithOutputs(n) : 1;
      if (a == 0 || b == 0 || c == 0) return 1;
      w.push_back(a);
      r.push_back(b);
      ro.push_back(c);
    }
    const Stats ws = Summarise(w), rs = Summarise(r), os = Summarise(ro);
    std::printf("%-30s %10.0f %10.0f %10.0f | %10.0f %10.0f %10.0f | %6.2f", cases[i].label, ws.min, ws.median,
                ws.max, rs.min, rs.median, rs.max, ws.median / rs.median);
    if (rawWithOutputs) std::printf(" | %14.0f %14.2f", os.median, ws.median / os.median);
    std::printf("\n");
  }
  return 0;
}

}  // namespace qrx::bench
