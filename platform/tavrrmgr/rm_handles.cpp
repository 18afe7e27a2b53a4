// The two handle kinds over the one table, and callback registration.
#include <cstdlib>

#include "adapter_listeners.h"
#include "exports.h"
#include "journal.h"
#include "polled_listeners.h"
#include "rm_envfail.h"
#include "rm_settings.h"
#include "rm_table.h"

using qrx::rm::HandleKind;
using qrx::rm::JournalLine;
using qrx::rm::Table;

namespace {

// Opens and closes two kinds of handle over one shared table and stores the host's callback tables
// in it. Both open calls read the settings file first, then take the lock, add a handle and offer
// their log function and intervals, where the first one given stays until the table is reset.
// Closing the last handle, of either kind, stops the threads and clears the contents. The exported
// calls write their journal line after the lock is released.
void TakeLog(Table& t, RMLogFn log) {
  if (t.log == nullptr) t.log = log;
}

// The intervals a settings file names, read before the table is locked.
std::optional<qrx::rm::FileTimings> ReadTimings(const char* iniPath) {
  // Without a path the result is nullopt, which leaves the intervals open to a later handle that
  // names a file.
  if (iniPath == nullptr || *iniPath == '\0') return std::nullopt;
  qrx::rm::FileTimings timings;
  qrx::rm::ReadSettings(iniPath, timings);
  return timings;
}

// The first handle opened with a settings file sets the intervals.
void TakeSettings(Table& t, const std::optional<qrx::rm::FileTimings>& timings) {
  if (timings && !t.settingsRead) {
    t.timings = *timings;
    t.settingsRead = true;
  }
}

// Closing the last handle ends the resource manager: its thread stops and
// everything it held is forgotten.
void CloseHandle(Table& t, std::unique_lock<std::mutex>& lock, uintptr_t h) {
  t.handles.erase(h);
  if (!t.handles.empty()) return;
  lock.unlock();  // the adapters' listeners report through the table lock
  qrx::rm::StopAdapterListeners();
  qrx::rm::StopPolledListeners();
  lock.lock();
  // Another thread can open a handle while the lock is free, so the count is checked again after
  // each wait; going on regardless would wipe what was booked through the new handle.
  if (!t.handles.empty()) return;
  qrx::rm::StopFileWatching(t, lock);
  if (!t.handles.empty()) return;  // reopened while the watcher ended
  qrx::rm::StopPump(t, lock);
  // The contents go last, once the pump has been told to stop, and only if no handle appeared
  // while StopPump had released the lock.
  if (t.handles.empty()) t.ResetContents();
}

}  // namespace

// Each call sets the failure counts from the environment again, so a further manager handle
// refills counts already used up.
extern "C" HRM RMInit(const char* iniPath, RMLogFn log, int32_t /*one*/,
                      int32_t global, int32_t /*zero*/) {
  Table& t = Table::Get();
  std::optional<qrx::rm::FileTimings> settings = ReadTimings(iniPath);
  uintptr_t h;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    h = t.AddHandle(HandleKind::kManager);
    TakeLog(t, log);
    TakeSettings(t, settings);
    // A test may start a whole process with bookings that fail.
    for (const auto& [call, count] : qrx::rm::ParseFailSwitch(std::getenv("QRX_RM_FAIL")))
      t.failCount[call] = count;
    // A later handle opened with 0 does not switch global mode off again; ResetContents does.
    t.globalMode = t.globalMode || global != 0;
  }
  JournalLine("RMInit").Text("ini", iniPath).Num("global", global)
      .Num("result", 0).Write();
  return reinterpret_cast<HRM>(h);
}

extern "C" HRMTABLE InitTable(const char* iniPath, RMLogFn log) {
  Table& t = Table::Get();
  std::optional<qrx::rm::FileTimings> settings = ReadTimings(iniPath);
  uintptr_t h;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    h = t.AddHandle(HandleKind::kTable);
    TakeLog(t, log);
    TakeSettings(t, settings);
  }
  JournalLine("InitTable").Text("ini", iniPath).Num("result", 0).Write();
  return reinterpret_cast<HRMTABLE>(h);
}

extern "C" int RMDestroy(HRM hrm, int32_t pid) {
  Table& t = Table::Get();
  int rc = -1;
  {
    // CloseHandle needs a unique_lock because it releases and retakes the lock while threads end.
    std::unique_lock<std::mutex> lock(t.mu);
    if (t.IsLive(hrm, HandleKind::kManager)) {
      CloseHandle(t, lock, reinterpret_cast<uintptr_t>(hrm));
      rc = 0;
    }
  }
  JournalLine("RMDestroy").Num("pid", pid).Num("result", rc).Write();
  return rc;
}

extern "C" int DestroyTable(HRMTABLE hpt) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::unique_lock<std::mutex> lock(t.mu);
    // The kind must match too, so a manager handle is refused here with -1, as is one already
    // closed.
    if (t.IsLive(hpt, HandleKind::kTable)) {
      CloseHandle(t, lock, reinterpret_cast<uintptr_t>(hpt));
      rc = 0;
    }
  }
  JournalLine("DestroyTable").Num("result", rc).Write();
  return rc;
}

extern "C" int RMSetCallbacks(HRMTABLE hpt, const RMCallbackTable* table) {
  Table& t = Table::Get();
  int rc = -1;
  uint32_t size = table != nullptr ? table->dwSize : 0;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hpt, HandleKind::kTable) && size == sizeof(RMCallbackTable)) {
      // A new copy is made instead of changing the old one, so triggers still holding the earlier
      // table keep it unchanged.
      t.callbacks = std::make_shared<const RMCallbackTable>(*table);
      rc = 0;
    }
  }
  JournalLine("RMSetCallbacks").Num("size", size).Num("result", rc).Write();
  return rc;
}

extern "C" int RM_RMSetCallbacks(HRM hrm, const RMNotifyCallbackTable* table) {
  Table& t = Table::Get();
  int rc = -1;
  uint32_t size = table != nullptr ? table->dwSize : 0;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hrm, HandleKind::kManager) &&
        size == sizeof(RMNotifyCallbackTable)) {
      t.notify = *table;
      rc = 0;
    }
  }
  JournalLine("RM_RMSetCallbacks").Num("size", size).Num("result", rc).Write();
  return rc;
}
