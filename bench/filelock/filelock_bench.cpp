// Lock and unlock pairs per second through the file-lock registry, at 1, 8
// and 80 threads per process in 1, 2 and 4 processes, while another process
// holds 100, 1,000 or 10,000 live entries; as a ratio to flock(2) pairs on
// the same files in the same run (min/median/max over repetitions).
//   filelock_bench [repetitions] [seconds-per-run] [entries] [processes] [threads]
// The last three pick one configuration each (0 or absent: all of them).
// Every thread locks its own file for writing and releases it again.
#include "bench/benchargs.h"
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/foundation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Joins the registry as a runtime process does at start-up.
bool JoinRegistry() {
  if (tavrEnvSetup(0) != 0) return false;
  gpidNo = static_cast<int>(getpid());
  gnUidNo = geteuid();
  ghTavrShm = fnOpenShmFile("/.tavrShm");
  ghTavrPid = fnOpenShmFile("/.tavrPid");
  return ghTavrShm > 0 && ghTavrPid > 0 && tavrIPC_Setup() == 0;
}

void LeaveRegistry() {
  closeShm(1);
  deleteProcCriticalSection(&gnShmSemID);
}

std::string FileName(const std::string& dir, const char* tag, int a, int b) {
  return dir + "/" + tag + std::to_string(a) + "_" + std::to_string(b);
}

// The coordinator's end of the filler's pipe; workers close their copy.
int gHoldFd = -1;

// Holds `entries` write locks until its pipe closes, then leaves.
pid_t StartFiller(const std::string& dir, int entries, bool* ok) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    close(hold[0]);
    char c;
    *ok = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    gHoldFd = hold[1];  // open until StopFiller
    return pid;
  }
  close(ready[0]);
  close(hold[1]);
  char c = 'n';
  if (JoinRegistry()) {
    int granted = 0;
    for (int i = 0; i < entries; ++i) {
      const int fd = open(FileName(dir, "live", i, 0).c_str(), O_RDWR | O_CREAT, 0644);
      int result = 0;
      if (fd >= 0 && tavrFAC(fd, TAVR_FAC_WRITE, &result, nullptr) == 0 && result == 4) ++granted;
    }
    c = granted == entries ? 'y' : 'n';
  }
  if (write(ready[1], &c, 1) != 1) _exit(1);
  if (read(hold[0], &c, 1) < 0) _exit(1);  // returns 0 when the coordinator lets go
  LeaveRegistry();
  _exit(0);
}

// Lets the filler leave the registry (it is the last user) and waits for it.
void StopFiller(pid_t filler) {
  close(gHoldFd);
  gHoldFd = -1;
  waitpid(filler, nullptr, 0);
}

// One worker process: `threads` threads lock and unlock their own files
// from the moment `go` is readable for `seconds`; writes its pair count.
void Worker(const std::string& dir, int index, int threads, bool registry, double seconds,
            int go, int report) {
  close(gHoldFd);
  if (registry && !JoinRegistry()) _exit(2);
  std::vector<int> fds(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t)
    fds[static_cast<size_t>(t)] =
        open(FileName(dir, "work", index, t).c_str(), O_RDWR | O_CREAT, 0644);
  char c;
  if (read(go, &c, 1) != 1) _exit(3);
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, fd = fds[static_cast<size_t>(t)]] {
      long pairs = 0;
      int result = 0;
      while (Clock::now() < end) {
        if (registry) {
          if (tavrFAC(fd, TAVR_FAC_WRITE, &result, nullptr) != 0 || result != 4) break;
          if (tavrFAC(fd, TAVR_FAC_RELEASE, &result, nullptr) != 0) break;
        } else {
          if (flock(fd, LOCK_EX) != 0 || flock(fd, LOCK_UN) != 0) break;
        }
        ++pairs;
      }
      total += pairs;
    });
  }
  for (auto& th : pool) th.join();
  const long n = total.load();
  if (write(report, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  if (registry) LeaveRegistry();
  _exit(0);
}

// Pairs per second of one configuration.
double Measure(const std::string& dir, int processes, int threads, bool registry,
               double seconds) {
  int go[2], report[2];
  if (pipe(go) != 0 || pipe(report) != 0) return 0;
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(report[0]);
      Worker(dir, p, threads, registry, seconds, go[0], report[1]);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  close(report[1]);
  usleep(200000);  // let every worker join and open its files
  const std::string start(static_cast<size_t>(processes), 'g');
  if (write(go[1], start.data(), start.size()) < 0) return 0;
  long sum = 0, n = 0;
  for (int p = 0; p < processes; ++p)
    if (read(report[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) sum += n;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  close(go[1]);
  close(report[0]);
  return static_cast<double>(sum) / seconds;
}

// The configurations of one dimension: the one asked for, or all of them.
std::vector<int> Pick(int argc, char** argv, int index, std::vector<int> all) {
  const int asked = argc > index ? atoi(argv[index]) : 0;
  if (asked > 0) return {asked};
  return all;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: filelock_bench [repetitions] [seconds-per-run] [entries] [processes] [threads]\n"
    "\n"
    "Lock and unlock pairs per second through the file-lock registry, at 1, 8\n"
    "and 80 threads per process in 1, 2 and 4 processes, while another process\n"
    "holds 100, 1,000 or 10,000 live entries; as a ratio to flock(2) pairs on\n"
    "the same files in the same run (min/median/max over repetitions).\n"
    "The last three pick one configuration each (0 or absent: all of them).\n"
    "Every thread locks its own file for writing and releases it again.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  const int reps = argc > 1 ? atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? atof(argv[2]) : 0.3;
  char dirTemplate[] = "/tmp/qrxlockbenchXXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  setenv("QRX_TMP_DIR", dir.c_str(), 1);
  setenv("QRX_HOME_DIR", dir.c_str(), 1);
  setenv("QRX_FILE_LOCKING", "TRUE", 1);
  setenv("QRX_DEBUG", "FALSE", 1);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  printf("%7s %5s %7s %14s %14s %8s %8s %8s\n", "entries", "procs", "threads", "registry/s",
         "flock/s", "min", "median", "max");
  const std::vector<int> entryCounts = Pick(argc, argv, 3, {100, 1000, 10000});
  const std::vector<int> processCounts = Pick(argc, argv, 4, {1, 2, 4});
  const std::vector<int> threadCounts = Pick(argc, argv, 5, {1, 8, 80});
  for (int entries : entryCounts) {
    bool ok = false;
    const pid_t filler = StartFiller(dir, entries, &ok);
    if (!ok) {
      fprintf(stderr, "filler could not take %d entries\n", entries);
      StopFiller(filler);
      return 1;
    }
    for (int processes : processCounts) {
      for (int threads : threadCounts) {
        std::vector<double> reg, base, ratio;
        for (int r = 0; r < reps; ++r) {
          reg.push_back(Measure(dir, processes, threads, true, seconds));
          base.push_back(Measure(dir, processes, threads, false, seconds));
          ratio.push_back(base.back() > 0 ? reg.back() / base.back() : 0);
        }
        printf("%7d %5d %7d %14.0f %14.0f %8.4f %8.4f %8.4f\n", entries, processes, threads,
               Median(reg), Median(base), *std::min_element(ratio.begin(), ratio.end()),
               Median(ratio), *std::max_element(ratio.begin(), ratio.end()));
        fflush(stdout);
      }
    }
    StopFiller(filler);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
