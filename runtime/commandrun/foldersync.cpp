// Shared folder syncs (see foldersync.h). Each folder has a count of syncs
// begun and the number of the last one finished; a caller needs the first
// sync numbered after the count it saw on arrival, because only a sync that
// begins after its rename is sure to cover it.
#include "runtime/commandrun/foldersync.h"
#include "sysio/folder.h"
#include "sysio/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace commandrun {
namespace {

int SyncDirectory(const std::string& dir) { return sysio::SyncFolder(dir); }

struct Folder {
  std::condition_variable done_cv;
  uint64_t begun = 0;     // syncs started so far
  uint64_t finished = 0;  // number of the last sync that ended
  int result = 0;         // that sync's result
  bool busy = false;      // a sync is running now
  int callers = 0;        // inside SyncFolder: the entry stays while > 0
};

std::mutex g_mu;
std::unordered_map<std::string, Folder> g_folders;  // node-based: entries stay put
std::atomic<FolderSyncFn> g_sync{&SyncDirectory};

}  // namespace

int SyncFolder(const std::string& dir, const sysio::Folder* open) {
  std::unique_lock<std::mutex> lock(g_mu);
  Folder& f = g_folders[dir];
  ++f.callers;
  const uint64_t needed = f.begun + 1;
  while (f.finished < needed) {
    if (f.busy) {
      f.done_cv.wait(lock);
      continue;
    }
    f.busy = true;
    const uint64_t mine = ++f.begun;
    lock.unlock();
    const FolderSyncFn sync = g_sync.load();
    const int rc = open != nullptr && sync == &SyncDirectory ? open->Sync() : sync(dir);
    lock.lock();
    f.busy = false;
    f.finished = mine;
    f.result = rc;
    f.done_cv.notify_all();
  }
  const int result = f.result;
  if (--f.callers == 0) g_folders.erase(dir);
  return result;
}

void SetFolderSyncForTest(FolderSyncFn fn) { g_sync.store(fn ? fn : &SyncDirectory); }

int FolderSyncCallersForTest(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_folders.find(dir);
  return it == g_folders.end() ? 0 : it->second.callers;
}

}  // namespace commandrun
