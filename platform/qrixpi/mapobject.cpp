// Map objects of the platform stand-in (see qrixpi.h): a process-wide table of
// objects, each with the card records it was made with and its numbered
// integer and text properties. Handles are table keys, never dereferenced,
// so a stale handle is refused instead of read.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qrixpi.h"

namespace {

// Keeps map objects in one table behind one mutex and hands out counter-made keys as handles. Each
// call on an existing object takes the lock, looks the handle up and works on the record while
// still holding it; an unknown handle gives -1. An object owns copies of its path, card records
// and properties, and destroying it frees them together.
constexpr size_t kCardRecordSize = 8072;  // the engine's CARDINFO record
constexpr int kLastEventProperty = 150;

struct MapObject {
  std::string mapPath;
  std::vector<unsigned char> cards;
  VPIMAPSTATUSFN status = nullptr;
  void* arg = nullptr;
  std::map<int, int> integers;
  std::map<int, std::string> texts;
};

struct Table {
  std::mutex mu;
  std::map<VPIOBJ, std::unique_ptr<MapObject>> objects;
  // Counts up and is not wound back when objects go, so a destroyed object's key is not given to a
  // new one. Starting at 1 keeps the first key from being null.
  uintptr_t next = 1;
};

Table& Objects() {
  static Table* t = new Table;  // outlives static destruction: workers may still call
  return *t;
}

// The caller must hold t.mu for as long as it uses the result, since a destroy on another thread
// frees the object.
MapObject* Find(Table& t, VPIOBJ obj) {
  auto it = t.objects.find(obj);
  return it == t.objects.end() ? nullptr : it->second.get();
}

}  // namespace

extern "C" int vpiMapCreateAllObjects(VPIOBJ* map, const char* path, const void*, const void* cards, int count,
                                      VPIMAPSTATUSFN status, void* arg) {
  if (map == nullptr) return -1;
  *map = nullptr;
  if (path == nullptr || count < 0) return -1;
  auto o = std::make_unique<MapObject>();
  o->mapPath = path;
  if (cards != nullptr && count > 0) {
    auto* p = static_cast<const unsigned char*>(cards);
    // The buffer must hold count whole records: two cards mean 16144 bytes are copied.
    o->cards.assign(p, p + static_cast<size_t>(count) * kCardRecordSize);
  }
  o->status = status;
  o->arg = arg;
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  // The shift spaces the keys 16 apart: counter values 1, 2 and 3 give 0x10, 0x20 and 0x30.
  auto key = reinterpret_cast<VPIOBJ>(t.next++ << 4);
  t.objects.emplace(key, std::move(o));
  *map = key;
  return 0;
}

extern "C" int vpiMapUpdateCardInfos(VPIOBJ map, const void* cards) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, map);
  if (o == nullptr) return -1;
  // The size comes from creation, so the caller must pass as many records as the map was made
  // with. A map made without cards accepts the call and copies nothing.
  if (cards != nullptr && !o->cards.empty()) std::memcpy(o->cards.data(), cards, o->cards.size());
  return 0;
}

extern "C" int vpiPropertySetInteger(VPIOBJ obj, int id, int, int value) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr) return -1;
  // An id holds either an integer or a text, so setting one kind drops the other and a read of the
  // old kind then fails.
  o->texts.erase(id);
  o->integers[id] = value;
  return 0;
}

extern "C" int vpiPropertyGetInteger(VPIOBJ obj, int id, int, int* value) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr || value == nullptr) return -1;
  auto it = o->integers.find(id);
  if (it == o->integers.end()) return -1;
  *value = it->second;
  return 0;
}

extern "C" int vpiPropertySetText(VPIOBJ obj, int id, int, const char* text, int length) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr) return -1;
  const char* s = text != nullptr ? text : "";
  o->integers.erase(id);
  // A positive length is an upper limit and the copy still ends at the first NUL: length 5 over
  // "ab" stores two characters. Zero or a negative length takes the whole string, which must then
  // be NUL-terminated.
  o->texts[id] = length > 0 ? std::string(s, strnlen(s, static_cast<size_t>(length))) : std::string(s);
  return 0;
}

extern "C" int vpiPropertyGetText(VPIOBJ obj, int id, int, const char** text, int* length) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr || text == nullptr) return -1;
  auto it = o->texts.find(id);
  if (it == o->texts.end()) return -1;
  *text = it->second.c_str();
  if (length != nullptr) *length = static_cast<int>(it->second.size());
  return 0;
}

extern "C" int vpiMapReportEvent(VPIOBJ map, int event, int, int) {
  // The setter takes the table's mutex itself, so it must not be held here. Each event overwrites
  // the one before.
  return vpiPropertySetInteger(map, kLastEventProperty, 0, event);
}

extern "C" int vpiObjectDestroy(VPIOBJ obj) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  return t.objects.erase(obj) == 1 ? 0 : -1;
}

extern "C" int vpiMapThreadDone(void) { return 0; }
