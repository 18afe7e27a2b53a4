// One map run's life cycle, whoever drives it (a command-string run, a RUN
// sub-map, an event server's run). The host makes the run record and its
// cards; EnterMapFolder names the run's folders and claims its work files;
// LiveMapRun then takes the run from its booking to its settlement in one
// order: booking, shadows, audit log, map objects, the engine, settlement.
// A step before the engine that fails ends the run with one code per cause
// and consumes nothing. From the engine's code on, SettleMapRun does the
// rest in one order: a run the stop cut short rolled back, the cards cleaned
// up (outputs placed all or nothing, adapter outputs committed, sources
// settled: see cardoverrides.h), the run's sub-maps released, the audit
// trailer, the outcome judged, the inputs consumed (a RUN sub-map's handed up
// to its outermost map instead: handedup.h), the placement settled, the work
// files and the engine's result text released. What is the host's own (its
// booking, its map objects and engine call, and for the event server its
// status, its reports of failed starts, of failures and of inputs it could
// not consume, its file journal) it adds through RunHooks.
// Threads: the run's thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cardio/maprun_records.h"
#include "runtime/cardio/workclaim.h"

namespace commandrun {

// The steps before the engine, for a failed start.
enum class RunStep { kBooking, kShadows, kAudit, kMapObjects };

class RunHooks {
 public:
  virtual ~RunHooks() = default;
  // ---- Before the engine ----
  // Books the run with the host once its cards are ready (the event
  // server's run entry); false when it could not be booked.
  virtual bool Book(MAPSTORUN*, TavrIO*) { return true; }
  // The map's platform objects with their properties, once the audit log is
  // open; false when they could not be made.
  virtual bool MakeMapObjects(MAPSTORUN*, TavrIO*) = 0;
  // Runs the engine on the prepared map; returns its code.
  virtual int RunEngine(MAPSTORUN*, TavrIO*) = 0;
  // The run ended at `step` with `code` before the engine: its input copies
  // and audit shadow are gone and nothing of it is consumed; the host
  // releases what it booked and reports the failed start.
  virtual void FailedStart(MAPSTORUN*, TavrIO*, RunStep /*step*/, int /*code*/) {}
  // ---- After the engine ----
  // True while the host stops: a run that failed then was ended by the stop,
  // not by its data, and is settled as if every card rolled back.
  virtual bool Stopping() { return false; }
  // From the clean-up to the settled placement: a stop that comes then lets
  // the run finish settling (waits for peers keep their own deadlines).
  virtual void Settling(bool /*on*/) {}
  // After the cards' clean-up; cutShort as above.
  virtual void CleanedUp(MAPSTORUN*, TavrIO*, int /*code*/, bool /*cutShort*/) {}
  // The outcome, before anything is consumed (status, failure reports).
  virtual void Judged(MAPSTORUN*, TavrIO*, int /*code*/, bool /*success*/, int16_t /*shown*/) {}
  // What the settlement could not finish: inputs RUN sub-maps read whose
  // removal failed (with the errno), and sources that failed to settle
  // after the outputs stood (each stays); and the warnings the run's
  // adapters answered with, whatever the run's outcome.
  struct Leftovers {
    std::vector<std::pair<std::string, int>> inputs;
    std::vector<std::string> sources;
    std::vector<std::string> warnings;
    // An input stayed by failure and no record of the run's commit is on
    // disk: the next start knows nothing of the run, and the input runs
    // again.
    bool unrecorded = false;
    // Of a run that failed: adapter outputs whose commit had gone through.
    std::vector<std::string> committed;
  };
  // Once the inputs are consumed and the outputs settled.
  virtual void Consumed(MAPSTORUN*, TavrIO*, bool /*consumed*/, const Leftovers&) {}
};

// The outcome of a settled run.
struct SettledRun {
  int code = 0;        // the code after the clean-up
  bool success = false;
  int16_t shown = 0;   // the code as the warning mask shows it
  // Its inputs were consumed as after a success: it succeeded, or its
  // outputs stood and only a source failed to settle after them.
  bool consumed = false;
};

// Names the run's folders and files: the map's folder checked (never
// entered), work, trace, audit and engine file names made, the run's unique
// number taken, and its plain work-file prefix claimed in `work` (held until
// the run's work files are gone). 0, or kIoInvMapDir when the map's folder
// cannot be reached: nothing of such a run may start.
int EnterMapFolder(MAPSTORUN* m, qrx::cardio::PlainWorkClaim* work);

// What LiveMapRun did: started says the engine ran (settled then holds the
// outcome); otherwise the run failed to start at `step` with `code`.
struct LivedRun {
  bool started = false;
  RunStep step = RunStep::kBooking;
  int code = 0;
  SettledRun settled;
};

// Takes a prepared run (EnterMapFolder done, I/O table made, cards and
// overrides set) from its booking to its settlement. The codes of a failed
// start: booking kMapResourceMgrFail; shadows kMapNoMemory when a shadow's
// name could not be stored, kIoShadow when an input could not be copied;
// audit kMapOpenAuditFail; map objects kMapNoMemory.
LivedRun LiveMapRun(MAPSTORUN* m, TavrIO* io, RunHooks& hooks);

// Settles a map the engine ran (engine: its code) through the steps above.
// stepCutByStop: the stop cut a retry pause of the run before the engine
// returned (see sysio/retry_pause.h); the run is then cut short, rolled back
// whatever the engine's code, and a success becomes kMapUserAborted.
SettledRun SettleMapRun(MAPSTORUN* m, TavrIO* io, int engine, RunHooks& hooks, bool stepCutByStop);

// Settles a map that never reached the engine (its shadows could not be
// made, or a step before failed): nothing is consumed, no output placed.
void SettleUnstartedRun(MAPSTORUN* m);

// When an adapter output of the event run on this thread first went out for
// good (0: none since ForgetCommittedOnThisThread): a mail the gateway took,
// a put committed. The host lets such a run go on through a stop for a
// while, so that it settles as usual instead of being cut short with its
// sends behind it, and never says of it that nothing was written.
time_t CommittedOnThisThreadSince();
// A new event run on this thread: nothing of it went out yet.
void ForgetCommittedOnThisThread();

}  // namespace commandrun
