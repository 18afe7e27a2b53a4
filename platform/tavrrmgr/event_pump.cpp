// The resource manager's delivery thread. It hands held trigger events to the
// host's event callback, reports threshold changes and pause-state details,
// and is the only place that calls the host, always without the table lock,
// so host code may call back into the resource manager from any callback.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "exports.h"
#include "details.h"
#include "journal.h"
#include "rm_table.h"

namespace qrx::rm {
namespace {

constexpr size_t kMaxBatch = 16;  // events handed over in one callback

// One round of work, gathered under the lock and carried out without it.
struct Work {
  std::shared_ptr<const RMCallbackTable> callbacks;
  std::vector<HeldEvent> events;
  std::vector<uint16_t> watches;  // watch number per event
  RMThreshFn thresh = nullptr;
  std::vector<std::pair<uint16_t, int32_t>> thresholds;
  RMDetailsFn details = nullptr;
  std::vector<uint8_t> packet;

  bool Empty() const {
    return events.empty() && thresholds.empty() && packet.empty();
  }
};

// Takes the first deliverable event and the deliverable events after it that
// go to the same callbacks.
void TakeEvents(Table& t, Work& w) {
  for (auto it = t.held.begin(); it != t.held.end();) {
    const Trigger* tr = nullptr;
    if (t.Deliverable(*it)) tr = t.FindTrigger(it->object);
    bool take = tr != nullptr &&
                (w.events.empty() ? true : tr->callbacks == w.callbacks);
    if (!take) {
      ++it;
      continue;
    }
    if (w.events.empty()) w.callbacks = tr->callbacks;
    w.watches.push_back(tr->watch);
    w.events.push_back(std::move(*it));
    it = t.held.erase(it);
    if (w.events.size() == kMaxBatch) break;
  }
}

// Asks the host, once per event, whether it wants an event that a pause
// holds (see RMSetWantedWhilePaused); the events it wants become
// deliverable. The question is asked without the lock, as every call to the
// host is; the events are found again by their numbers afterwards (the list
// may have changed meanwhile). True when it asked anything. REQUIRES mu
// held through `lock`.
bool AskOnce(Table& t, std::unique_lock<std::mutex>& lock) {
  if (t.wantedWhilePaused == nullptr) return false;
  struct Question {
    uint64_t seq;
    uint16_t watch;
    uint16_t card;
    std::string source;
    std::optional<std::string> wildcard;
  };
  std::vector<Question> questions;
  for (HeldEvent& e : t.held) {
    if (e.asked || t.Deliverable(e)) continue;
    const Trigger* tr = t.FindTrigger(e.object);
    if (tr == nullptr) continue;
    e.asked = true;
    e.seq = t.nextHeldSeq++;
    questions.push_back({e.seq, tr->watch, e.card, e.source, e.wildcard});
  }
  if (questions.empty()) return false;
  const RMWantedFn wanted = t.wantedWhilePaused;
  t.inFlight = true;
  lock.unlock();
  std::set<uint64_t> yes;
  for (const Question& q : questions) {
    const char* text = q.wildcard ? q.wildcard->c_str() : nullptr;
    const uint32_t length = q.wildcard ? static_cast<uint32_t>(q.wildcard->size()) : 0;
    const bool wants = wanted(q.watch, q.card, q.source.c_str(), text, length) != 0;
    if (wants) yes.insert(q.seq);
    JournalLine("HeldWhilePaused").Num("watch", q.watch).Num("card", q.card).Num("wanted", wants ? 1 : 0)
        .Text("source", q.source.c_str()).Write();
  }
  lock.lock();
  t.inFlight = false;
  for (HeldEvent& e : t.held)
    if (e.asked && yes.count(e.seq) != 0) e.wanted = true;
  t.idle.notify_all();
  return true;
}

// Asks until no held event is left unasked: a request to ask again
// (RMSetWantedWhilePaused, a resume's) made while the host was being asked
// wakes nobody, as this thread is not waiting then, and it may come just
// after the host answered no on a state it has since left.
void AskAboutPaused(Table& t, std::unique_lock<std::mutex>& lock) {
  while (AskOnce(t, lock)) {
  }
}

void TakeThresholds(Table& t, Work& w) {
  if (t.notify && t.notify->lpfnThreshChanged) {
    w.thresh = t.notify->lpfnThreshChanged;
  } else if (t.callbacks && t.callbacks->lpfnThreshChanged) {
    w.thresh = t.callbacks->lpfnThreshChanged;
  }
  Reported now{static_cast<int32_t>(t.pending.size()),
               static_cast<int32_t>(t.runs.size()), t.PausedCount()};
  if (w.thresh != nullptr) {
    if (now.pending != t.reported.pending) w.thresholds.push_back({2, now.pending});
    if (now.runs != t.reported.runs) w.thresholds.push_back({3, now.runs});
    if (now.paused != t.reported.paused) w.thresholds.push_back({4, now.paused});
  }
  t.reported = now;
}

void TakeDetails(Table& t, Work& w, uint32_t upTime) {
  if (!t.detailsDue) return;
  t.detailsDue = false;
  if (t.notify && t.notify->lpfnSendDetails) {
    w.details = t.notify->lpfnSendDetails;
  } else if (t.callbacks && t.callbacks->lpfnSendDetails) {
    w.details = t.callbacks->lpfnSendDetails;
  }
  if (w.details != nullptr) {
    w.packet = BuildDetails(t, RM_DETAILS_TRIGGERS, upTime);
  }
}

// Hands the events to the event callback; false when they were dropped.
bool Deliver(const Work& w) {
  const RMCallbackTable* cb = w.callbacks.get();
  if (cb == nullptr || cb->lpfnLaunchAdapter == nullptr) return false;
  // A host that is stopping answers 0; its events are dropped like the host
  // would drop them itself.
  if (cb->lpfnSetMapStatus != nullptr &&
      cb->lpfnSetMapStatus(nullptr, nullptr, nullptr, nullptr) == 0) {
    return false;
  }
  std::vector<TriggerCombo> combos(w.events.size());
  // The strings are copies owned here, so the callback may keep none of them
  // and may swap a null wildcard for its own empty text.
  std::vector<std::string> sources;
  std::vector<std::string> wildcards;
  sources.reserve(w.events.size());
  wildcards.reserve(w.events.size());
  for (size_t i = 0; i < w.events.size(); ++i) {
    const HeldEvent& e = w.events[i];
    TriggerCombo& c = combos[i];
    std::memset(&c, 0, sizeof c);
    sources.push_back(e.source);
    c.lpszSource = sources.back().data();
    if (e.wildcard) {
      wildcards.push_back(*e.wildcard);
      c.lpszWildcard = wildcards.back().data();
      c.dwWildcardLen = static_cast<uint32_t>(wildcards.back().size());
    }
    c.wWatch = w.watches[i];
    c.wCard = e.card;
    JournalLine("LaunchAdapter").Num("watch", c.wWatch).Num("card", c.wCard)
        .Text("source", c.lpszSource)
        .Text("wildcard", e.wildcard ? e.wildcard->c_str() : nullptr).Write();
  }
  EXITPARAM call;
  ExitParamInit(&call);
  call.dwToLen = static_cast<uint32_t>(combos.size());
  call.lpv = combos.data();
  cb->lpfnLaunchAdapter(&call);
  return true;
}

// Carries out one round; the number of events handed to the host.
int32_t Carry(const Work& w) {
  for (const auto& [kind, value] : w.thresholds) w.thresh(kind, value);
  if (!w.packet.empty()) {
    std::vector<uint8_t> copy = w.packet;  // the receiver may not keep it
    w.details(copy.data(), 0, static_cast<uint32_t>(copy.size()));
  }
  if (w.events.empty() || !Deliver(w)) return 0;
  return static_cast<int32_t>(w.events.size());
}

void PumpMain(Table* t, uint64_t gen) {
  auto started = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(t->mu);
  while (t->pumpGen == gen) {
    Work w;
    auto up = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    TakeDetails(*t, w, static_cast<uint32_t>(up.count()));
    AskAboutPaused(*t, lock);
    if (t->pumpGen != gen) break;
    TakeEvents(*t, w);
    // Changed counts alone wait for the end of their gathering time; any
    // other work reports them at once.
    bool gathering = t->countsDue && w.events.empty() && w.packet.empty() &&
                     std::chrono::steady_clock::now() < t->countsAt;
    if (!gathering) {
      TakeThresholds(*t, w);
      t->countsDue = false;
    }
    if (w.Empty()) {
      if (gathering) {
        t->wake.wait_until(lock, t->countsAt);
      } else {
        t->wake.wait(lock);
      }
      continue;
    }
    t->inFlight = true;
    // What is handed over stays known until the host has taken it (booked
    // it) or given it back: an input on its way is still to come.
    t->delivering = w.events;
    lock.unlock();
    int32_t handed = Carry(w);
    lock.lock();
    t->delivering.clear();
    t->inFlight = false;
    t->delivered += handed;
    t->idle.notify_all();
  }
  t->idle.notify_all();
}

}  // namespace

bool StartPump(Table& t) {
  if (t.pumpRunning) return true;
  uint64_t gen = ++t.pumpGen;
  try {
    t.pump = std::thread(PumpMain, &t, gen);
  } catch (const std::system_error&) {
    return false;
  }
  t.pumpRunning = true;
  return true;
}

void StopPump(Table& t, std::unique_lock<std::mutex>& lock) {
  if (!t.pumpRunning) return;
  ++t.pumpGen;
  t.pumpRunning = false;
  t.wake.notify_all();
  std::thread pump = std::move(t.pump);
  if (pump.get_id() == std::this_thread::get_id()) {
    pump.detach();  // destroyed from inside a callback: the pump ends itself
    return;
  }
  bool done = t.idle.wait_for(lock, std::chrono::seconds(3),
                              [&] { return !t.inFlight; });
  lock.unlock();
  if (done) {
    pump.join();
  } else {
    pump.detach();  // a host callback that never returns must not hang us
  }
  lock.lock();
}

}  // namespace qrx::rm
