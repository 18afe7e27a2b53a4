// Why a map run failed, in words: the function that stopped the map, else
// the card that failed it with that card's own text. A RUN sub-map's result
// carries it, so that the report of the outermost run names the sub-map's
// card and the adapter's reason (a limit and its setting, say), not only
// the sub-map's return code.
#pragma once

#include <string>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

namespace commandrun {

// The reason of a failed run, while its I/O table is still open; "" when
// neither the engine nor a card gave one. `engine` is the engine's code.
std::string RunFailureText(const MAPSTORUN* m, TavrIO* io, int engine);

// Collects the failure text of the map runs made on this thread while it
// lives (a RUN exit's sub-run), restoring the collector it replaced, since
// a sub-run may itself run sub-maps.
class RunFailureCollector {
 public:
  RunFailureCollector();
  ~RunFailureCollector();
  RunFailureCollector(const RunFailureCollector&) = delete;
  RunFailureCollector& operator=(const RunFailureCollector&) = delete;
  const std::string& text() const { return text_; }

  // Records the latest map's outcome with the innermost collector, if any:
  // a success clears what an earlier map of the request left.
  static void Note(const std::string& failure);

 private:
  std::string text_;
  RunFailureCollector* outer_;
};

}  // namespace commandrun
