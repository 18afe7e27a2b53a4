// Test controls: raising events, one-shot failures, snapshots of the table.
#include <chrono>
#include <cstring>

#include "exports.h"
#include "rm_table.h"
#include "file_watcher.h"

using qrx::rm::HeldEvent;
using qrx::rm::Table;

// Lets a test feed the shared table and look into it. A raised event needs a registered trigger;
// it joins the back of the held queue and wakes the pump. Failure names wait in failNext until
// TakeFailure uses them up. Snapshots are copied out under the lock, so a test that wants settled
// numbers calls RMTestWaitIdle between raising events and reading them. Closing the last handle
// clears held events and armed failures.
extern "C" int RMTestRaiseEvent(RMOBJ mapObject, uint16_t card,
                                const char* source, const char* wildcard) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  if (mapObject == nullptr || t.FindTrigger(mapObject) == nullptr) return -1;
  HeldEvent e;
  e.object = mapObject;
  e.card = card;
  e.source = source ? source : "";
  if (wildcard != nullptr) e.wildcard = wildcard;
  t.held.push_back(std::move(e));
  t.wake.notify_all();
  return 0;
}

// Arming a call twice before it is used still gives one failure, because failNext is a set. A name
// outside kCalls returns -1, so a misspelt one shows up at once.
extern "C" int RMTestFailNext(const char* call) {
  static const char* const kCalls[] = {"RMInitTriggers", "RMAddPendingEntry",
                                       "RMAddRunEntry", "RMGetResource",
                                       "RMPutResource"};
  if (call == nullptr) return -1;
  for (const char* known : kCalls) {
    if (std::strcmp(call, known) == 0) {
      Table& t = Table::Get();
      std::lock_guard<std::mutex> lock(t.mu);
      t.failNext.insert(known);
      return 0;
    }
  }
  return -1;
}

extern "C" void RMTestGetCounts(RMTestCounts* out) {
  if (out == nullptr) return;
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  out->handles = static_cast<int32_t>(t.handles.size());
  out->triggers = static_cast<int32_t>(t.triggers.size());
  out->pausedTriggers = t.PausedCount();
  out->globalPause = t.globalPause ? 1 : 0;
  out->pendingEntries = static_cast<int32_t>(t.pending.size());
  out->runEntries = static_cast<int32_t>(t.runs.size());
  out->heldEvents = static_cast<int32_t>(t.held.size());
  out->delivered = t.delivered;
  out->threads = (t.pumpRunning ? 1 : 0) + (t.watcher ? 1 : 0);
  out->claimedFiles = static_cast<int32_t>(t.claims.size());
}

extern "C" int RMTestPendingName(RMPENDING entry, char* buf, uint32_t size) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.pending.find(entry);
  if (it == t.pending.end() || buf == nullptr || size == 0) return -1;
  // One byte is kept for the terminator: the name "input" with size 4 gives "inp", and the call
  // still returns 0.
  size_t n = std::min<size_t>(it->second.name.size(), size - 1);
  std::memcpy(buf, it->second.name.data(), n);
  buf[n] = '\0';
  return 0;
}

extern "C" int RMTestWaitIdle(uint32_t timeoutMs) {
  Table& t = Table::Get();
  std::unique_lock<std::mutex> lock(t.mu);
  auto idle = [&] {
    // The event being handed over has already left the held queue, so an empty queue alone does
    // not mean idle.
    if (t.inFlight) return false;
    for (const HeldEvent& e : t.held) {
      // Events that a pause holds back do not count as work, or the wait would run to its timeout.
      if (t.Deliverable(e)) return false;
      if (t.wantedWhilePaused != nullptr && !e.asked) return false;  // the host is still to be asked
    }
    return true;
  };
  return t.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle) ? 1
                                                                          : 0;
}

// Zero leaves that interval as it is. The first settings file taken afterwards replaces both
// values.
extern "C" void RMTestSetFileTimings(uint32_t rescanMs, uint32_t stableMs) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  if (rescanMs != 0) t.timings.rescanMs = rescanMs;
  if (stableMs != 0) t.timings.stableMs = stableMs;
  if (t.watcher) t.watcher->Poke();
}

extern "C" void RMTestSetWatcherHook(RMTestWatcherHook hook) { qrx::rm::SetWatcherHook(hook); }
