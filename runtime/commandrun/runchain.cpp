// The per-thread chain of nested map runs (see runchain.h). A map is known
// by its file's device and inode, so another spelling or a link to a map in
// the chain is the same map; a map that cannot be looked at is known by
// its path.
#include "runtime/commandrun/runchain.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace commandrun {

struct ChainEntry {
  std::string path;
  bool looked = false;  // the file was looked at (known says whether it could be)
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct ChainCopy {
  std::vector<ChainEntry> entries;
};

namespace {

thread_local std::vector<ChainEntry> tChain;

// A map's file is looked at only once a nested run is judged against it:
// the outermost run of a thread, which most runs are, has nothing to be
// compared with.
void Identify(ChainEntry* e) {
  if (e->looked) return;
  e->looked = true;
  struct stat st {};
  if (!e->path.empty() && stat(e->path.c_str(), &st) == 0) {
    e->known = true;
    e->dev = st.st_dev;
    e->ino = st.st_ino;
  }
}

bool SameMap(ChainEntry& a, ChainEntry& b) {
  Identify(&a);
  Identify(&b);
  if (a.known && b.known) return a.dev == b.dev && a.ino == b.ino;
  return a.path == b.path;
}

// "a -> b -> a": the callers from the outermost, then the refused map.
std::string ChainText(const ChainEntry& next) {
  std::string s;
  for (const ChainEntry& e : tChain) s += e.path + " -> ";
  return s + next.path;
}

// Bytes of this thread's stack left below the caller's frame; SIZE_MAX
// when the thread's stack cannot be learnt.
size_t StackLeft() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return SIZE_MAX;
  void* base = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || base == nullptr) return SIZE_MAX;
  char here = 0;
  const auto low = reinterpret_cast<uintptr_t>(base);
  const auto at = reinterpret_cast<uintptr_t>(&here);
  return at > low ? at - low : 0;
}

std::string Refusal(ChainEntry& next) {
  for (ChainEntry& e : tChain)
    if (SameMap(e, next))
      return "map '" + next.path + "' is already running in the chain of its callers (" + ChainText(next) +
             "): the nesting would never end";
  if (tChain.size() >= size_t{kMaxRunDepth})
    return "map '" + next.path + "' would be run " + std::to_string(tChain.size() + 1) +
           " levels deep, past the bound of " + std::to_string(kMaxRunDepth) + " nested map runs (" +
           ChainText(next) + ")";
  // Only a nested run is judged by its stack: the outermost run has what
  // its host gave the thread.
  if (!tChain.empty()) {
    const size_t left = StackLeft();
    if (left < kRunStackReserve)
      return "map '" + next.path + "' would be run with " + std::to_string(left / 1024) +
             " KiB of stack left, less than the " + std::to_string(kRunStackReserve / 1024) +
             " KiB a nested map run needs (" + ChainText(next) + ")";
  }
  return "";
}

}  // namespace

RunChainLink::RunChainLink(const char* path, ChainRole role) {
  if (role == ChainRole::kOutermost && !tChain.empty()) return;
  ChainEntry next;
  next.path = path != nullptr ? path : "";
  refusal_ = Refusal(next);
  if (!refusal_.empty()) return;
  tChain.push_back(std::move(next));
  entered_ = true;
}

RunChainLink::~RunChainLink() {
  if (entered_ && !tChain.empty()) tChain.pop_back();
}

int RunChainDepth() { return static_cast<int>(tChain.size()); }

CarriedChain CarryRunChain() { return std::make_shared<const ChainCopy>(ChainCopy{tChain}); }

AdoptedRunChain::AdoptedRunChain(const CarriedChain& carried) : own_(CarryRunChain()) {
  if (carried) tChain = carried->entries;
}

AdoptedRunChain::~AdoptedRunChain() { tChain = own_->entries; }

}  // namespace commandrun
