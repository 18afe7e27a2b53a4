// Probing a watched file for writers with a read lease (see writer_probe.h).
#include "writer_probe.h"
#include "sysio/opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qrx::rm {

WriterProbe ProbeWriters(const std::string& path, const FileId& id, bool followLinks) {
  WriterProbe probe;
  // Never blocks: a FIFO put under the name opens at once and is told apart
  // by its type below.
  sysio::OpenSpec how = sysio::ForInput();
  how.followLink = followLinks;
  const sysio::Opened o = sysio::OpenFile(path, how);
  const int fd = o.fd;
  if (fd < 0) {
    // Gone, a link or no regular file now: changed. Not readable to us: no
    // lease can tell.
    const int e = o.error_number;
    bool changed = e == 0 || e == ENOENT || e == ELOOP || e == ENOTDIR;
    probe.state = changed ? WriterState::kChanged : WriterState::kUnknown;
    probe.error = e;
    return probe;
  }
  // The status the opener read through this descriptor tells which file it is.
  const struct stat& st = o.st;
  if (!S_ISREG(st.st_mode) || st.st_dev != id.dev || st.st_ino != id.ino) {
    (void)::close(fd);
    probe.state = WriterState::kChanged;
    return probe;
  }
  // A writer that opens the file while the lease is held breaks it, and the
  // kernel tells the holder with a signal: SIGIO would end the process, so
  // the notice comes as SIGURG, which is ignored unless handled.
  (void)::fcntl(fd, F_SETSIG, SIGURG);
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
