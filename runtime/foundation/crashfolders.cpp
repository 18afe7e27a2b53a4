// The crash handlers' folders, held open (see crashfolders.h).
#include "runtime/foundation/crashfolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "runtime/foundation/debuglog.h"
#include "sysio/folder.h"

namespace {

std::atomic<int> gHomeFd{-1};
std::atomic<int> gTmpFd{-1};

// A descriptor of the folder at `path` (its own, not the Folder's), or -1.
int HoldFolder(const std::string& path) {
  if (path.empty()) return -1;
  sysio::Folder folder = sysio::Folder::Open(path);
  if (!folder.ok()) {
    TAVR_DEBUG(0, "Warning: crash reports will not be written there: ", folder.why().c_str());
    return -1;
  }
  // The Folder closes its own descriptor; the handlers keep a copy.
  return fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
}

void Replace(std::atomic<int>& slot, int fd) {
  const int old = slot.exchange(fd);
  if (old != -1) (void)close(old);  // a folder read only
}

}  // namespace

extern "C" {

void tavrHoldCrashFolders(void) {
  Replace(gHomeFd, HoldFolder(gszTavrHomeDir));
  Replace(gTmpFd, HoldFolder(gszTavrTmpDir[0] != '\0' ? gszTavrTmpDir : "/tmp"));
}

int tavrCrashHomeFolder(void) { return gHomeFd.load(); }
int tavrCrashTmpFolder(void) { return gTmpFd.load(); }

}  // extern "C"
