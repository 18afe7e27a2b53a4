// Test environment helpers: see testenv.h.
#include "tests/support/testenv.h"

#include "tests/support/semsets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/foundation/procsem.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qrx::test {

static std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string BinDir() { return EnvOr("QRX_BIN_DIR", "build/bin"); }
std::string LibDir() { return EnvOr("QRX_LIB_DIR", "build/lib"); }
std::string SourceDir() { return EnvOr("QRX_SOURCE_DIR", "."); }
std::string BinPath(const std::string& program) { return BinDir() + "/" + program; }

// A test run under cmake/test_wrapper.sh names a list of the folders to
// remove once the program has ended: this one is removed then even if the
// program is killed before its destructor runs.
static void ListForRemoval(const std::string& path) {
  const char* list = std::getenv("QRX_TEST_MADE");
  if (list == nullptr || *list == '\0') return;
  std::ofstream(list, std::ios::app) << path << "\n";
}

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string templ = parent + "/" + prefix + ".XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  ListForRemoval(path_);
}

TempDir::~TempDir() {
  // The sets are named by files in the directory: find them while it exists.
  RemoveSemaphoreSetsKeyedOn(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The sets are found through their id files (the name keeps the older
// spelling its callers use).
int RemoveSemaphoreSetsKeyedOn(const std::string& dir) {
  // A process with a set open counts itself off the opener counter
  // (semaphore 1, base 10000) with SEM_UNDO; at the base nobody has it open.
  constexpr int kOpenerBase = 10000;
  int removed = 0;
  for (int id = TAVR_SEM_SHM; id <= TAVR_SEM_RMGR; ++id) {
    const int set = PublishedSemaphoreSet(dir, id);
    if (set == -1) continue;
    int openers = semctl(set, 1, GETVAL);
    if ((openers == kOpenerBase || openers == 0) && semctl(set, 0, IPC_RMID) == 0) ++removed;
  }
  return removed;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int SanitizerSlowdown() {
#if defined(__SANITIZE_THREAD__)
  return 4;
#elif defined(__SANITIZE_ADDRESS__)
  return 2;
#else
  return 1;
#endif
}

std::chrono::milliseconds ScaledForSanitizers(std::chrono::milliseconds limit) { return limit * SanitizerSlowdown(); }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}


namespace {

// True when nothing is bound to the TCP port on the loopback address (a
// machine without IPv6 has nothing bound there).
bool PortFree(int family, int port) {
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return family == AF_INET6;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EADDRNOTAVAIL;
  close(fd);
  return free;
}

// Holds a port for this process: an abstract Unix socket named after it,
// which the system releases with the process (no file is left behind).
bool Reserve(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "qrx-test-port-" + std::to_string(port);
  memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return false;
  }
  return true;  // kept open for the life of the process
}

}  // namespace

// Ports below the range the system hands to outgoing connections (32768 on),
// so that no client socket takes one between this choice and the server's
// bind; reserved across the test processes running at once.
int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(random);
    if (!Reserve(port)) continue;
    if (PortFree(AF_INET, port) && PortFree(AF_INET6, port)) return port;
  }
  return 0;
}

std::vector<int> ThreadsNamed(int pid, const std::string& prefix) {
  std::vector<int> tids;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (ReadFile(task.path() / "comm").rfind(prefix, 0) == 0)
      tids.push_back(std::atoi(task.path().filename().c_str()));
  }
  return tids;
}

bool ThreadBlockedCall(int pid, int tid, BlockedCall* call) {
  // "nr arg1 ... arg6 sp pc" while blocked, "running" or "-1 sp pc" otherwise.
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall"));
  std::string word;
  if (!(in >> word) || word == "running" || word == "-1") return false;
  BlockedCall c;
  c.nr = std::strtol(word.c_str(), nullptr, 10);
  for (unsigned long& a : c.args) {
    if (!(in >> word)) return false;
    a = std::strtoul(word.c_str(), nullptr, 16);
  }
  *call = c;
  return true;
}

bool WaitBlockedIn(int pid, int tid, const std::vector<long>& nrs, std::chrono::milliseconds limit) {
  return WaitFor([&] {
    BlockedCall c;
    if (!ThreadBlockedCall(pid, tid, &c)) return false;
    for (long nr : nrs)
      if (c.nr == nr) return true;
    return false;
  }, limit);
}

bool SomeThreadBlocked(int pid, const std::string& prefix,
                       const std::function<bool(const BlockedCall&)>& accept) {
  for (int tid : ThreadsNamed(pid, prefix)) {
    BlockedCall c;
    if (ThreadBlockedCall(pid, tid, &c) && accept(c)) return true;
  }
  return false;
}

bool ProcessHasOpen(int pid, const std::string& path) {
  struct stat want{};
  if (stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    struct stat st{};
    if (stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace qrx::test
