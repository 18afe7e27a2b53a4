// Hand-over of message collections from listeners to the runs their events
// start (see qrixpi_adapter.h): a table of published collections by token.
#include <map>
#include <mutex>
#include <random>

#include "platform/qrixpi_adapter.h"

namespace {

struct HandOver {
  std::mutex lock;
  std::map<unsigned long long, VPIMSGCOLL> published;
  unsigned long long next = 0;
};

HandOver& Table() {
  static HandOver* t = [] {
    auto* h = new HandOver;
    // Tokens start at a random point so that they are not the small numbers
    // a hand-written event text would guess; they only ever count up.
    std::random_device rd;
    h->next = (static_cast<unsigned long long>(rd()) << 20) | 1;
    return h;
  }();
  return *t;
}

}  // namespace

extern "C" int vpiMsgCollPublish(VPIMSGCOLL coll, unsigned long long* token) {
  if (coll == nullptr || token == nullptr) return VPI_E_ARGUMENT;
  HandOver& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  *token = t.next++;
  t.published[*token] = coll;
  return 0;
}

extern "C" VPIMSGCOLL vpiMsgCollClaim(unsigned long long token) {
  HandOver& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.published.find(token);
  if (it == t.published.end()) return nullptr;
  VPIMSGCOLL coll = it->second;
  t.published.erase(it);
  return coll;
}
