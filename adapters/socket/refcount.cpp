// The socket reference table: how many cards and listener threads hold each
// socket. A socket is closed when its last holder lets go of it.
#include <sys/socket.h>

#include <map>

#include "sockt.h"

namespace sockt {
namespace {
struct Entry {
  int refs = 0;
  std::shared_ptr<void> token;  // dropped with the entry, when the socket closes
};
std::map<int, Entry>& Table() {
  static std::map<int, Entry> table;
  return table;
}
}  // namespace

std::mutex& RefMutex() {
  static std::mutex mu;
  return mu;
}

int IncreaseRefCnt(int s) {
  std::lock_guard<std::mutex> lock(RefMutex());
  return ++Table()[s].refs;
}

int DecreaseRefCnt(int s) {
  std::lock_guard<std::mutex> lock(RefMutex());
  auto it = Table().find(s);
  if (it == Table().end()) return -10;
  int n = --it->second.refs;
  if (n <= 0) Table().erase(it);
  return n;
}

void ResetOnClose(int s) {
  const struct linger hard = {1, 0};
  (void)setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int GetRefCnt(int s) {
  std::lock_guard<std::mutex> lock(RefMutex());
  auto it = Table().find(s);
  return it == Table().end() ? 0 : it->second.refs;
}

void KeepWithSocket(int s, std::shared_ptr<void> token) {
  std::lock_guard<std::mutex> lock(RefMutex());
  auto it = Table().find(s);
  if (it != Table().end()) it->second.token = std::move(token);
}

bool ShutIfHeldOnlyBy(int s, const void* token, int refs) {
  std::lock_guard<std::mutex> lock(RefMutex());
  auto it = Table().find(s);
  // A socket is closed only after its entry goes, so while the entry keeps
  // the token, s is the token's socket and no other that took its number.
  if (it == Table().end() || it->second.token.get() != token || it->second.refs > refs) return false;
  return shutdown(s, SHUT_RDWR) == 0;
}

int GetNumConn() {
  std::lock_guard<std::mutex> lock(RefMutex());
  return int(Table().size());
}

}  // namespace sockt
