// Platform-object calls: property and stream calls go straight to libqrixpi;
// the calls its stand-in does not offer (errors and status on objects, adapter
// objects and external properties) are bound by name at first use, so the
// adapter still loads without them and each such call then answers -1.
#include "vpiobject.h"

#include <mutex>

#include "platform/qrixpi.h"

namespace {

void* Lookup(const char* name) {
  static VPILIB lib = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { lib = vpiLoadLibrary("qrixpi", 2, 0, nullptr, nullptr); });
  return lib ? vpiGetProcAddress(lib, name) : nullptr;
}

template <typename Fn>
Fn Bind(const char* name) {
  return reinterpret_cast<Fn>(Lookup(name));
}

}  // namespace

#define VPI_CALL(name, type, ...)                     \
  static const auto fn = Bind<type>(name);            \
  return fn ? fn(__VA_ARGS__) : -1

int VpiPropertyGetInteger(void* obj, int id, int32_t* out) {
  return vpiPropertyGetInteger(static_cast<VPIOBJ>(obj), id, 0, out);
}
int VpiPropertyGetObject(void* obj, int id, void** out) {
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
  const int rc = vpiPropertyGetText(static_cast<VPIOBJ>(obj), id, 0, &text, length);
  *out = const_cast<char*>(text);
  return rc;
}
int VpiPropertySetPtr(void* obj, int id, void* value) {
  return vpiPropertySetPtr(static_cast<VPIOBJ>(obj), id, 0, value);
}
int VpiAdapterCreate(void** obj, void* card, void* operations) {
  VPI_CALL("vpiAdapterCreate", int (*)(void**, void*, void*), obj, card, operations);
}
int VpiObjectNewPropColl(void* obj, int first, int count, const int32_t* kinds) {
  VPI_CALL("vpiObjectNewPropColl", int (*)(void*, int, int, const int32_t*), obj, first, count,
           kinds);
}
int VpiPropertyAttachExternalText(void* obj, int id, char* buffer, int size) {
  VPI_CALL("vpiPropertyAttachExternalText", int (*)(void*, int, char*, int), obj, id, buffer,
           size);
}
int VpiPropertyAttachExternalInteger(void* obj, int id, int32_t* value) {
  VPI_CALL("vpiPropertyAttachExternalInteger", int (*)(void*, int, int32_t*), obj, id, value);
}
int VpiObjectSetError(void* obj, int code, const char* text) {
  VPI_CALL("vpiObjectSetError", int (*)(void*, int, const char*), obj, code, text);
}
int VpiMapReportStatus(void* map, const char* text, int32_t* out) {
  VPI_CALL("vpiMapReportStatus", int (*)(void*, const char*, int32_t*), map, text, out);
}
int VpiStreamGetSize(void* stream, int64_t* size) {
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
  const int rc = vpiStreamRead(static_cast<VPIOBJ>(stream), buffer, static_cast<uint32_t>(size), &n);
  *count = n;
  return rc;
}
int VpiStreamWrite(void* stream, const void* data, int64_t length) {
  return vpiStreamWrite(static_cast<VPIOBJ>(stream), data, static_cast<uint32_t>(length));
}
int VpiStreamFlush(void* stream) { return vpiStreamFlush(static_cast<VPIOBJ>(stream)); }
