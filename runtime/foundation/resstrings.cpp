// The runtime's handle on the resource-string bundle "qrixres". A host may
// open the bundle before the runtime's own start opens it again: the open
// bundle is kept and shared, never replaced (a replaced handle would leak).
#include "runtime/foundation/resstrings.h"

#include <mutex>

#include "platform/qrixicu.h"

namespace {
// Opening and closing are rare (start and end of a process) but may come
// from a host thread and the runtime's start at once.
std::mutex gBundleLock;
}  // namespace

extern "C" {
void* dih = nullptr;
char szicuBuf[2000] = "";

int init_qrixICU(void) {
  std::lock_guard<std::mutex> lock(gBundleLock);
  if (dih != nullptr) return 1;
  int status = 0;
  dih = qrixICU_openResource("qrixres", "qrixres_dat", "", &status);
  return (dih != nullptr && status <= 0) ? 1 : 0;
}

void close_qrixICU(void) {
  std::lock_guard<std::mutex> lock(gBundleLock);
  int status = 0;
  if (dih != nullptr) qrixICU_closeResource(dih, &status);
  dih = nullptr;
}

char* GetStringFromResource(void* /*ignored*/, const char* key, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return buffer;
  buffer[0] = '\0';
  if (dih == nullptr || key == nullptr) return buffer;
  int status = 0;
  qrixICU_getCharString(dih, key, buffer, &size, &status);
  return buffer;
}

}  // extern "C"
