// Services that the I/O callbacks reach in other parts of the runtime and the
// platform (adapter get and put, card clean-up, the audit burst lines, the
// platform map object, the adapter-name conditions, the file-lock registry
// and the statistics). The callbacks call them through this one table so that
// each provider installs its function when it is linked in; an empty slot has
// a documented fallback, listed beside it.
// Threads: an install may come at any time on any thread. A reader loads
// the table once (GetMapRunServices) and calls through it; the table it got
// stays whole and valid for the life of the process, and an install made
// meanwhile shows from the reader's next load on.
#ifndef QRX_RUNTIME_CARDIO_MAPRUN_SERVICES_H
#define QRX_RUNTIME_CARDIO_MAPRUN_SERVICES_H

#include <stdint.h>

#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FunctionFailure;

typedef struct MapRunServices {
  // Fetches an adapter card's input into the handle item; 0 = failure.
  // Empty: the adapter is not found (-99999, "AdptAdaptNotFound").
  int (*GetInputBuffer)(const char* cmd, TavrIOState* st, int item);
  // Puts an adapter card's output; 0 = failure. Empty: as GetInputBuffer.
  int (*SetOutputBuffer)(const char* cmd, TavrIOState* st, int item);
  // Card clean-up; returns the run's code. Empty: the status unchanged.
  int (*DoCleanup)(MAPSTORUN* m, TavrIO* io, int status, int flag, int card);
  // Audit burst header and status lines. Empty: nothing is written.
  void (*DoBurstHeader)(TavrIO* io);
  void (*DoBurstStatus)(TavrIO* io, int code);
  // Adapter-name condition test (6 stream card, 7 keeps data). Empty: the
  // adapter-name library.
  int (*AdptTestCondition)(int type, int condition);
  // Platform map object: listener events and integer properties. Empty: none.
  void (*MapReportEvent)(void* map, int event, int a, int b);
  void (*MapSetIntProperty)(void* map, int id, int index, int value);
  // Event-server statistics (kind 6 = a file wait). Empty: nothing counted.
  void (*DoStat)(int kind, int delta, struct THREADPARAM* instance);
  // Message-log line of an event-server instance. Empty: not logged.
  void (*LogMsg)(int msgId, struct THREADPARAM* instance, const char* source,
                 const char* text);
  // File-lock registry access check: mode 1 read, 2 write, 3 release;
  // *result 4 granted, 5 released, 6 busy; -1 registry error.
  // Empty: the runtime's own registry (tavrFAC).
  int (*FileAccessCheck)(int fd, int mode, int* result, const char* path);
  // Adapter-name text: kind 2 short name, 5 library, 8 get, 9 put function.
  // Empty: the adapter-name library.
  int (*GetAdptString)(char* buf, int type, int kind, int size, int* len);
  // A failed function of an event-server run: the statistics fill in the
  // watch and instance, keep the record and count it (DoStat 14). Empty:
  // nothing is counted.
  void (*FunctionFailed)(struct THREADPARAM* instance, const struct FunctionFailure* f);
  // Alias resolution of a run location in place (260 bytes); a masked text,
  // when the alias library gives one, goes into masked (260 bytes). Empty:
  // the run's alias table (its RUN parent's or the process table mrah).
  void (*ResolveLocationAlias)(MAPSTORUN* m, char* path, char* masked);
  // Execution audit line of the run summary. Empty: nothing is written.
  void (*WriteAuditMsg)(TavrIO* io, const char* time, int code, uint32_t failMask);
  // Event-server instance hooks. SetPendingFile points the instance's
  // pending file name at a file whose lock is awaited (NULL when the wait
  // ends); JournalActive says whether the instance keeps a file-adapter
  // journal (output card files are then flushed at close); EventServerTrace
  // copies the watch's adapter trace record into the instance and names its
  // trace file. Empty: nothing is recorded, no journal, no trace.
  void (*SetPendingFile)(struct THREADPARAM* instance, const char* path);
  int (*JournalActive)(struct THREADPARAM* instance);
  void (*EventServerTrace)(MAPSTORUN* m);
  // The exit-library table: emptied at start, released at process exit.
  // Empty: nothing to do.
  void (*InitLibExit)(void);
  void (*FreeLibExit)(void);
  // Event-server run hooks. RunStarted: the map's shadow files exist and the
  // engine is about to run; RunEnded: the run is over and its consumed inputs
  // are deleted (only after a RunStarted). OutputStatus: an output of an
  // event-server instance is about to have (status 5) or has had (6) its
  // shadow renamed to its target; index is its journal index. Empty: nothing
  // (command runs).
  void (*RunStarted)(MAPSTORUN* m);
  void (*RunEnded)(MAPSTORUN* m);
  void (*OutputStatus)(struct THREADPARAM* instance, int status, uint16_t index);
  // Non-zero when input card `card` (0-based) of the run is a trigger card of
  // the instance's watch. Empty: no card is.
  int (*IsTriggerCard)(struct THREADPARAM* instance, int card);
  // The run's progress (nProgressCode, nProgressCard, szProgressText)
  // changed outside the engine's status calls: an input read that may wait
  // has begun. Called on the run's thread. Empty: nothing is told.
  void (*RunProgress)(MAPSTORUN* m);
  // A RUN sub-map of an event-server run is about to write an output in
  // the folder `dir` (absolute, or as the card names it): the host records
  // the folder durably before the first shadow lies there, so that its next
  // start finds what a killed run left in it. Called on the run's thread.
  // Empty: nothing is recorded.
  void (*SubMapOutputFolder)(const char* dir);
  // A RUN sub-map of an event-server run starts (start 1) or has cleaned up
  // (start 0): the host writes its banner into the map adapter trace of the
  // instance the run belongs to, when that trace goes into a file; 1 when
  // written. Called on the run's thread. Empty: no banner.
  int (*SubRunTraceBanner)(struct THREADPARAM* instance, const char* mapPath, int start);
} MapRunServices;

// Installs the table (copied); NULL restores the fallbacks.
void SetMapRunServices(const MapRunServices* services);
// Changes the installed table in one step: `edit` gets a copy of the table
// now installed and the copy is installed when it returns. A host that fills
// or replaces some slots uses this, so that two hosts installing at the same
// moment both keep their slots. `edit` must not install itself.
void EditMapRunServices(void (*edit)(MapRunServices* services, void* context), void* context);
// The installed table; never NULL, never changed once returned.
const MapRunServices* GetMapRunServices(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_RUNTIME_CARDIO_MAPRUN_SERVICES_H
