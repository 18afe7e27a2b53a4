// The look of a map log's first bytes (see include/runtime/cardio/map_log_lines.h).
#include "runtime/cardio/map_log_lines.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace qrx::cardio {

bool LooksLikeMapTrace(int fd) {
  char head[240] = {};
  const ssize_t n = pread(fd, head, sizeof head - 1, 0);
  if (n <= 0) return n == 0;
  std::string text(head, static_cast<size_t>(n));
  // A trace that began with a run's closing banner starts with its blank line.
  if (text[0] == '\n') text.erase(0, 1);
  const std::string line = text.substr(0, text.find('\n'));
  if (line.rfind("Map ", 0) == 0 && line.find(" started with ") != std::string::npos) return true;
  for (const char* banner : {"-------- ", "******** "})
    if (line.rfind(banner, 0) == 0 && line.find(" Map Adapter Trace File (") != std::string::npos) return true;
  return false;
}

bool LooksLikeAuditLog(int fd) {
  static constexpr char kStart[] = "<MapAudit";
  char head[sizeof kStart - 1] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kStart, sizeof head) == 0;
}

}  // namespace qrx::cardio
