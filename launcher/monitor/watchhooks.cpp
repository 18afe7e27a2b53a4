// Hands the entries of the monitoring side to the statistics (record/) and
// the runs (dispatch/) below it, as the program loads: the status event
// lists and pushes, the monitor packets, the adapters' status details and
// the list of failed adapter calls. Those folders never name the servers;
// every program that links the event server gets these entries before its
// main runs, as when they were called directly.
#include "launcher/dispatch/runwatchers.h"
#include "launcher/monitor/eventlists.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/monitor/servers.h"
#include "launcher/record/stats.h"

namespace {

bool HandIn() noexcept {
  SetStatWatchers({monitor::EventRunStarted, monitor::EventRunEnded, monitor::EventRunFailed,
                   monitor::EventPendingCheck, monitor::EventFunctionFailure, monitor::SendStateChange});
  SetRunWatchers({DoMonitor, SNMPThreshChangedEx, SNMPSendDetailsEx, monitor::RecordFunctionFailure});
  return true;
}

[[maybe_unused]] const bool kHandedIn = HandIn();

}  // namespace
