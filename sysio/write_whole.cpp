// Writing a whole text to a descriptor (see include/sysio/write_whole.h).
#include "sysio/write_whole.h"

#include <unistd.h>

#include <cerrno>

namespace sysio {

int WriteWhole(int fd, std::string_view text, size_t* done) {
  size_t went = 0;
  int rc = 0;
  while (went < text.size()) {
    const ssize_t n = write(fd, text.data() + went, text.size() - went);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = n < 0 ? errno : ENOSPC;
      break;
    }
    went += static_cast<size_t>(n);
  }
  if (done != nullptr) *done = went;
  return rc;
}

}  // namespace sysio
