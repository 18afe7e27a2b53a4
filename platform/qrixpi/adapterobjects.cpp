// Adapter and connection objects over operation tables, and typed property
// sets (see qrixpi_adapter.h).
#include "objects_internal.h"
#include "platform/qrixpi_adapter.h"
#include "platform/vpiprops.h"

using namespace qrx::vpi;

namespace {

// The table lives in VPI_P_OBJECT_TABLE, an id no caller outside the platform uses.
int NewTabled(VPIOBJ* out, int kind, VpiObject* owner, const void* table) {
  // Checked before anything is created, so no object is made that could not be handed back.
  if (out == nullptr) return VPI_E_ARGUMENT;
  VpiObject* o = NewObject(kind, owner);
  if (o == nullptr) return VPI_E_MEMORY;
  Prop p;
  p.kind = Prop::kPtr;
  // Just the pointer is stored, so the table has to outlive the object. The cast is needed because
  // the property holds a plain void pointer.
  p.pointer = const_cast<void*>(table);
  o->props[{VPI_P_OBJECT_TABLE, 0}] = p;
  if (owner != nullptr) {
    // The owner's list is changed under the owner's lock, and the new object already has its table
    // by then.
    std::lock_guard<std::mutex> g(owner->lock);
    owner->owned.push_back(o);
  }
  *out = o;
  return 0;
}

}  // namespace

extern "C" int vpiAdapterCreate(VPIOBJ* out, VPIOBJ card, const void* table) {
  VpiObject* c = Live(card, VPI_OBJ_CARD);
  if (c == nullptr) return VPI_E_ARGUMENT;
  return NewTabled(out, VPI_OBJ_ADAPTER, c, table);
}

extern "C" int vpiConnectionCreate(VPIOBJ* out, const void* table) {
  // A connection has no owner, so it is entered in no list.
  return NewTabled(out, VPI_OBJ_CONNECTION, nullptr, table);
}

extern "C" const void* vpiObjectGetTable(VPIOBJ obj) {
  void* table = nullptr;
  // A null result can mean a failed lookup or a stored null table.
  return vpiPropertyGetPtr(obj, VPI_P_OBJECT_TABLE, 0, &table) == 0 ? table : nullptr;
}

extern "C" int vpiObjectNewPropColl(VPIOBJ obj, int first, int count, const int* types) {
  if (Live(obj, 0) == nullptr || count < 0 || (count > 0 && types == nullptr)) return VPI_E_ARGUMENT;
  for (int i = 0; i < count; ++i) {
    // Ids run upwards from first: with first 10, types[2] sets the property 12.
    int id = first + i, rc;
    switch (types[i]) {
      case VPI_PROP_INT: rc = vpiPropertySetInteger(obj, id, 0, 0); break;
      case VPI_PROP_TEXT: rc = vpiPropertySetText(obj, id, 0, "", 0); break;
      case VPI_PROP_BINARY: rc = vpiPropertySetBinary(obj, id, 0, nullptr, 0); break;
      case VPI_PROP_PTR: rc = vpiPropertySetPtr(obj, id, 0, nullptr); break;
      default: rc = VPI_E_ARGUMENT;
    }
    // Stops at the first failure; properties set in earlier rounds stay.
    if (rc != 0) return rc;
  }
  return 0;
}
