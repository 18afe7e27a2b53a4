// Marks of runs in flight on the files they make (see runmarks.h).
#include "runtime/commandrun/runmarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sysio/opener.h"

namespace commandrun {
namespace {

// A placement meets another run's file once per output at most; a thread
// whose files are never taken (runs outside the event server) keeps the
// latest few.
constexpr size_t kFilesKept = 16;

thread_local std::vector<int> tlsFilesMet;

// The run's own file is opened as its shadow is: a mode the card set may
// give group or others write.
sysio::OpenSpec Opening(int access) {
  sysio::OpenSpec how;
  how.access = access;
  how.shared = S_IWGRP | S_IWOTH;
  return how;
}

}  // namespace

bool MarkThroughDescriptor(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return fd >= 0 && fcntl(fd, F_OFD_SETLK, &l) == 0;
}

void UnmarkThroughDescriptor(int fd) {
  struct flock l {};
  l.l_type = F_UNLCK;
  l.l_whence = SEEK_SET;
  if (fd >= 0) (void)fcntl(fd, F_OFD_SETLK, &l);  // an unlock of a held lock does not fail
}

int MarkMadeFile(const sysio::Folder& dir, const std::string& name) {
  sysio::Opened o = dir.OpenFile(name, Opening(O_WRONLY));
  if (!o.ok()) return -1;
  if (MarkThroughDescriptor(o.fd)) return o.fd;
  (void)close(o.fd);  // nothing written
  return -1;
}

void NoteFileOfOtherRun(const sysio::Folder& folder, const std::string& name) {
  sysio::Opened o = folder.OpenFile(name, Opening(O_RDONLY));
  if (!o.ok()) return;
  if (tlsFilesMet.size() >= kFilesKept) {
    (void)close(tlsFilesMet.front());  // read only
    tlsFilesMet.erase(tlsFilesMet.begin());
  }
  tlsFilesMet.push_back(o.fd);
}

std::vector<int> TakeFilesOfOtherRuns() {
  std::vector<int> taken;
  taken.swap(tlsFilesMet);
  return taken;
}

}  // namespace commandrun
