// Back to the host's home folder (see homedir.h).
#include "runtime/commandrun/homedir.h"

#include <errno.h>
#include <unistd.h>

#include "sysio/folder.h"

extern "C" int ReturnToHomeDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Reached along a trusted path (sysio/trusted_path.h), as at start-up.
  const sysio::Folder home = sysio::Folder::Open(path);
  if (!home.ok()) {
    errno = home.error();
    return -1;
  }
  return fchdir(home.fd()) == 0 ? 0 : -1;
}
