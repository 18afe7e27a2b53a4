// Handing the messages of an event that no run took back to the listeners
// that raised them (see vpiMsgCollGiveBack in qrixpi_adapter.h).
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/qrixpi_adapter.h"

namespace {

struct Handlers {
  std::mutex lock;
  std::vector<VPIMSGGIVEBACK> fns;
};

Handlers& Registry() {
  static Handlers* h = new Handlers;  // runs may end while the process exits
  return *h;
}

}  // namespace

extern "C" int vpiMsgCollAddGiveBack(VPIMSGGIVEBACK handler) {
  if (handler == nullptr) return VPI_E_ARGUMENT;
  Handlers& h = Registry();
  std::lock_guard<std::mutex> g(h.lock);
  if (std::find(h.fns.begin(), h.fns.end(), handler) != h.fns.end()) return 0;
  try {
    h.fns.push_back(handler);
  } catch (const std::bad_alloc&) {
    return VPI_E_MEMORY;
  }
  return 0;
}

extern "C" void vpiMsgCollRemoveGiveBack(VPIMSGGIVEBACK handler) {
  Handlers& h = Registry();
  std::lock_guard<std::mutex> g(h.lock);
  h.fns.erase(std::remove(h.fns.begin(), h.fns.end(), handler), h.fns.end());
}

extern "C" void vpiMsgCollGiveBack(VPIMSGCOLL coll) {
  if (coll == nullptr) return;
  {
    Handlers& h = Registry();
    std::lock_guard<std::mutex> g(h.lock);
    vpiMsgCollGotoFirst(coll);
    const void* id = nullptr;
    int n = 0;
    while (vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr) == 0)
      for (VPIMSGGIVEBACK fn : h.fns) fn(id, n);
  }
  vpiMsgCollDestroy(coll);
}
