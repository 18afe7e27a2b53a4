// The table of raised message ids (see taq_redelivery.h).
#include "taq_redelivery.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/qrixpi_adapter.h"
#include "taq_fifo.h"

namespace taqredelivery {
namespace {

using Key = std::array<unsigned char, 16>;

struct Table {
  std::mutex mu;
  std::map<Key, std::weak_ptr<CTaqFifo>> raised;
  size_t sweepAt = 1024;  // size at which entries of stopped listeners are dropped
};

Table& T() {
  static Table* t = new Table;  // runs may report while the process exits
  return *t;
}

Key KeyOf(const unsigned char* id) {
  Key k;
  memcpy(k.data(), id, k.size());
  return k;
}

// A run that never opened its queue card hands the event's messages back
// through the platform (vpiMsgCollGiveBack): each goes back as if rolled
// back. Registered while the library is loaded.
void GivenBackByPlatform(const void* id, int idLength) {
  if (id && idLength == static_cast<int>(std::tuple_size<Key>::value))
    Settled(static_cast<const unsigned char*>(id), true);
}

struct GiveBackRegistration {
  GiveBackRegistration() { vpiMsgCollAddGiveBack(GivenBackByPlatform); }
  ~GiveBackRegistration() { vpiMsgCollRemoveGiveBack(GivenBackByPlatform); }
} gGiveBackRegistration;

}  // namespace

void Raised(const unsigned char* id, const std::shared_ptr<CTaqFifo>& fifo) {
  if (!id || !fifo) return;
  Table& t = T();
  std::lock_guard<std::mutex> l(t.mu);
  t.raised[KeyOf(id)] = fifo;
  if (t.raised.size() < t.sweepAt) return;
  // Ids whose runs never reported (their listener stopped first) go here.
  for (auto it = t.raised.begin(); it != t.raised.end();)
    it = it->second.expired() ? t.raised.erase(it) : std::next(it);
  t.sweepAt = 2 * t.raised.size() + 1024;
}

void Settled(const unsigned char* id, bool givenBack) {
  if (!id) return;
  std::shared_ptr<CTaqFifo> fifo;
  {
    Table& t = T();
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.raised.find(KeyOf(id));
    if (it == t.raised.end()) return;
    fifo = it->second.lock();
    t.raised.erase(it);
  }
  if (fifo) fifo->settled(id, givenBack);
}

}  // namespace taqredelivery
