// The calling thread's internal option text: the first option source, set by
// entries that fix the protocol ("-proto INET") around their work.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "flags.h"
#include "platform/qrixpi.h"

namespace {

VPITLS gInternalSlot = nullptr;
std::atomic<bool> gInUse{false};

// A host may unload the library: the slot's record goes with it.
__attribute__((destructor)) void ReleaseInternalSlot() {
  gInUse.store(false);
  if (gInternalSlot != nullptr) vpiTlsDestroy(gInternalSlot);
  gInternalSlot = nullptr;
}

}  // namespace

char* CopyInternalFlags() {
  if (!gInUse.load() || gInternalSlot == nullptr) return nullptr;
  const char* text = static_cast<const char*>(vpiTlsGetValue(gInternalSlot));
  return text ? strdup(text) : nullptr;
}

extern "C" {

QRX_EXPORT int InitInternalFlagMgr(void) {
  if (gInternalSlot == nullptr) gInternalSlot = vpiTlsCreate(0);
  if (gInternalSlot == nullptr) return 0;
  if (vpiTlsGetValue(gInternalSlot) != nullptr) return 0;
  gInUse.store(true);
  return 1;
}

QRX_EXPORT int TermInternalFlagMgr(void) {
  gInUse.store(false);
  return 1;
}

QRX_EXPORT int SetInternalFlags(const char* text) {
  if (gInternalSlot == nullptr) return 0;
  char* held = static_cast<char*>(vpiTlsGetValue(gInternalSlot));
  if (text == nullptr) {
    free(held);
    vpiTlsSetValue(gInternalSlot, nullptr);
    return 1;
  }
  std::string next = held ? std::string(held) + text : std::string(text);
  char* copy = strdup(next.c_str());
  if (copy == nullptr) return 0;
  free(held);
  vpiTlsSetValue(gInternalSlot, copy);
  return 1;
}

QRX_EXPORT const char* GetInternalFlags(void) {
  return gInternalSlot ? static_cast<const char*>(vpiTlsGetValue(gInternalSlot)) : nullptr;
}

}  // extern "C"
