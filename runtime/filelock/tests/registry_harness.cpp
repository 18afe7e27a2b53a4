// A runtime process driven line by line on standard input, for the
// multi-process tests of the file-lock registry. Each command prints exactly
// one answer line. Commands:
//   start [nojoin]      environment, registry files, semaphores and (unless
//                       nojoin) the start-up join      -> "rc=<n>"
//   start as <uid>      the same as another user (the harness must run as root)
//   open | close <mode> join / leave or check in       -> "rc=<code>"
//   lock <r|w> <path>   open the file and lock it      -> "rc=<n> result=<n>"
//   relock <r|w> <path> lock the open descriptor again -> "rc=<n> result=<n>"
//   release <path>      release through the descriptor -> "rc=<n> result=<n>"
//   many <n> <dir>      write-lock n new files there   -> "rc=<n> granted=<n>"
//   spin <t> <n> <dir>  t threads, each n times write-locking one of t shared
//                       files of dir, checking it is empty while held and
//                       releasing it -> "rc=<n> granted=<n> busy=<n> overlap=<n>"
//   sizes <p> <f>       pid slots and lock entries of a new segment and of
//                       each growth (before start)     -> "rc=0"
//   killat <step> <n>   at the n-th time this process reaches that growth
//                       step (registry_testhooks.h, 0 = the first), print
//                       "killed at=<step>" and end by SIGKILL -> "rc=0"
//   state               "id=<segment> joined=<0|1> pids=<n>/<P> locks=<n>/<F>"
//   smash               overwrite the trailing guard of the attached segment
//   view                tavrViewShmList                -> "rc=<n>"
//   stop                the process's semaphores closed, then exit
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/filelock/registry_testhooks.h"
#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/envsettings.h"
#include "runtime/foundation/logfiles.h"
#include "runtime/foundation/procsem.h"

namespace {

std::map<std::string, int> gOpen;  // path -> descriptor

int Start(bool join, int asUid) {
  // A process of another user (tests of the owner hand-over run as root).
  if (asUid >= 0 && (setresgid(asUid, asUid, asUid) != 0 || setresuid(asUid, asUid, asUid) != 0))
    return -3;
  gnUidNo = geteuid();
  int rc = tavrEnvSetup(0);
  if (rc != 0) return rc;
  gpidNo = static_cast<int>(getpid());
  if (gnTavrDoDebug) ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
  ghTavrShm = fnOpenShmFile("/.tavrShm");
  ghTavrPid = fnOpenShmFile("/.tavrPid");
  if (ghTavrShm <= 0 || ghTavrPid <= 0) return 155;
  if (!join) gpfnTavrRegistryJoin = nullptr;
  return tavrIPC_Setup();
}

int Descriptor(const std::string& path, bool write) {
  auto it = gOpen.find(path);
  if (it != gOpen.end()) return it->second;
  const int fd = open(path.c_str(), write ? O_RDWR | O_CREAT : O_RDONLY, 0644);
  if (fd >= 0) gOpen[path] = fd;
  return fd;
}

std::string Lock(const std::string& kind, const std::string& path, bool reuse) {
  const bool write = kind == "w";
  if (!reuse) {
    auto it = gOpen.find(path);
    if (it != gOpen.end()) {
      close(it->second);
      gOpen.erase(it);
    }
  }
  const int fd = Descriptor(path, write);
  if (fd < 0) return "rc=-2 result=0";
  int result = 0;
  const int rc = tavrFAC(fd, write ? TAVR_FAC_WRITE : TAVR_FAC_READ, &result, path.c_str());
  return "rc=" + std::to_string(rc) + " result=" + std::to_string(result);
}

std::string Many(int count, const std::string& dir) {
  int granted = 0, rc = 0;
  for (int i = 0; i < count && rc == 0; ++i) {
    const std::string path = dir + "/f" + std::to_string(getpid()) + "_" + std::to_string(i);
    const int fd = Descriptor(path, true);
    int result = 0;
    rc = fd < 0 ? -2 : tavrFAC(fd, TAVR_FAC_WRITE, &result, nullptr);
    if (rc == 0 && result == TAVR_FAC_GRANTED) ++granted;
  }
  return "rc=" + std::to_string(rc) + " granted=" + std::to_string(granted);
}

// Holders of a write lock must be alone with the file: a holder finds it
// empty, writes a byte, and empties it again before the release.
std::string Spin(int threads, int rounds, const std::string& dir) {
  std::atomic<int> granted{0}, busy{0}, overlap{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string path = dir + "/shared" + std::to_string(t % 4);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      for (int i = 0; i < rounds && fd >= 0; ++i) {
        int result = 0;
        if (tavrFAC(fd, TAVR_FAC_WRITE, &result, nullptr) != 0) {
          ++failed;
          continue;
        }
        if (result != TAVR_FAC_GRANTED) {
          ++busy;
          continue;
        }
        ++granted;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size != 0) ++overlap;
        if (pwrite(fd, "x", 1, 0) != 1) ++failed;
        sched_yield();
        if (ftruncate(fd, 0) != 0) ++failed;
        if (tavrFAC(fd, TAVR_FAC_RELEASE, &result, nullptr) != 0 || result != TAVR_FAC_RELEASED)
          ++failed;
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& th : pool) th.join();
  return "rc=" + std::to_string(failed.load() == 0 ? 0 : -1) + " granted=" +
         std::to_string(granted.load()) + " busy=" + std::to_string(busy.load()) +
         " overlap=" + std::to_string(overlap.load());
}

// Threads that each take write locks on files of their own at once, so that
// one process's requests meet in batches; the descriptors stay open and the
// locks held.
std::string Crowd(int threads, int each, const std::string& dir) {
  static int calls = 0;
  const std::string prefix = dir + "/c" + std::to_string(getpid()) + "_" + std::to_string(++calls) + "_";
  std::atomic<int> granted{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        const std::string path = prefix + std::to_string(t) + "_" + std::to_string(i);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        int result = 0;
        if (fd < 0 || tavrFAC(fd, TAVR_FAC_WRITE, &result, nullptr) != 0) ++failed;
        else if (result == TAVR_FAC_GRANTED) ++granted;
      }
    });
  }
  for (auto& th : pool) th.join();
  return "rc=" + std::to_string(failed.load() == 0 ? 0 : -1) + " granted=" + std::to_string(granted.load());
}

