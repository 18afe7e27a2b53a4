// Resource-name alias look-ups of a run: which alias table and context a run
// uses (its RUN parent's, or the process table), GetResourceAlias for outside
// callers, and the resolution of run locations.
// Threads: any run's thread; the alias library is thread-safe.
#ifndef QRX_RUNTIME_CARDIO_RESALIAS_H
#define QRX_RUNTIME_CARDIO_RESALIAS_H

#include "platform/qresname.h"
#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// The process's alias table (null when no alias file is loaded), owned here;
// the event server and the in-process API load it.
extern HRESALIAS mrah;

// The alias table of a run and its context: a RUN sub-run uses its parent's
// table (with its context only under the event server); other runs use the
// process table mrah with their instance's context.
HRESALIAS RunAliasTable(const RunRequest* rq, const char** context);

// Resolves the aliases of text into out (strlen(text) + 256 bytes). Exported
// for outside callers; nothing is returned.
void GetResourceAlias(const char* text, char* out, TavrIOState* st);

// Resolves a run location in place (260 bytes); the masked form, when the
// text held an alias, goes into masked (260 bytes). 1, or 0 when nothing was
// resolved (no table, or the library refused the text).
int ResolveRunLocation(RunRequest* rq, char* path, char* masked);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
