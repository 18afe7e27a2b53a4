// Platform objects, their properties, and maps with their cards and
// adapters (see qrixpi.h). Every live object is in one registry, so that a
// stale or foreign handle is refused instead of being followed.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "objects_internal.h"
#include "platform/qrixpi.h"

namespace qrx::vpi {

namespace {

// Every property call checks its handle here, from all running maps at
// once: the registry is split by handle so that those checks seldom wait on
// each other. A handle always maps to the same part.
struct alignas(64) RegistryPart {
  // Guards membership in this part only; an object's own contents are under its own lock.
  std::mutex lock;
  std::unordered_set<VpiObject*> live;
};
constexpr size_t kRegistryParts = 64;

// Handle 0x1230 shifted right by 4 is 291, and 291 % 64 picks part 35. Without the shift, aligned
// handles could reach only 4 of the 64 parts.
RegistryPart& Registry(const VpiObject* o) {
  static auto* parts = new RegistryPart[kRegistryParts];
  // Heap blocks are 16-byte aligned: the lowest four bits are always zero.
  return parts[(reinterpret_cast<uintptr_t>(o) >> 4) % kRegistryParts];
}

constexpr size_t kCardRecord = 8072;

}  // namespace

// The set is searched by pointer value before obj is followed, so the kind is read only from a
// registered object. Kind 0 accepts any object.
VpiObject* Live(VPIOBJ obj, int kind) {
  if (obj == nullptr) return nullptr;
  RegistryPart& r = Registry(obj);
  std::lock_guard<std::mutex> g(r.lock);
  if (r.live.count(obj) == 0) return nullptr;
  if (kind != 0 && obj->kind != kind) return nullptr;
  return obj;
}

VpiObject* NewObject(int kind, VpiObject* owner) {
  auto* o = new (std::nothrow) VpiObject;
  if (o == nullptr) return nullptr;
  o->kind = kind;
  // Only the child's side of the link is set. The caller must also add the object to the owner's
  // owned list, or it will not be destroyed with the owner.
  o->owner = owner;
  RegistryPart& r = Registry(o);
  std::lock_guard<std::mutex> g(r.lock);
  r.live.insert(o);
  return o;
}

namespace {

void Unregister(VpiObject* o) {
  RegistryPart& r = Registry(o);
  std::lock_guard<std::mutex> g(r.lock);
  r.live.erase(o);
}

// Frees an object and all it owns, children first. It does not touch the owner's list, so an
// object already listed there must be taken out first, or the owner would later destroy it again.
void DestroyTree(VpiObject* o) {
  std::vector<VpiObject*> owned;
  {
    std::lock_guard<std::mutex> g(o->lock);
    // The list is moved out so that the lock is released before the children go and before the
    // mutex is deleted along with its object.
    owned.swap(o->owned);
  }
  for (VpiObject* child : owned) DestroyTree(child);
  // Leaving the registry comes before the delete, so that Live cannot find a pointer to freed
  // memory.
  Unregister(o);
  delete o;
}

// A card object with its adapter object, owned by the map.
VpiObject* NewCard(VpiObject* map, const void* record) {
  VpiObject* card = NewObject(VPI_OBJ_CARD, map);
  if (card == nullptr) return nullptr;
  VpiObject* adapter = NewObject(VPI_OBJ_ADAPTER, card);
  if (adapter == nullptr) {
    // The adapter is not in the card's list yet, so this frees the card alone. The map is
    // unaffected, because adding the card to its list is left to the caller.
    DestroyTree(card);
    return nullptr;
  }
  card->owned.push_back(adapter);
  card->record.assign(static_cast<const char*>(record), kCardRecord);
  uint16_t number = 0, type = 0;
  // Bytes 0-1 and 2-3 of the record are read as 16-bit values in the machine's byte order; memcpy
  // is used because the caller's record need not be aligned. On a little-endian machine, bytes 07
  // 00 02 00 give 7 for property 201 of the card and 2 for property 300 of its adapter.
  std::memcpy(&number, record, sizeof number);
  std::memcpy(&type, static_cast<const char*>(record) + 2, sizeof type);
  card->props[{201, 0}] = Prop::Int(number);
  adapter->props[{300, 0}] = Prop::Int(type);
  return card;
}

// Walks the card's owned list, so the caller holds the card's lock. The result is null once the
// adapter has been destroyed on its own.
VpiObject* AdapterOf(VpiObject* card) {
  for (VpiObject* o : card->owned)
    if (o->kind == VPI_OBJ_ADAPTER) return o;
  return nullptr;
}

}  // namespace

}  // namespace qrx::vpi

using namespace qrx::vpi;

extern "C" int vpiObjectCreate(VPIOBJ* out, int kind) {
  if (out == nullptr) return VPI_E_ARGUMENT;
  *out = NewObject(kind, nullptr);
  return *out ? 0 : VPI_E_MEMORY;
}

extern "C" int vpiObjectDestroy(VPIOBJ obj) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr) return VPI_E_ARGUMENT;
  // The object is unlinked from its owner first, and the owner's lock ends with this block, before
  // the tree is torn down. Objects made by vpiObjectCreate have no owner and skip this.
  if (VpiObject* owner = o->owner; owner != nullptr && Live(owner, 0)) {
    std::lock_guard<std::mutex> g(owner->lock);
    auto& v = owner->owned;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (*it == o) {
        // Later entries move down by one, so after removing card 0 the former card 1 answers to
        // index 0.
        v.erase(it);
        break;
      }
  }
  DestroyTree(o);
  return 0;
}

