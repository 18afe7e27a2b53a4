// The look of a map log's first bytes (see include/runtime/cardio/map_log_lines.h).
#include "runtime/cardio/map_log_lines.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "sysio/logopen.h"

namespace qrx::cardio {

// The opener of logs knows a map trace too: queue adapters' traces may
// be appended to the map's own.
bool LooksLikeMapTrace(int fd) { return sysio::LooksLikeMapTrace(fd); }

bool LooksLikeAuditLog(int fd) {
  static constexpr char kStart[] = "<MapAudit";
  char head[sizeof kStart - 1] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kStart, sizeof head) == 0;
}

}  // namespace qrx::cardio
