// Opening log files through the opener for outside-named files (see logfile.h).
#include "logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "sysio/opener.h"

FILE* OpenLogFile(const char* path, bool empty, std::string* why) {
  // Emptied only once the file is known to be a regular file of ours, and
  // given mode 0600 whether new or not.
  sysio::OpenSpec how = sysio::ForAppending(0600);
  how.access = O_RDWR;
  how.truncate = empty;
  sysio::Opened o = sysio::OpenFile(path ? path : "", how);
  if (!o.ok()) {
    *why = o.reason;
    return nullptr;
  }
  if (FILE* f = fdopen(o.fd, "a+")) return f;
  *why = "it cannot be used as a stream";
  (void)close(o.fd);
  return nullptr;
}
