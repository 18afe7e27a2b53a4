// The process-wide table: handle numbers, look-ups and entry numbering.
#include "exports.h"
#include "rm_table.h"

#include "file_watcher.h"

namespace qrx::rm {

Table& Table::Get() {
  // Leaked on purpose: a pump stuck in a host callback at exit must still find
  // its table, and static destruction must not join or destroy its thread.
  static Table* table = new Table;
  return *table;
}

bool Table::IsLive(const void* handle, HandleKind kind) const {
  auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
  return it != handles.end() && it->second == kind;
}

uintptr_t Table::AddHandle(HandleKind kind) {
  // Handle values are numbers, never addresses, and never reused, so a stale
  // handle cannot alias a new one.
  uintptr_t value = (nextHandle++) << 4;
  handles.emplace(value, kind);
  return value;
}

Trigger* Table::FindTrigger(RMOBJ object) {
  for (Trigger& t : triggers) {
    if (t.object == object) return &t;
  }
  return nullptr;
}

int32_t Table::PausedCount() const {
  int32_t n = 0;
  for (const Trigger& t : triggers) n += t.paused ? 1 : 0;
  return n;
}

bool Table::Deliverable(const HeldEvent& e) const {
  for (const Trigger& t : triggers) {
    if (t.object == e.object) return e.wanted || (!globalPause && !t.paused);
  }
  return false;
}

void Table::CountsChanged() {
  if (CountsChangedWakeLater()) wake.notify_all();
}

bool Table::CountsChangedWakeLater() {
  if (countsDue) return false;  // the pump is already gathering
  countsDue = true;
  countsAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  return true;
}

bool Table::TakeFailure(const char* call) {
  if (failNext.erase(call) != 0) return true;
  auto it = failCount.find(call);
  if (it == failCount.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

RMPENDING Table::NewPendingHandle() {
  // Positive and below 2^31: the run driver keeps only the low 32 bits.
  for (;;) {
    RMPENDING h = nextPending;
    nextPending = nextPending >= 0x7fffffff ? 1 : nextPending + 1;
    if (!pending.count(h)) return h;
  }
}

RMRUNENTRY Table::NewRunHandle() {
  for (;;) {
    RMRUNENTRY h = nextRun;
    nextRun = nextRun >= 0x7fffffff ? 1 : nextRun + 1;
    if (!runs.count(h)) return h;
  }
}

void Table::ResetContents() {
  callbacks.reset();
  notify.reset();
  triggers.clear();
  globalPause = false;
  held.clear();
  wantedWhilePaused = nullptr;
  delivered = 0;
  pending.clear();
  runs.clear();
  failNext.clear();
  failCount.clear();
  objectCards.clear();
  claims.clear();
  heldBack.Clear();
  timings = FileTimings{};
  settingsRead = false;
  ++sourcesGen;
  reported = Reported{};
  detailsDue = false;
  countsDue = false;
  log = nullptr;
  globalMode = false;
}

void Table::Log(int id, const std::string& detail) const {
  if (log != nullptr) log(id, detail.c_str(), -1, "rmgr", 0);
}

}  // namespace qrx::rm
