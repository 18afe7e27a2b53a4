// Refusal of map files the opener for outside-named files would not take
// (see mapfilecheck.h).
#include "launcher/dispatch/mapfilecheck.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sysio/opener.h"

namespace qrx::launcher {

std::string MapFileProblem(const char* path) {
  if (path == nullptr || *path == '\0') return "";
  const sysio::Opened o = sysio::OpenFile(path, sysio::ForReading());
  if (o.ok()) {
    (void)close(o.fd);  // opened for reading only
    return "";
  }
  // A file that is missing or may not be read: the system's own reason,
  // which the engine's refusal would not give.
  if (o.error_number != 0 && o.error_number != ELOOP && o.error_number != ENXIO)
    return std::string("the map file cannot be opened: ") + strerror(o.error_number);
  std::string why = o.reason;
  if (why.compare(0, 3, "it ") == 0) why.erase(0, 3);
  return "the map file " + why + ": it is not read";
}

}  // namespace qrx::launcher
