// The one process-wide resource-manager table behind both handle kinds:
// live handles, registered callbacks, triggers, held events and bookings.
// Every field is guarded by `mu`; the event pump (event_pump.cpp) is the only
// code that calls out to the host, and it never holds `mu` while it does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_claims.h"
#include "held_back.h"
#include "file_template.h"
#include "platform/tavrrmgr.h"

namespace qrx::rm {

enum class HandleKind { kManager, kTable };

// One watched file source of a trigger: an input card and its template.
struct TriggerCard {
  uint16_t card = 0;
  FileTemplate tmpl;
};

struct Trigger {
  RMOBJ object = nullptr;
  uint16_t watch = 0;
  bool paused = false;
  std::shared_ptr<const RMCallbackTable> callbacks;  // as registered then
  std::vector<TriggerCard> cards;
};

struct HeldEvent {
  RMOBJ object = nullptr;
  uint16_t card = 0;
  std::string source;
  std::optional<std::string> wildcard;
  // While its trigger is paused: the host was asked whether it wants the
  // event all the same (once), and said so; `seq` finds it again after the
  // question, which is asked without the table lock.
  bool asked = false;
  bool wanted = false;
  uint64_t seq = 0;
};

struct PendingEntry {
  uint16_t watch = 0;
  uint16_t sourceType = 0;
  uint16_t priority = 0;
  uint16_t deleteMode = 0;
  int32_t pid = 0;
  std::string name;
  RMRUNENTRY owner = 0;  // run entry that took the input over, 0 = none
  std::optional<FileId> file;  // the booked file as it was (file inputs)
  std::optional<FileId> reported;  // the file its event was raised for
  bool rebooked = false;  // moved to a file that replaced the reported one
};

struct RunEntry {
  uint16_t watch = 0;
  uint32_t instance = 0;
  int32_t pid = 0;
  uint16_t priority = 0;
  uint64_t worker = 0;
  std::string audit;
  std::string workPrefix;
  std::vector<uint32_t> pends;   // copied at booking
  uint8_t* delFlags = nullptr;   // the caller's; read at removal
};

// Values last reported through the threshold callback (kinds 2, 3, 4).
struct Reported {
  int32_t pending = 0;
  int32_t runs = 0;
  int32_t paused = 0;
};

class FileWatcher;

// How files are watched: intervals in milliseconds, and whether a symbolic
// link is handed over as an input (off: anyone who may write to a watched
// folder could otherwise have the server read any file it can).
struct FileTimings {
  uint32_t rescanMs = 2000;
  uint32_t stableMs = 1000;
  uint32_t settleMs = 0;  // quiet time after a close-after-write or move-in
  // Quiet time of a file nobody closed when no lease can tell whether it is
  // still open for writing (see writer_probe.h).
  uint32_t noLeaseStableMs = 60000;
  bool followLinks = false;
};

class Table {
 public:
  static Table& Get();  // never destroyed: RM threads may outlive main

  std::mutex mu;
  std::condition_variable wake;  // the pump: events, pauses, bookings, stop
  std::condition_variable idle;  // test waits: a delivery finished

  // Handles.
  std::map<uintptr_t, HandleKind> handles;
  uintptr_t nextHandle = 1;
  RMLogFn log = nullptr;
  bool globalMode = false;

  // Callbacks.
  std::shared_ptr<const RMCallbackTable> callbacks;
  std::optional<RMNotifyCallbackTable> notify;

  // Triggers and events.
  std::vector<Trigger> triggers;
  bool globalPause = false;
  std::deque<HeldEvent> held;
  std::vector<HeldEvent> delivering;  // taken off `held`, being handed over now
  RMWantedFn wantedWhilePaused = nullptr;  // the host's test (see tavrrmgr.h)
  uint64_t nextHeldSeq = 1;
  int32_t delivered = 0;
  bool inFlight = false;  // a callback is running on the pump

  // Bookings.
  std::map<RMPENDING, PendingEntry> pending;
  RMPENDING nextPending = 1;
  std::map<RMRUNENTRY, RunEntry> runs;
  RMRUNENTRY nextRun = 1;

  // File triggers: the cards told per map object, the files reported and not
  // yet free to report again, and the watcher thread (running while a
  // registered trigger has file cards).
  std::map<RMOBJ, std::vector<TriggerCard>> objectCards;
  ClaimTable claims;
  HeldBack heldBack;  // kept inputs waiting for another server's run to end
  FileTimings timings;
  bool settingsRead = false;  // a handle brought a settings file
  uint64_t sourcesGen = 0;  // moves when a trigger's file cards change
  std::unique_ptr<FileWatcher> watcher;

  // Calls made to fail once by the test controls.
  std::set<std::string> failNext;
  // Calls made to fail a number of times by QRX_RM_FAIL (read at RMInit).
  std::map<std::string, int> failCount;

  // The pump thread.
  bool pumpRunning = false;
  uint64_t pumpGen = 0;  // a pump ends when this moves past its own number
  std::thread pump;
  Reported reported;
  // Bookings change only the counts above. The first change wakes the pump,
  // which gathers the changes for a moment and reports them once: a burst
  // of bookings costs one report, not a wake-up of the pump per booking.
  bool countsDue = false;
  std::chrono::steady_clock::time_point countsAt;
  void CountsChanged();  // mu held
  // The same where the caller wakes the pump itself once it has left mu
  // (true: WakePump is due): woken under the lock, the pump would only
  // wait for it at once.
  [[nodiscard]] bool CountsChangedWakeLater();  // mu held
  void WakePump() { wake.notify_all(); }        // mu not needed
  bool detailsDue = false;  // pause state changed: push a details packet

  // Helpers; all REQUIRE mu held.
  bool IsLive(const void* handle, HandleKind kind) const;
  uintptr_t AddHandle(HandleKind kind);
  Trigger* FindTrigger(RMOBJ object);
  int32_t PausedCount() const;
  bool Deliverable(const HeldEvent& e) const;
  bool TakeFailure(const char* call);  // true once after RMTestFailNext
  RMPENDING NewPendingHandle();
  RMRUNENTRY NewRunHandle();
  void ResetContents();  // last handle gone: forget triggers and bookings
  void Log(int id, const std::string& detail) const;
};

// Starts the pump when it is not running. REQUIRES mu held. false when the
// thread could not be started.
bool StartPump(Table& t);
// Stops the pump, waiting a few seconds for a callback in progress; a pump
// stuck in a callback is left to finish on its own. REQUIRES mu held through
// `lock`, which is released while waiting.
void StopPump(Table& t, std::unique_lock<std::mutex>& lock);
// Starts the file watcher when a registered trigger has file cards and it is
// not running; wakes it to reread the triggers otherwise. false when the
// watcher was needed and could not be started. REQUIRES mu held.
bool UpdateFileWatching(Table& t);
// Stops the file watcher. REQUIRES mu held through `lock`, released while
// the thread is joined.
void StopFileWatching(Table& t, std::unique_lock<std::mutex>& lock);

}  // namespace qrx::rm
