// File creation of the platform interface: create or truncate a file with the
// caller's permission bits, never through a symbolic link.
#include <fcntl.h>

#include "platform/qrixpi.h"

extern "C" {

QRX_EXPORT int _lcreat(const char* path, int mode) {
  if (path == nullptr || *path == '\0') return -1;
  const mode_t perms = mode == 0 ? 0666 : static_cast<mode_t>(mode & 07777);
  return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perms);
}

}  // extern "C"
