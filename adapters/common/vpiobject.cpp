// Binds the platform-object calls by name from libqrixpi at first use.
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
  VPI_CALL("vpiPropertyGetInteger", int (*)(void*, int, int, int32_t*), obj, id, 0, out);
}
int VpiPropertyGetObject(void* obj, int id, void** out) {
  VPI_CALL("vpiPropertyGetObject", int (*)(void*, int, int, void**), obj, id, 0, out);
}
int VpiPropertyGetPtr(void* obj, int id, void** out) {
  VPI_CALL("vpiPropertyGetPtr", int (*)(void*, int, int, void**), obj, id, 0, out);
}
int VpiPropertyGetText(void* obj, int id, char** out, int32_t* length) {
  VPI_CALL("vpiPropertyGetText", int (*)(void*, int, int, char**, int32_t*), obj, id, 0, out,
           length);
}
int VpiPropertySetPtr(void* obj, int id, void* value) {
  VPI_CALL("vpiPropertySetPtr", int (*)(void*, int, int, void*), obj, id, 0, value);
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
  VPI_CALL("vpiStreamGetSize", int (*)(void*, int64_t*), stream, size);
}
int VpiStreamSeek(void* stream, int64_t offset, int whence) {
  VPI_CALL("vpiStreamSeek", int (*)(void*, int64_t, int), stream, offset, whence);
}
int VpiStreamRead(void* stream, void* buffer, int64_t size, int64_t* count) {
  VPI_CALL("vpiStreamRead", int (*)(void*, void*, int64_t, int64_t*), stream, buffer, size,
           count);
}
int VpiStreamWrite(void* stream, const void* data, int64_t length) {
  VPI_CALL("vpiStreamWrite", int (*)(void*, const void*, int64_t), stream, data, length);
}
int VpiStreamFlush(void* stream) { VPI_CALL("vpiStreamFlush", int (*)(void*), stream); }
