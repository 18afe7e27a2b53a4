// The one owner of the resource manager's pause of every trigger (see
// triggerpause.h).
#include "launcher/dispatch/triggerpause.h"

#include <mutex>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/dispatch/eventintake.h"
#include "platform/tavrrmgr.h"

namespace {

// Leaked on purpose: a late thread may settle while the process exits.
std::mutex& SettleLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void SettleTriggerPause() {
  std::lock_guard<std::mutex> settled(SettleLock());
  // Read under the lock: a change made before another caller's settle began
  // is seen either by that settle or by this one, which comes after it.
  const bool paused = gnPauseLauncher != 0 || bInitPendingMet != 0;
  if (paused)
    RMPauseTriggers();
  else
    RMContinueTriggers();
}

void LiftPause() {
  // The flag first: an answer the resource manager had while it was still
  // set belongs to a question asked before the request below marks every
  // held event to be asked again.
  gnPauseLauncher = 0;
  WakePauseWaiters();
  SettleTriggerPause();
  AskAgainAboutHeldEvents();
}
