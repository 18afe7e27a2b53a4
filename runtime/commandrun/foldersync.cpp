// Shared folder syncs (see foldersync.h): one group sync (sysio/group_sync.h)
// for each folder that callers are syncing now, made when the first comes
// and dropped when the last leaves.
#include "runtime/commandrun/foldersync.h"
#include "sysio/folder.h"
#include "sysio/group_sync.h"
#include "sysio/paths.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace commandrun {
namespace {

int SyncDirectory(const std::string& dir) { return sysio::SyncFolder(dir); }

struct Folder {
  sysio::GroupSync syncs;
  int callers = 0;  // inside SyncFolder: the entry stays while > 0
};

std::mutex g_mu;
std::unordered_map<std::string, Folder> g_folders;  // node-based: entries stay put
std::atomic<FolderSyncFn> g_sync{&SyncDirectory};

}  // namespace

int SyncFolder(const std::string& dir, const sysio::Folder* open) {
  Folder* f;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    f = &g_folders[dir];
    ++f->callers;
  }
  auto sync = [&] {
    const FolderSyncFn fn = g_sync.load();
    return open != nullptr && fn == &SyncDirectory ? open->Sync() : fn(dir);
  };
  const int result = f->syncs.SyncWith(sync);
  std::lock_guard<std::mutex> lock(g_mu);
  if (--f->callers == 0) g_folders.erase(dir);
  return result;
}

void SetFolderSyncForTest(FolderSyncFn fn) { g_sync.store(fn ? fn : &SyncDirectory); }

int FolderSyncCallersForTest(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_folders.find(dir);
  return it == g_folders.end() ? 0 : it->second.callers;
}

}  // namespace commandrun
