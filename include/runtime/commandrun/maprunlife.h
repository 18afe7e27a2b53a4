// One map run's life cycle after the engine: the one place a run is
// settled, whoever drives it (a command-string run, a RUN sub-map, an event
// server's run). The driver prepares the map, opens its shadows and audit
// log and runs the engine; from the engine's code on, SettleMapRun does the
// rest in one order: a run the stop cut short rolled back, the cards cleaned
// up (outputs placed all or nothing, adapter outputs committed, sources
// settled: see cardoverrides.h), the run's sub-maps released, the audit
// trailer, the outcome judged, the inputs consumed (a RUN sub-map's handed up
// to its outermost map instead: handedup.h), the placement settled, the work
// files and the engine's result text released. What only the event server
// does (its status, its report of failures and of inputs it could not
// consume, its file journal) it adds through RunHooks.
// Threads: the run's thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cardio/maprun_records.h"

namespace commandrun {

class RunHooks {
 public:
  virtual ~RunHooks() = default;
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
  // after the outputs stood (each stays).
  struct Leftovers {
    std::vector<std::pair<std::string, int>> inputs;
    std::vector<std::string> sources;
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

// Settles a map the engine ran (engine: its code) through the steps above.
SettledRun SettleMapRun(MAPSTORUN* m, TavrIO* io, int engine, RunHooks& hooks);

// Settles a map that never reached the engine (its shadows could not be
// made, or a step before failed): nothing is consumed, no output placed.
void SettleUnstartedRun(MAPSTORUN* m);

}  // namespace commandrun