extern "C" int VpiCheckObjectValid(VPIOBJ obj, int kind) { return Live(obj, kind) ? 0 : -1; }

extern "C" int vpiMapCreateAllObjects(VPIOBJ* map, const char* path, const void*, const void* cards,
                                      int count, VPIMAPSTATUSFN status, void* arg) {
  if (map == nullptr || count < 0 || (count > 0 && cards == nullptr)) return VPI_E_ARGUMENT;
  VpiObject* m = NewObject(VPI_OBJ_MAP, nullptr);
  if (m == nullptr) return VPI_E_MEMORY;
  // A null path is stored as an empty text, so property 100 exists on every map made here.
  m->props[{100, 0}] = Prop::Text(path ? path : "", path ? std::strlen(path) : 0);
  m->status = status;
  m->statusArg = arg;
  for (int i = 0; i < count; ++i) {
    VpiObject* card = NewCard(m, static_cast<const char*>(cards) + size_t(i) * kCardRecord);
    if (card == nullptr) {
      // Cards made so far are already in the map's list and go with it. The caller's handle is
      // written only on success.
      DestroyTree(m);
      return VPI_E_MEMORY;
    }
    m->owned.push_back(card);
  }
  *map = m;
  return 0;
}

extern "C" int vpiMapUpdateCardInfos(VPIOBJ map, const void* cards) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr || cards == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(m->lock);
  // Counts only the cards made with the map, so the buffer needs one record for each of those
  // still owned. With two such cards and one attached, the records at offsets 0 and 8072 are read.
  size_t i = 0;
  for (VpiObject* card : m->owned) {
    if (card->attached) continue;  // attached cards keep their own records
    card->record.assign(static_cast<const char*>(cards) + i++ * kCardRecord, kCardRecord);
  }
  return 0;
}

extern "C" int vpiMapAttachCard(VPIOBJ map, VPIOBJ* card, const void* cardRecord) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr || card == nullptr || cardRecord == nullptr) return VPI_E_ARGUMENT;
  VpiObject* c = NewCard(m, cardRecord);
  if (c == nullptr) return VPI_E_MEMORY;
  // Set before the card joins the map's list, since an update running at the same time would
  // otherwise overwrite its record.
  c->attached = true;
  std::lock_guard<std::mutex> g(m->lock);
  m->owned.push_back(c);
  *card = c;
  return 0;
}

extern "C" int vpiMapDetachCard(VPIOBJ map, VPIOBJ card) {
  VpiObject* c = Live(card, VPI_OBJ_CARD);
  // The owner check refuses a card of another map. Detaching destroys the card and its adapter, so
  // neither handle may be used afterwards.
  if (Live(map, VPI_OBJ_MAP) == nullptr || c == nullptr || c->owner != map) return VPI_E_ARGUMENT;
  return vpiObjectDestroy(card);
}

extern "C" int vpiMapGetCardObject(VPIOBJ map, int index, VPIOBJ* card) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr || card == nullptr || index < 0) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(m->lock);
  // Cards made with the map come first in the order of their records, then attached ones in the
  // order they were added.
  if (size_t(index) >= m->owned.size()) return VPI_E_ARGUMENT;
  *card = m->owned[size_t(index)];
  return 0;
}

extern "C" int vpiCardGetAdapterObject(VPIOBJ card, VPIOBJ* adapter) {
  VpiObject* c = Live(card, VPI_OBJ_CARD);
  if (c == nullptr || adapter == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(c->lock);
  VpiObject* a = AdapterOf(c);
  if (a == nullptr) return VPI_E_NOT_SET;
  *adapter = a;
  return 0;
}

extern "C" int vpiAdaptGetCardObject(VPIOBJ adapter, VPIOBJ* card) {
  VpiObject* a = Live(adapter, VPI_OBJ_ADAPTER);
  // An adapter made directly with vpiObjectCreate has no owner and so no card to return.
  if (a == nullptr || card == nullptr || a->owner == nullptr) return VPI_E_ARGUMENT;
  *card = a->owner;
  return 0;
}

extern "C" int vpiCardGetMapObject(VPIOBJ card, VPIOBJ* map) {
  VpiObject* c = Live(card, VPI_OBJ_CARD);
  if (c == nullptr || map == nullptr || c->owner == nullptr) return VPI_E_ARGUMENT;
  *map = c->owner;
  return 0;
}

extern "C" int vpiMapReportEvent(VPIOBJ map, int event, int, int) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(m->lock);
  // One slot is reused for each report, so only the latest event can be read back.
  m->props[{150, 0}] = Prop::Int(event);
  return 0;
}

extern "C" int vpiMapStatusProcedure(VPIOBJ map) {
  VpiObject* m = Live(map, VPI_OBJ_MAP);
  if (m == nullptr) return 1;
  VPIMAPSTATUSFN status;
  void* arg;
  {
    // The procedure and its argument are copied as a pair and called after the lock is released.
    // The mutex is not recursive, so a procedure that calls back into this map, say to report an
    // event, would otherwise deadlock.
    std::lock_guard<std::mutex> g(m->lock);
    status = m->status;
    arg = m->statusArg;
  }
  return status == nullptr ? 1 : status(arg, nullptr, nullptr);
}
extern "C" int vpiMapThreadDone(void) { return 0; }
