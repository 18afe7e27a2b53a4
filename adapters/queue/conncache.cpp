// The cache of parked queue-manager connections (see conncache.h).
#include "conncache.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace kxs {
namespace {

// More parked connections than runs in flight are never needed (the
// launcher runs up to 80 at once by default); beyond this many a connection
// is ended as before. Each one kept holds a socket and a daemon thread.
constexpr size_t kMaxParked = 64;

struct Cache {
  std::mutex mu;
  std::multimap<std::string, KXHCONN> parked;  // by place
  std::set<KXHCONN> settled;                   // unit of work ended cleanly, nothing since
  std::set<KXHCONN> unproven;                  // taken from the cache, no answer yet
};

Cache& C() {
  static auto* c = new Cache;  // never destroyed: parked connections end with the process
  return *c;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string ConnectionPlace(const std::string& qmgr, const std::string& channel) {
  std::string place;
  for (const std::string& part : {qmgr, channel, Env("KX_SERVER"), Env("KX_HOME")}) {
    place += std::to_string(part.size());
    place += ':';
    place += part;
  }
  return place;
}

KXHCONN TakeParkedConnection(const std::string& place) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.parked.find(place);
  if (it == c.parked.end()) return 0;
  KXHCONN h = it->second;
  c.parked.erase(it);
  c.unproven.insert(h);
  return h;
}

bool ParkConnection(const std::string& place, KXHCONN h) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  c.unproven.erase(h);
  if (h == 0 || c.settled.erase(h) == 0 || c.parked.size() >= kMaxParked) return false;
  c.parked.emplace(place, h);
  return true;
}

void NoteUnitEnded(KXHCONN h, bool clean) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  if (clean) c.settled.insert(h);
  else c.settled.erase(h);
}

void NoteUnitWork(KXHCONN h) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  c.settled.erase(h);
}

void ForgetConnection(KXHCONN h) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  c.settled.erase(h);
  c.unproven.erase(h);
}

bool IsUnprovenReuse(KXHCONN h) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.unproven.count(h) != 0;
}

void NoteConnectionAnswered(KXHCONN h) {
  Cache& c = C();
  std::lock_guard<std::mutex> lock(c.mu);
  c.unproven.erase(h);
}

}  // namespace kxs
