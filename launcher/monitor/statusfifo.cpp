// The status FIFO server (see statusfifo.h).
#include "launcher/monitor/statusfifo.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "launcher/record/stats.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/paths.h"

namespace {

// Serves run statistics to local monitors through named pipes. TavrStatPipeProc makes and opens
// the request FIFO, gathers whole requests from it and passes each to Answer, which finds or
// assigns the client's place and writes a copy of tavrStat to its reply FIFO. The client table
// lives on that thread's stack and needs no lock; only the statistics are shared, under gmtStatus.
constexpr int kMaxClients = 2;

struct FifoClient {
  std::string name;  // empty: free
  int fd = -1;
};

std::string DataFolder() { return std::string(gszTavrHomeDir) + "/data"; }

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Assigning a fresh FifoClient empties the name, which is what marks the place as free for Answer.
void Free(FifoClient& c) {
  if (c.fd >= 0) (void)close(c.fd);
  c = FifoClient{};
}

// The client's FIFO, opened on first use: never through a link, never
// anything but a FIFO, never made here.
bool OpenReply(FifoClient& c) {
  if (c.fd >= 0) return true;
  sysio::PathResult why;
  const int fd = sysio::OpenFifo(DataFolder() + "/" + c.name, O_WRONLY, &why);
  if (fd < 0) return false;
  c.fd = fd;
  return true;
}

void Answer(FifoClient* clients, const StatusFifoRequest& rq) {
  // The name may fill all 20 bytes with no terminator, so its length is bounded by the field.
  std::string name(rq.szName, strnlen(rq.szName, sizeof rq.szName));
  if (!PlainName(name)) {
    LauncherDebug("Info - TavrStatPipeProc(): reply FIFO refused, not a plain name: ", name.c_str());
    return;
  }
  FifoClient* c = nullptr;
  FifoClient* free = nullptr;
  // One pass looks for both the client's own place and the first free one, so a returning client
  // keeps its place and its open descriptor.
  for (int i = 0; i < kMaxClients; ++i) {
    if (clients[i].name == name) c = &clients[i];
    if (clients[i].name.empty() && free == nullptr) free = &clients[i];
  }
  if (rq.nCommand == 2) {
    if (c != nullptr) Free(*c);
    return;
  }
  if (rq.nCommand != 1) return;
  if (c == nullptr) {
    if (free == nullptr) {
      LauncherDebug("Info - TavrStatPipeProc(): Reached Maximun # Of Status Monitors.");
      return;
    }
    c = free;
    c->name = name;
  }
  // The copy lets gmtStatus go before the FIFO is opened and written, so a client cannot hold up
  // the threads that count.
  TAVRSTAT copy;
  pthread_mutex_lock(&gmtStatus);
  copy = tavrStat;
  pthread_mutex_unlock(&gmtStatus);
  // A client whose FIFO is gone, or that does not read, frees its place.
  if (!OpenReply(*c) || write(c->fd, &copy, sizeof copy) != static_cast<ssize_t>(sizeof copy)) Free(*c);
}

}  // namespace

// On failure *path is left as it was; it is set only once the FIFO exists.
extern "C" int makeFifo(const char* name, std::string* path, unsigned mode, int withPid) {
  const std::string folder = DataFolder();
  if (!sysio::MakeFolder(folder, 0700).ok) return -1;
  std::string full = folder + "/" + name;
  if (withPid) full += std::to_string(getpid());
  if (!sysio::MakeFifo(full, mode).ok) return -1;
  *path = full;
  return 0;
}

extern "C" int TavrStatPipeProc() {
  std::string path;
  if (makeFifo("LSTATUS_FIFO", &path, 0600, 0) != 0) {
    LauncherDebug("Error - TavrStatPipeProc(): the status FIFO cannot be made: ", path.c_str());
    return -1;
  }
  // Open for writing too, so that the FIFO never reads as ended.
  sysio::PathResult why;
  const int fd = sysio::OpenFifo(path, O_RDWR, &why);
  if (fd < 0) return -1;
  FifoClient clients[kMaxClients];
  StatusFifoRequest rq{};
  size_t got = 0;
  while (!gnStopLauncher) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 500);  // short rounds, so that a stop is seen soon
    // A timeout or an interrupted poll leads back to the test of the stop flag.
    if (r <= 0) continue;
    ssize_t n = read(fd, reinterpret_cast<char*>(&rq) + got, sizeof rq - got);
    if (n <= 0) {
      if (n == 0) SleepMs(500);
      continue;
    }
    got += static_cast<size_t>(n);
    // A request may come in pieces: after 10 bytes got is 10, and the next read asks for the other
    // 14 and puts them behind.
    if (got < sizeof rq) continue;
    got = 0;
    Answer(clients, rq);
  }
  for (FifoClient& c : clients) Free(c);
  (void)close(fd);
  return 0;
}
