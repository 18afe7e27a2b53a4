// Opening log files through the one opener of logs (see logfile.h).
#include "logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "sysio/logopen.h"

FILE* OpenLogFile(const char* path, bool empty, std::string* why) {
  // Emptied only once the file is known to be a regular file of ours that
  // is no file the server reads and no live log, and given mode 0600
  // whether new or not.
  sysio::LogRequest req;
  req.kind = "adapter log";
  req.how = sysio::ForAppending(0600);
  req.how.access = O_RDWR;
  req.how.truncate = empty;
  sysio::Opened o = sysio::OpenLog(path ? path : "", req);
  if (!o.ok()) {
    *why = o.reason;
    return nullptr;
  }
  if (FILE* f = fdopen(o.fd, "a+")) return f;
  *why = "it cannot be used as a stream";
  (void)close(o.fd);
  return nullptr;
}
