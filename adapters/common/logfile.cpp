// Opening log files without following links (see logfile.h).
#include "logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* OpenLogFile(const char* path, bool empty, std::string* why) {
  // Not emptied by the open: only once the descriptor is known to be a
  // regular file of ours.
  const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if (fchmod(fd, 0600) != 0) {
    *why = std::string("its mode cannot be set: ") + strerror(errno);
  } else if (empty && ftruncate(fd, 0) != 0) {
    *why = std::string("it cannot be emptied: ") + strerror(errno);
  } else {
    fcntl(fd, F_SETFL, O_APPEND);  // writes wait again
    if (FILE* f = fdopen(fd, "a+")) return f;
    *why = strerror(errno);
  }
  (void)close(fd);
  return nullptr;
}
