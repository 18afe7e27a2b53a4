// Bounded copies and the launcher's wrappers over the debug and message logs.
#include "launcher/lsupport.h"

#include <cstring>

#include "launcher/monitoring.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/resstrings.h"

bool CopyBounded(char* dest, size_t size, const std::string& text) {
  // Size 0 leaves no room for the terminator, so dest stays untouched.
  if (size == 0) return text.empty();
  // One byte is kept for the terminator: size 4 cuts "abcd" to "abc" and returns false.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(dest, text.data(), n);
  dest[n] = '\0';
  return n == text.size();
}

void LauncherDebug(const char* message, const char* extra, long error) {
  // __LINE__ expands here, so records carry this line, not the caller's.
  fnDoDebug("launcher", __LINE__, error, message, extra, 1);
}

void LauncherLogMsg(int id, const char* detail) {
  ZNLogMsg(id, detail ? detail : "", -1, "launcher", __LINE__);
}

void ReportKeyError(const char* key) {
  char text[2000] = "";
  GetStringFromResource(nullptr, key, text, sizeof text);
  // If the lookup leaves text empty, the key itself is reported.
  ReportError(text[0] ? text : key);
}
