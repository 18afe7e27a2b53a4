// Platform-object calls: thin forms of the libqrixpi property, adapter-object,
// error, status and stream calls, in the shapes the adapter runtime uses.
#include "vpiobject.h"

#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"

// Passes each call on to the platform library, casting untyped handles to VPIOBJ and returning the
// platform's result code unchanged. Property get and set calls give 0 as the third argument. Where
// the platform's output type differs from the caller's, the value goes through a local variable
// first. Handles and output pointers are not checked here, so callers must pass valid ones.
int VpiPropertyGetInteger(void* obj, int id, int32_t* out) {
  return vpiPropertyGetInteger(static_cast<VPIOBJ>(obj), id, 0, out);
}
int VpiPropertyGetObject(void* obj, int id, void** out) {
  // Starts as null so that the caller's pointer gets a defined value even when the platform call
  // writes nothing; it is stored whatever the result.
  VPIOBJ value = nullptr;
  const int rc = vpiPropertyGetObject(static_cast<VPIOBJ>(obj), id, 0, &value);
  *out = value;
  return rc;
}
int VpiPropertyGetPtr(void* obj, int id, void** out) {
  return vpiPropertyGetPtr(static_cast<VPIOBJ>(obj), id, 0, out);
}
int VpiPropertyGetText(void* obj, int id, char** out, int32_t* length) {
  const char* text = nullptr;
  // The platform hands the text out as const. The cast below only fits the caller's parameter type
  // and gives no right to modify the text.
  const int rc = vpiPropertyGetText(static_cast<VPIOBJ>(obj), id, 0, &text, length);
  *out = const_cast<char*>(text);
  return rc;
}
int VpiPropertySetPtr(void* obj, int id, void* value) {
  return vpiPropertySetPtr(static_cast<VPIOBJ>(obj), id, 0, value);
}
int VpiAdapterCreate(void** obj, void* card, void* operations) {
  VPIOBJ made = nullptr;
  const int rc = vpiAdapterCreate(&made, static_cast<VPIOBJ>(card), operations);
  // Unlike the getters, this stores only on success, so after a negative result the caller's
  // pointer keeps its earlier value.
  if (rc >= 0) *obj = made;
  return rc;
}
int VpiObjectNewPropColl(void* obj, int first, int count, const int32_t* kinds) {
  return vpiObjectNewPropColl(static_cast<VPIOBJ>(obj), first, count, kinds);
}
int VpiPropertyAttachExternalText(void* obj, int id, char* buffer, int size) {
  return vpiPropertyAttachExternalText(static_cast<VPIOBJ>(obj), id, buffer, size);
}
int VpiPropertyAttachExternalInteger(void* obj, int id, int32_t* value) {
  return vpiPropertyAttachExternalInteger(static_cast<VPIOBJ>(obj), id, value);
}
int VpiObjectSetError(void* obj, int code, const char* text) {
  return vpiObjectSetError(static_cast<VPIOBJ>(obj), code, text);
}
int VpiMapReportStatus(void* map, const char* text, int32_t* out) {
  return vpiMapReportStatus(static_cast<VPIOBJ>(map), text, out);
}
int VpiStreamGetSize(void* stream, int64_t* size) {
  // The platform reports a 32-bit size, so it is received here and widened; passing the caller's
  // 64-bit variable directly would not match the type.
  uint32_t n = 0;
  const int rc = vpiStreamGetSize(static_cast<VPIOBJ>(stream), &n);
  *size = n;
  return rc;
}
int VpiStreamSeek(void* stream, int64_t offset, int whence) {
  return vpiStreamSeek(static_cast<VPIOBJ>(stream), offset, whence);
}
int VpiStreamRead(void* stream, void* buffer, int64_t size, int64_t* count) {
  uint32_t n = 0;
  // The size is narrowed to 32 bits, so callers must keep it between 0 and 4294967295. The count
  // is stored even on failure, as 0 if the platform set nothing.
  const int rc = vpiStreamRead(static_cast<VPIOBJ>(stream), buffer, static_cast<uint32_t>(size), &n);
  *count = n;
  return rc;
}
int VpiStreamWrite(void* stream, const void* data, int64_t length) {
  // The length has the same 32-bit limit as in a read. No written count comes back, so the result
  // code is all the caller learns.
  return vpiStreamWrite(static_cast<VPIOBJ>(stream), data, static_cast<uint32_t>(length));
}
int VpiStreamFlush(void* stream) { return vpiStreamFlush(static_cast<VPIOBJ>(stream)); }
