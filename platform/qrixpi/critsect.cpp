// Critical sections of the platform interface: thin wrappers over a
// default-attribute pthread mutex, so they are process-private and not
// recursive.
#include "platform/qrixpi.h"

extern "C" {

QRX_EXPORT int vpiCriticalSectionInitialize(VPICRITSECT* cs) {
  if (cs == nullptr) return -1;
  return pthread_mutex_init(&cs->mutex, nullptr) == 0 ? 0 : -1;
}

QRX_EXPORT int vpiCriticalSectionEnter(VPICRITSECT* cs) {
  if (cs == nullptr) return -1;
  return pthread_mutex_lock(&cs->mutex) == 0 ? 0 : -1;
}

QRX_EXPORT int vpiCriticalSectionLeave(VPICRITSECT* cs) {
  if (cs == nullptr) return -1;
  return pthread_mutex_unlock(&cs->mutex) == 0 ? 0 : -1;
}

QRX_EXPORT int vpiCriticalSectionDestroy(VPICRITSECT* cs) {
  if (cs == nullptr) return -1;
  return pthread_mutex_destroy(&cs->mutex) == 0 ? 0 : -1;
}

}  // extern "C"
