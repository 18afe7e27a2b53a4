// Probing a watched file for writers with a read lease (see writer_probe.h).
#include "writer_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qrx::rm {

WriterProbe ProbeWriters(const std::string& path, const FileId& id, bool followLinks) {
  WriterProbe probe;
  // Never blocks: a FIFO put under the name opens at once and is told apart
  // by its type below.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Gone or a link now: changed. Not readable to us: no lease can tell.
    bool changed = errno == ENOENT || errno == ELOOP || errno == ENOTDIR;
    probe.state = changed ? WriterState::kChanged : WriterState::kUnknown;
    probe.error = errno;
    return probe;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
    (void)::close(fd);
    probe.state = WriterState::kChanged;
    return probe;
  }
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    probe.state = WriterState::kNone;
  } else if (errno == EAGAIN) {
    probe.state = WriterState::kWriting;
  } else {
    probe.error = errno;
  }
  (void)::close(fd);
  return probe;
}

}  // namespace qrx::rm
