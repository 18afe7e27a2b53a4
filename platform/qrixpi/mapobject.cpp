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
#include <utility>
#include <vector>

#include "platform/qrixpi.h"

namespace {

// The runtime's card record size (CARDINFO); the stand-in keeps the bytes.
constexpr size_t kCardRecordSize = 8072;
constexpr int kLastEventProperty = -1;

struct MapObject {
  std::string mapPath;
  std::vector<unsigned char> cards;
  unsigned cardCount = 0;
  VPIMAPSTATUSPROC statusProc = nullptr;
  void* context = nullptr;
  std::map<std::pair<int, int>, long long> integers;
  std::map<std::pair<int, int>, std::string> texts;
};

struct Table {
  std::mutex mu;
  std::map<VPIOBJ, std::unique_ptr<MapObject>> objects;
  unsigned long long next = 1;
};

Table& Objects() {
  static Table* t = new Table;  // outlives static destruction: workers may still call
  return *t;
}

MapObject* Find(Table& t, VPIOBJ obj) {
  auto it = t.objects.find(obj);
  return it == t.objects.end() ? nullptr : it->second.get();
}

}  // namespace

extern "C" int vpiMapCreateAllObjects(VPIOBJ* out, const char* mapPath, const void* exeOpts,
                                      const void* cards, unsigned count,
                                      VPIMAPSTATUSPROC statusProc, void* context) {
  (void)exeOpts;
  if (out == nullptr) return -1;
  *out = nullptr;
  if (mapPath == nullptr) return -1;
  auto o = std::make_unique<MapObject>();
  o->mapPath = mapPath;
  o->cardCount = count;
  if (cards != nullptr && count != 0) {
    auto* p = static_cast<const unsigned char*>(cards);
    o->cards.assign(p, p + count * kCardRecordSize);
  }
  o->statusProc = statusProc;
  o->context = context;
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  VPIOBJ key = reinterpret_cast<VPIOBJ>(static_cast<uintptr_t>(t.next++ << 4));
  t.objects.emplace(key, std::move(o));
  *out = key;
  return 0;
}

extern "C" int vpiMapUpdateCardInfos(VPIOBJ map, const void* cards) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, map);
  if (o == nullptr) return -1;
  if (cards != nullptr && !o->cards.empty()) std::memcpy(o->cards.data(), cards, o->cards.size());
  return 0;
}

extern "C" int vpiPropertySetInteger(VPIOBJ obj, int id, int index, long long value) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr) return -1;
  o->integers[{id, index}] = value;
  return 0;
}

extern "C" int vpiPropertyGetInteger(VPIOBJ obj, int id, int index, long long* value) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr || value == nullptr) return -1;
  auto it = o->integers.find({id, index});
  if (it == o->integers.end()) return -1;
  *value = it->second;
  return 0;
}

extern "C" int vpiPropertySetText(VPIOBJ obj, int id, int index, const char* text, int) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr) return -1;
  o->texts[{id, index}] = text != nullptr ? text : "";
  return 0;
}

extern "C" int vpiPropertyGetText(VPIOBJ obj, int id, int index, char* buf, int size) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  MapObject* o = Find(t, obj);
  if (o == nullptr || buf == nullptr || size < 1) return -1;
  auto it = o->texts.find({id, index});
  if (it == o->texts.end()) return -1;
  size_t n = it->second.size() < static_cast<size_t>(size - 1) ? it->second.size() : static_cast<size_t>(size - 1);
  std::memcpy(buf, it->second.data(), n);
  buf[n] = '\0';
  return 0;
}

extern "C" int vpiMapReportEvent(VPIOBJ map, int event, int, int) {
  return vpiPropertySetInteger(map, kLastEventProperty, 0, event);
}

extern "C" int vpiObjectDestroy(VPIOBJ obj) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  return t.objects.erase(obj) == 1 ? 0 : -1;
}

extern "C" int vpiMapThreadDone(void) { return 0; }

extern "C" int vpiObjectCount(void) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.mu);
  return static_cast<int>(t.objects.size());
}