// The growth step to die at, and how many times it is passed first.
int gKillStep = -1;
int gKillSkips = 0;

void KillAtStep(qrx::filelock::GrowthStep step) {
  if (static_cast<int>(step) != gKillStep || gKillSkips-- > 0) return;
  // Written with one call, so the test reads the whole line before the end.
  char line[32];
  const int n = std::snprintf(line, sizeof line, "killed at=%d\n", gKillStep);
  if (write(1, line, static_cast<size_t>(n)) != n) _exit(3);
  raise(SIGKILL);
}

std::string KillAt(int step, int skips) {
  gKillStep = step;
  gKillSkips = skips;
  qrx::filelock::SetGrowthHook(KillAtStep);
  return "rc=0";
}

std::string State() {
  std::ostringstream out;
  out << "id=" << gnShmID << " joined=" << gnTavrShmExist;
  if (gpShm != nullptr) {
    const int32_t pidSize = gpShm->nPidSize;
    const char* base = reinterpret_cast<const char*>(gpShm);
    int32_t lockSize, lockCount;
    memcpy(&lockSize, base + 24 + 4 * pidSize, 4);
    memcpy(&lockCount, base + 28 + 4 * pidSize, 4);
    out << " pids=" << gpShm->nPidCount << "/" << pidSize << " locks=" << lockCount << "/"
        << lockSize;
  }
  return out.str();
}

std::string Smash() {
  if (gpShm == nullptr) return "rc=-1";
  const int32_t pidSize = gpShm->nPidSize;
  char* base = reinterpret_cast<char*>(gpShm);
  int32_t lockSize;
  memcpy(&lockSize, base + 24 + 4 * pidSize, 4);
  memcpy(base + 32 + 4 * pidSize + 32 * lockSize, "SMASHED", 7);
  return "rc=0";
}

void Stop() {
  if (gnShmSemID != -1) deleteProcCriticalSection(&gnShmSemID);
  if (gnDebugSemID != -1) deleteProcCriticalSection(&gnDebugSemID);
  if (gnRmgrSemID != -1) deleteProcCriticalSection(&gnRmgrSemID);
}

std::string Handle(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  if (cmd == "start")
    return "rc=" + std::to_string(Start(a != "nojoin", a == "as" ? std::stoi(b) : -1));
  if (cmd == "open") return "rc=" + std::to_string(openShm());
  if (cmd == "close") return "rc=" + std::to_string(closeShm(std::stoi(a)));
  if (cmd == "lock") return Lock(a, b, false);
  if (cmd == "relock") return Lock(a, b, true);
  if (cmd == "release") {
    auto it = gOpen.find(a);
    int result = 0;
    const int rc = tavrFAC(it == gOpen.end() ? -1 : it->second, TAVR_FAC_RELEASE, &result, nullptr);
    return "rc=" + std::to_string(rc) + " result=" + std::to_string(result);
  }
  if (cmd == "many") return Many(std::stoi(a), b);
  if (cmd == "spin") {
    std::string dir;
    in >> dir;
    return Spin(std::stoi(a), std::stoi(b), dir);
  }
  if (cmd == "crowd") {
    std::string dir;
    in >> dir;
    return Crowd(std::stoi(a), std::stoi(b), dir);
  }
  if (cmd == "sizes") {
    qrx::filelock::SetListSizes(std::stoi(a), std::stoi(b));
    return "rc=0";
  }
  if (cmd == "killat") return KillAt(std::stoi(a), b.empty() ? 0 : std::stoi(b));
  if (cmd == "state") return State();
  if (cmd == "smash") return Smash();
  if (cmd == "view") return "rc=" + std::to_string(tavrViewShmList());
  if (cmd == "pid") return std::to_string(getpid());
  return "unknown";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
    std::cout << Handle(line) << std::endl;
  }
  Stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
