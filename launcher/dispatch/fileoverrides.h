// Card settings of an event run: the watch's card settings and the names
// the trigger events supplied replace the map's own card settings.
#pragma once

#include "launcher/dispatch/threadparam.h"
#include "runtime/cardio/maprun_records.h"

extern "C" {
// Applies the watch's cards to the card array of the instance's run record
// (tp->lpRun). 1 when the run is prepared, 0 on failure.
int DoFileOverrides(THREADPARAM* tp, TavrIO* io);
}
