// Test environment helpers: see testenv.h.
#include "tests/support/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/foundation/procsem.h"

#include <cstdlib>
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

TempDir::TempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + ".XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The sets are keyed on the directory itself: find them while it exists.
  RemoveSemaphoreSetsKeyedOn(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int RemoveSemaphoreSetsKeyedOn(const std::string& dir) {
  // A process with a set open counts itself off the opener counter
  // (semaphore 1, base 10000) with SEM_UNDO; at the base nobody has it open.
  constexpr int kOpenerBase = 10000;
  int removed = 0;
  for (int id = TAVR_SEM_SHM; id <= TAVR_SEM_RMGR; ++id) {
    key_t key = ftok(dir.c_str(), id);
    if (key == -1) continue;
    int set = semget(key, 0, 0);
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

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}


int FreePort() {
  // Asked on IPv6 loopback and checked on IPv4 too: the servers listen on both.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin6_port);
    close(fd);
    if (port <= 0) continue;
    int fd4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    b.sin_port = htons(static_cast<uint16_t>(port));
    bool free4 = fd4 >= 0 && bind(fd4, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    if (fd4 >= 0) close(fd4);
    if (free4) return port;
  }
  return 0;
}

}  // namespace qrx::test
