// What an adapter driven through a platform object hands back to its host:
// its result code and text on the object, status texts for its map, and
// properties kept in the adapter's own storage (see qrixpi_adapter.h).
#include <cstring>
#include <string>

#include "objects_internal.h"
#include "platform/qrixpi_adapter.h"

using namespace qrx::vpi;

namespace {

int Attach(VPIOBJ obj, int id, Prop::Kind kind, void* storage, size_t size) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || storage == nullptr || size == 0) return VPI_E_ARGUMENT;
  Prop p;
  p.kind = kind;
  p.ext = storage;
  p.extSize = size;
  std::lock_guard<std::mutex> g(o->lock);
  o->props[{id, 0}] = p;
  return 0;
}

}  // namespace

extern "C" int vpiPropertyAttachExternalText(VPIOBJ obj, int id, char* buffer, int size) {
  if (size <= 0) return VPI_E_ARGUMENT;
  return Attach(obj, id, Prop::kText, buffer, size_t(size));
}

extern "C" int vpiPropertyAttachExternalInteger(VPIOBJ obj, int id, int32_t* value) {
  return Attach(obj, id, Prop::kInt, value, sizeof *value);
}

extern "C" int vpiObjectSetError(VPIOBJ obj, int code, const char* text) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr) return VPI_E_ARGUMENT;
  const char* t = text != nullptr ? text : "";
  // Both under one hold, so a reader never pairs one call's code with
  // another call's text.
  std::lock_guard<std::mutex> g(o->lock);
  o->props[{VPI_P_RC, 0}] = Prop::Int(code);
  o->props[{VPI_P_ERRTEXT, 0}] = Prop::Text(t, std::strlen(t));
  return 0;
}

extern "C" int vpiMapReportStatus(VPIOBJ map, const char* text, int32_t* out) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr || text == nullptr) return VPI_E_ARGUMENT;
  VPIMAPSTATUSFN status;
  void* arg;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->props[{VPI_P_STATUS_TEXT, 0}] = Prop::Text(text, std::strlen(text));
    status = m->status;
    arg = m->statusArg;
  }
  // The procedure runs outside the map's lock (it may read the map), on a
  // copy, since it takes a writable text.
  std::string copy(text);
  const int answer = status != nullptr ? status(arg, copy.data(), nullptr) : 0;
  if (out != nullptr) *out = answer;
  return 0;
}
