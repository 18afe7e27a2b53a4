// Plain work files are named after the map alone ("<work dir>/<map>.I01"),
// so two runs of one map at the same time in one process would open, empty
// and remove each other's files. A run claims its plain work-file prefix for
// its length; a run that finds the prefix held by another run takes work
// files of its own instead (unique names, removed when it ends), as if it
// had asked for them.
// Threads: any; one claim belongs to the thread that runs its map.
#ifndef QRX_RUNTIME_CARDIO_WORKCLAIM_H
#define QRX_RUNTIME_CARDIO_WORKCLAIM_H

#include <string>

#include "runtime/cardio/maprun_records.h"

namespace qrx::cardio {

class PlainWorkClaim {
 public:
  PlainWorkClaim() = default;
  ~PlainWorkClaim();
  PlainWorkClaim(const PlainWorkClaim&) = delete;
  PlainWorkClaim& operator=(const PlainWorkClaim&) = delete;

  // REQUIRES: FixDirectories has named m's work files. Claims their plain
  // prefix, or, when another run holds it, switches m to unique names.
  // Runs with unique or in-memory work files claim nothing.
  void Take(MAPSTORUN* m);

 private:
  std::string prefix_;  // the claimed prefix; empty when none is held
};

}  // namespace qrx::cardio

#endif
