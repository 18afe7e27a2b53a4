// The launcher's wrappers over the debug and message logs.
#include "launcher/core/support.h"

#include <cstring>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/resstrings.h"

namespace {

// "launcher/lifecycle/startup.cpp" -> "startup": the source tag the logs show.
std::string SourceTag(const char* file) {
  std::string tag = file;
  auto slash = tag.rfind('/');
  if (slash != std::string::npos) tag.erase(0, slash + 1);
  auto dot = tag.rfind('.');
  if (dot != std::string::npos) tag.resize(dot);
  return tag;
}

}  // namespace

void LauncherDebugAt(const char* file, int line, const char* message, const char* extra, long error) {
  fnDoDebug(SourceTag(file).c_str(), line, error, message, extra, 1);
}

void LauncherLogMsgAt(const char* file, int line, int id, const char* detail) {
  ZNLogMsg(id, detail ? detail : "", -1, SourceTag(file).c_str(), line);
}
