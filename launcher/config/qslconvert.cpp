// Converters of older launcher-system-file records (versions 22 to 24) to the
// current layout. Old records arrive in a zero-filled buffer larger than any
// old record, so fields a version lacks read as zero.
#include <cstring>

#include "launcher/config/qslfile.h"

namespace {

template <typename T>
T At(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

void CopyText(char* dest, size_t destSize, const void* base, size_t offset, size_t width) {
  size_t n = strnlen(static_cast<const char*>(base) + offset, width);
  if (n >= destSize) n = destSize - 1;
  memcpy(dest, static_cast<const char*>(base) + offset, n);
  dest[n] = '\0';
}

// Engine-owned execution settings that older tools wrote differently.
void ResetEngineFields(EVENT_TRIGGER* out) {
  out->eo.szEngineText[0] = '\0';
  out->eo.wMapAdapterTraceMode = 0;
  out->eo.wEngine1218 = 0;
  out->eo.byEngine1220 = 0;
}

}  // namespace

extern "C" void ConvertET81toET(const void* oldRecord, EVENT_TRIGGER* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, oldRecord, 1624);
  ResetEngineFields(out);
  out->nPendingHigh = At<int32_t>(oldRecord, 1616);
  out->nPendingLow = At<int32_t>(oldRecord, 1620);
}

extern "C" void ConvertET75toET(const void* oldRecord, EVENT_TRIGGER* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, oldRecord, 1348);
  ResetEngineFields(out);
  out->nPendingHigh = At<int32_t>(oldRecord, 1348);  // zero for version 22
  out->nPendingLow = At<int32_t>(oldRecord, 1352);
}

extern "C" void ConvertMIC81toMIC(const void* oldRecord, MAPINPUTCARDS* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, oldRecord, 2356);
}

extern "C" void ConvertMOC81toMOC(const void* oldRecord, MAPOUTPUTCARDS* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, oldRecord, 2352);
}

extern "C" void ConvertMIC75toMIC(const void* o, MAPINPUTCARDS* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, o, 24);  // five u32 and the two u16 at 20 and 22
  CopyText(out->szSource, sizeof out->szSource, o, 24, 262);
  CopyText(out->szBackup, sizeof out->szBackup, o, 286, 262);
  out->dwCardFetchUnit = At<int32_t>(o, 548);
  out->dwCardMode = At<int32_t>(o, 552);
  out->bWarningsFail = At<int32_t>(o, 556);
  out->wScope = At<uint16_t>(o, 560);
  out->wOverrideFlags = At<uint16_t>(o, 562);
  out->wReserved2352 = At<uint16_t>(o, 564);  // version 23 only
  out->wEValue = At<uint16_t>(o, 566);
}

extern "C" void ConvertMOC75toMOC(const void* o, MAPOUTPUTCARDS* out) {
  memset(out, 0, sizeof *out);
  memcpy(out, o, 20);  // four u32 and the two u16 at 16 and 18
  CopyText(out->szTarget, sizeof out->szTarget, o, 20, 262);
  CopyText(out->szBackup, sizeof out->szBackup, o, 282, 262);
  out->dwCardFetchUnit = At<int32_t>(o, 544);
  out->dwCardMode = At<int32_t>(o, 548);
  out->bWarningsFail = At<int32_t>(o, 552);
  out->wScope = At<uint16_t>(o, 556);
  out->wOverrideFlags = At<uint16_t>(o, 558);
  out->wReserved2348 = At<uint16_t>(o, 560);
  out->wEValue = At<uint16_t>(o, 562);
}
