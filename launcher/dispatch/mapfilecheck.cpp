// Refusal of map files that are not regular files (see mapfilecheck.h).
#include "launcher/dispatch/mapfilecheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrx::launcher {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string MapFileProblem(const char* path) {
  if (path == nullptr || *path == '\0') return "";
  // Without O_NONBLOCK the open of a pipe would wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  (void)close(fd);
  if (!known || S_ISREG(st.st_mode)) return "";
  return std::string("the map file is ") + KindOf(st.st_mode) + ", not a regular file: it is not read";
}

}  // namespace qrx::launcher
