// Back to the host's home folder (see homedir.h).
#include "runtime/commandrun/homedir.h"

#include <errno.h>
#include <unistd.h>

extern "C" int ReturnToHomeDirectory(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return chdir(path) == 0 ? 0 : -1;
}
