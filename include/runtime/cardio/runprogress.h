// Where a map run stands: the engine's status calls tell whether it is
// reading its inputs or building its outputs and how many outputs are built;
// the run keeps from them a progress code, the card in hand and that card's
// name, which a host shows to whoever asks about its running maps.
// Threads: called on the run's own thread (the engine calls its status
// procedure there); readers on other threads take their own copy under
// their own lock.
#ifndef QRX_RUNTIME_CARDIO_RUNPROGRESS_H
#define QRX_RUNTIME_CARDIO_RUNPROGRESS_H

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Progress codes: the same numbers as the map events that report the input
// and the output values.
enum { RUN_PROGRESS_NONE = 0, RUN_PROGRESS_INPUTS = 1, RUN_PROGRESS_OUTPUTS = 4 };

// Takes one status call of the engine (state: the run's I/O state; record:
// the engine's TavrMapStatus) into the run's MAPSTORUN. While inputs are
// read the card in hand is the last input; while outputs are built it is the
// output being built. The name is the file's last path part for file cards
// and the adapter's short name otherwise, so that no command text (which may
// hold a password) is shown. Returns the run's MAPSTORUN, or NULL when the
// state has none (nothing is kept then).
MAPSTORUN* NoteRunProgress(TavrIOState* state, const void* record);

// The run is about to read input card `card` (0-based) from a source that
// may keep it waiting (an adapter's get, an adapter's stream): the progress
// becomes "reading inputs" with that card in hand, so that whoever asks
// while the read waits sees where the run stands. Returns 1 when the
// progress changed (the host may then take a copy), 0 otherwise.
int NoteInputRead(MAPSTORUN* m, int32_t card);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_CARDIO_RUNPROGRESS_H
