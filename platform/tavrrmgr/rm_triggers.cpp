// Trigger registration, per-watch and global pause and continue. Nothing here
// calls the host: the pump delivers, so these calls are safe under host locks.
#include "adapter_listeners.h"
#include "exports.h"
#include "platform/qrixpi.h"
#include "journal.h"
#include "polled_listeners.h"
#include "rm_messages.h"
#include "rm_table.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

using qrx::rm::JournalLine;
using qrx::rm::Table;
using qrx::rm::Trigger;

namespace {

// An in-process listener's map object names its own watch number (its slot)
// in integer property 102; any other object's number is its array index.
uint16_t WatchNumber(RMOBJ object, uint32_t index) {
  int slot = -1;
  if (vpiPropertyGetInteger(static_cast<VPIOBJ>(object), VPI_P_MAP_WATCH, 0, &slot) == 0 && slot >= 0 &&
      slot <= 0xFFFF)
    return static_cast<uint16_t>(slot);
  return static_cast<uint16_t>(index);
}

int Register(Table& t, uint32_t count, RMOBJ* objects) {
  if (t.handles.empty()) return 1;            // no resource manager open
  if (count > 0 && objects == nullptr) return 2;
  if (t.TakeFailure("RMInitTriggers")) return 3;
  for (uint32_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) continue;      // a watch without event source
    Trigger* tr = t.FindTrigger(objects[i]);
    if (tr == nullptr) {
      t.triggers.emplace_back();
      tr = &t.triggers.back();
      tr->object = objects[i];
    }
    tr->watch = WatchNumber(objects[i], i);
    tr->callbacks = t.callbacks;
    auto cards = t.objectCards.find(objects[i]);
    if (cards != t.objectCards.end()) tr->cards = cards->second;
  }
  ++t.sourcesGen;
  if (!qrx::rm::StartPump(t)) {
    t.Log(qrx::rm::kMsgThreadsFailed, "resource manager thread not started");
    return 4;
  }
  t.wake.notify_all();
  if (!qrx::rm::UpdateFileWatching(t)) return 5;  // file triggers cannot listen
  return 0;
}

// Sets the per-watch pause of a trigger; the watch number for the journal,
// -1 when the object is not registered.
int SetPaused(Table& t, RMOBJ object, bool paused) {
  Trigger* tr = object != nullptr ? t.FindTrigger(object) : nullptr;
  if (tr == nullptr) return -1;
  if (tr->paused != paused) t.detailsDue = true;
  tr->paused = paused;
  t.wake.notify_all();
  return tr->watch;
}

int PerWatch(const char* call, RMOBJ object, bool paused) {
  Table& t = Table::Get();
  int watch;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    watch = SetPaused(t, object, paused);
  }
  int rc = watch < 0 ? -1 : 0;
  JournalLine(call).Num("watch", watch).Num("result", rc).Write();
  return rc;
}

int Global(const char* call, bool paused) {
  Table& t = Table::Get();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.globalPause != paused) t.detailsDue = true;
    t.globalPause = paused;
    t.wake.notify_all();
  }
  JournalLine(call).Num("result", 0).Write();
  return 0;
}

}  // namespace

extern "C" int RMInitTriggers(uint32_t count, RMOBJ* mapObjects) {
  Table& t = Table::Get();
  int rc;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    rc = Register(t, count, mapObjects);
  }
  // Adapters that listen by themselves start outside the lock they report
  // through. A watch whose trigger card nothing listens for is named: it
  // would look healthy and never run.
  qrx::rm::CardSet taken;
  if (rc == 0) (void)qrx::rm::StartAdapterListeners(count, mapObjects, &taken);
  if (rc == 0 && qrx::rm::StartPolledListeners(count, mapObjects, &taken) != 0) rc = 6;
  if (rc == 0) qrx::rm::NameUnheardCards(count, mapObjects, taken);
  JournalLine("RMInitTriggers").Num("count", count).Num("result", rc).Write();
  return rc;
}

extern "C" int RMPauseTrigger(RMOBJ mapObject) {
  return PerWatch("RMPauseTrigger", mapObject, true);
}

extern "C" int RMContinueTrigger(RMOBJ mapObject) {
  return PerWatch("RMContinueTrigger", mapObject, false);
}

extern "C" int RMPauseTriggers(void) { return Global("RMPauseTriggers", true); }

extern "C" int RMContinueTriggers(void) {
  return Global("RMContinueTriggers", false);
}

extern "C" int RMSetWantedWhilePaused(HRMTABLE hpt, RMWantedFn wanted) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.IsLive(hpt, qrx::rm::HandleKind::kTable)) return -1;
  t.wantedWhilePaused = wanted;
  // Every held event is asked (again) under the test now in force.
  for (qrx::rm::HeldEvent& e : t.held) e.asked = false;
  t.wake.notify_all();
  return 0;
}

extern "C" int RMHoldEventAgain(HRMTABLE hpt, const TriggerCombo* event) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    const Trigger* tr = nullptr;
    for (const Trigger& candidate : t.triggers)
      if (candidate.watch == (event != nullptr ? event->wWatch : 0)) tr = &candidate;
    if (t.IsLive(hpt, qrx::rm::HandleKind::kTable) && event != nullptr && tr != nullptr) {
      qrx::rm::HeldEvent e;
      e.object = tr->object;
      e.card = event->wCard;
      e.source = event->lpszSource != nullptr ? event->lpszSource : "";
      if (event->lpszWildcard != nullptr)
        e.wildcard = std::string(event->lpszWildcard, strnlen(event->lpszWildcard, event->dwWildcardLen));
      // The host has just said it does not take it now: not asked again
      // during this pause.
      e.asked = true;
      t.held.push_front(std::move(e));
      t.wake.notify_all();
      rc = 0;
    }
  }
  JournalLine("RMHoldEventAgain").Num("watch", event != nullptr ? event->wWatch : -1).Num("result", rc).Write();
  return rc;
}

extern "C" int RMInputToCome(HRMTABLE hpt, RMOBJ mapObject, uint16_t card, const char* path) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.IsLive(hpt, qrx::rm::HandleKind::kTable) || path == nullptr || t.FindTrigger(mapObject) == nullptr)
    return -1;
  auto same = [&](const qrx::rm::HeldEvent& e) { return e.object == mapObject && e.card == card && e.source == path; };
  if (std::any_of(t.held.begin(), t.held.end(), same) ||
      std::any_of(t.delivering.begin(), t.delivering.end(), same))
    return 1;
  const std::optional<qrx::rm::FileId> now = qrx::rm::StatFile(path, t.timings.followLinks);
  if (!now) return 0;
  return t.claims.Reported(qrx::rm::ClaimKey{mapObject, card, path}, *now) ? 0 : 1;
}
