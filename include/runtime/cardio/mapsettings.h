// Preparing a map's run record from its execution settings (InitStuff) and
// the location-text rule shared by the trace and audit settings.
// Threads: the record belongs to the thread that builds it.
#ifndef QRX_RUNTIME_CARDIO_MAPSETTINGS_H
#define QRX_RUNTIME_CARDIO_MAPSETTINGS_H

#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Derives the run fields of m from m->exeOpts. With readCards set it first
// reads the map's cards and settings from the engine (the card array stays
// NULL when the map cannot be read; the engine's code is then in wResult).
void InitStuff(MAPSTORUN* m, int readCards);
// Drops a single final '/' unless the text has three characters or fewer.
void FixDirString(char* text);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
