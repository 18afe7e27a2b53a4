// File creation of the platform interface: create or truncate a file with the
// caller's permission bits, never through a symbolic link.
#include <fcntl.h>

#include "platform/qrixpi.h"
#include "sysio/opener.h"

extern "C" {

QRX_EXPORT int _lcreat(const char* path, int mode) {
  if (path == nullptr || *path == '\0') return -1;
  // The caller's own bits as given; without any, what open(2) would give.
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.truncate = true;
  how.mode = mode == 0 ? sysio::UmaskedMode(0666) : static_cast<mode_t>(mode & 07777);
  how.shared = how.mode & 022;
  return sysio::OpenFile(path, how).fd;
}

}  // extern "C"
