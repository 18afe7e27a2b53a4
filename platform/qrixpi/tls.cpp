// Thread-local slots of the platform interface over pthread keys. The slot
// handle is a small heap record so that a null handle can mean failure.
#include <new>

#include "platform/qrixpi.h"

struct VpiTlsSlot {
  pthread_key_t key;
};

extern "C" {

QRX_EXPORT VPITLS vpiTlsCreate(int /*flags*/) {
  auto* slot = new (std::nothrow) VpiTlsSlot;
  if (slot == nullptr) return nullptr;
  if (pthread_key_create(&slot->key, nullptr) != 0) {
    delete slot;
    return nullptr;
  }
  return slot;
}

QRX_EXPORT void* vpiTlsGetValue(VPITLS slot) {
  return slot == nullptr ? nullptr : pthread_getspecific(slot->key);
}

QRX_EXPORT int vpiTlsSetValue(VPITLS slot, void* value) {
  if (slot == nullptr) return -1;
  return pthread_setspecific(slot->key, value) == 0 ? 0 : -1;
}

QRX_EXPORT int vpiTlsDestroy(VPITLS slot) {
  if (slot == nullptr) return -1;
  pthread_key_delete(slot->key);
  delete slot;
  return 0;
}

}  // extern "C"
