// The launcher's wrappers over the debug and message logs.
#include "launcher/core/support.h"

#include <cstring>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/resstrings.h"

namespace {

// The source tag the debug log shows: the message log's own rule.
std::string SourceTag(const char* file) {
  int length = 0;
  const char* name = ShortSourceName(file, &length);
  return std::string(name, static_cast<size_t>(length));
}

}  // namespace

void LauncherDebugAt(const char* file, int line, const char* message, const char* extra, long error) {
  fnDoDebug(SourceTag(file).c_str(), line, error, message, extra, 1);
}

void LauncherLogMsgAt(const char* file, int line, int id, const char* detail) {
  ZNLogMsg(id, detail ? detail : "", -1, file, line);
}
