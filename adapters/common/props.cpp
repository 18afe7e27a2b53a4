// Short forms of platform property reads and the platform adapter object of
// an instance. Only an adapter driven through a platform object uses them.
#include "jobs.h"
#include "vpiobject.h"

namespace {

// Kinds of the adapter object's own properties 1000 to 1007 (1 integer, 2 text).
const int32_t SSADAPTER_PROPS[8] = {1, 2, 1, 1, 2, 1, 1, 1};

}  // namespace

extern "C" {

QRX_EXPORT int doGetPropInt(void* obj, int id) {
  int32_t v = 0;
  return obj != nullptr && VpiPropertyGetInteger(obj, id, &v) == 0 ? v : -1;
}

QRX_EXPORT void* doGetPropObj(void* obj, int id) {
  void* v = nullptr;
  return obj != nullptr && VpiPropertyGetObject(obj, id, &v) == 0 ? v : nullptr;
}

QRX_EXPORT void* doGetPropPtr(void* obj, int id) {
  void* v = nullptr;
  return obj != nullptr && VpiPropertyGetPtr(obj, id, &v) == 0 ? v : nullptr;
}

QRX_EXPORT char* doGetPropText(void* obj, int id) {
  char* v = nullptr;
  int32_t len = 0;
  return obj != nullptr && VpiPropertyGetText(obj, id, &v, &len) == 0 ? v : nullptr;
}

QRX_EXPORT long doStreamGetSize(void* stream) {
  int64_t size = 0;
  return stream != nullptr && VpiStreamGetSize(stream, &size) == 0 ? static_cast<long>(size) : -1;
}

QRX_EXPORT int doinithadapt(void** object, void* card, void* operations,
                            AdapterInstance* instance) {
  if (instance == nullptr || instance->app == nullptr) return -10;
  int rc = VpiAdapterCreate(object, card, operations);
  if (rc < 0) return rc;
  instance->adapterObject = *object;
  VpiPropertySetPtr(*object, PROP_INSTANCE, instance);
  rc = VpiObjectNewPropColl(*object, 1000, 8, SSADAPTER_PROPS);
  if (rc < 0) return rc;
  VpiPropertyAttachExternalText(*object, PROP_ADAPTER_TRACE_FILE, instance->traceFile, 260);
  VpiPropertyAttachExternalText(*object, PROP_ADAPTER_AUDIT_FILE, instance->auditFile, 260);
  VpiPropertyAttachExternalInteger(*object, PROP_ADAPTER_KEEP_LOCAL, &instance->keepLocal);
  return 0;
}

}  // extern "C"
