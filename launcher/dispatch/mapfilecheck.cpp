// Refusal of map files the opener for outside-named files would not take
// (see mapfilecheck.h).
#include "launcher/dispatch/mapfilecheck.h"

#include <errno.h>
#include <unistd.h>

#include "sysio/opener.h"

namespace qrx::launcher {

std::string MapFileProblem(const char* path) {
  if (path == nullptr || *path == '\0') return "";
  const sysio::Opened o = sysio::OpenFile(path, sysio::ForReading());
  if (o.ok()) {
    close(o.fd);
    return "";
  }
  // A file that is missing or may not be read is the engine's to report.
  if (o.error_number != 0 && o.error_number != ELOOP && o.error_number != ENXIO) return "";
  std::string why = o.reason;
  if (why.compare(0, 3, "it ") == 0) why.erase(0, 3);
  return "the map file " + why + ": it is not read";
}

}  // namespace qrx::launcher
