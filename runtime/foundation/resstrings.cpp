// The runtime's handle on the resource-string bundle "qrixres".
#include "runtime/foundation/resstrings.h"

#include "platform/qrixicu.h"

extern "C" {
void* dih = nullptr;
char szicuBuf[2000] = "";

int init_qrixICU(void) {
  int status = 0;
  dih = qrixICU_openResource("qrixres", "qrixres_dat", "", &status);
  return (dih != nullptr && status <= 0) ? 1 : 0;
}

void close_qrixICU(void) {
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
