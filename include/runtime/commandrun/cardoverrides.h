// Preparing a map's cards for a run: the run's override records merged into
// the engine's card information, one CardRunRecord per card (side, number,
// OnSuccess action, rollback, retries, scope), echo input texts turned into
// echo data, file names made absolute, backup paths composed; then shadow
// files for file cards, and the card clean-up after the run that moves,
// deletes or keeps them.
// Threads: a map's records belong to the thread that runs it.
#ifndef QRX_RUNTIME_COMMANDRUN_CARDOVERRIDES_H
#define QRX_RUNTIME_COMMANDRUN_CARDOVERRIDES_H

#include <stdint.h>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 done, 0 failure (no cards, no memory, an adapter without names).
int OverrideCards(MAPSTORUN* m, TavrIO* io);
// Shadow files for every file card: outputs are written beside their target
// and moved into place after the run; inputs marked for it are read from a
// copy. 1, or 0 when a name cannot be stored or an input copy fails (the
// run must not go on: the map would read a partial copy).
int DoShadows(MAPSTORUN* m, TavrIO* io);
int CheckForShadowFile(MAPSTORUN* m, TavrIOState* st, int card);
// Removes the input copies made for a run that will not start and frees
// every card's shadow name.
void DropShadows(MAPSTORUN* m, TavrIO* io);
// 1 when `to` holds a full copy of `from`, else 0.
int CopyShadowFile(MAPSTORUN* m, TavrIOState* st, const char* from, const char* to);
// lpszActualName of a database card becomes a copy of text. 1, or 0.
int DoDBoverride(MAPSTORUN* m, int card, const char* text);
// The adapter command text "library,function,resource" of a named-adapter
// card. 1, or 0 when the adapter has no names.
int GetAdapterShadow(MAPSTORUN* m, int card, int type);
int DummyDelete(EXITPARAM* ignored);
// Card i's text becomes an echo input item (a copy of the text, its card
// number) and the card reads the echo placeholder. 1, or 0 on no memory.
int AddEchoInput(MAPSTORUN* m, int card);
void FreeMaskedAliasesCommandLines(MAPSTORUN* m);

// Settles the cards after the map (final 1), a burst or a card-scope card
// (final 0): shadows are moved into place, deleted or kept, and at the end
// of the map the file cards' backups are written. Returns the
// map's code after clean-up (75/76 when a card cannot be settled).
int DoCleanup(MAPSTORUN* m, TavrIO* io, int code, int final, int card);
// At the end of the map DoCleanup places the outputs all or nothing and
// keeps that placement until the run's inputs are consumed: the host calls
// this after DeleteIOfiles (and it is safe to call again, or on a map that
// placed nothing).
void SettleOutputs(MAPSTORUN* m);
// An input of the run could not be removed after its outputs stood: the
// run's placement journal stays past SettleOutputs (one of its commit alone
// is written for a run that kept none), so that the next start removes the
// input rather than run it again. 0 when no such journal is on disk.
int KeepPlacementJournal(MAPSTORUN* m);
// The inputs the placement's commit claimed (moved aside) go: the host
// calls this once the clean-up (and the backups that read them) is done,
// before DeleteIOfiles, which then leaves them be.
void ConsumeClaimedInputs(MAPSTORUN* m);
// A run that was ended from outside (the server stopping) rather than by
// its data: every card is settled as OnFailure Rollback, so that the
// clean-up of the failed map consumes no source and places no output.
void RollBackEveryCard(MAPSTORUN* m);
// 1 when the last end-of-map clean-up on this thread failed an output step
// because a stop cut its retries, and so rolled every card back (the run
// was cut short by the stop); else 0.
int CleanupCutByStop(void);
// Moves (or appends) the actual file to the target, an output synced to disk
// before and its folder after. 0, or -99998 with errno set to the failed
// step's error and the actual file kept, so that a retry can still succeed.
int RenameShadowFile(TavrIOState* st, MAPSTORUN* m, const char* actual, const char* target,
                     int input, int append, int card);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_CARDOVERRIDES_H
