// Helpers shared by the exit handlers: the "adapter not found" result, a
// call of a library exit function with its failure records, and the run's
// clean-up list.
// Threads: the calling map thread.
#ifndef QRX_RUNTIME_EXITS_EXITSUPPORT_H
#define QRX_RUNTIME_EXITS_EXITSUPPORT_H

#include <string>

#include "exitparam.h"
#include "runtime/cardio/maprun_records.h"

namespace qrx::exits {

// The bundle text of "AdptAdaptNotFound" (at most 99 characters).
std::string NotFoundText();
// nReturn -99999 with the "AdptAdaptNotFound" text.
void SetNotFound(EXITPARAM* ep);
// The last n characters of a name, as debug records show library names.
std::string Tail(const char* s, size_t n);
// Calls function func of library lib with ep: 1 when nReturn ends 0 or
// positive, 0 on failure (nReturn untouched when the function is not found).
int CallLibraryExit(const char* lib, const char* func, EXITPARAM* ep);
// The clean-up list of a run: its request's list (the instance's own list
// for event-server runs, the parent's for RUN sub-runs).
MapObjectList* CleanupList(MAPSTORUN* m);
// Appends a deferred clean-up; false when the array cannot grow.
bool AddRuleCleanup(MapObjectList* list, const struct RuleCleanup& rec);
// A sub-map's platform map object about to be destroyed while a clean-up
// not yet served still needs it (a GET two RUN levels down is settled by
// the outermost map): the list keeps it instead, and the outermost map
// destroys it once every clean-up is served. True when kept.
bool KeepMapObjectForCleanups(MapObjectList* list, void* mapObj);
// Destroys the map objects the list kept.
void DestroyKeptMapObjects(MapObjectList* list);

}  // namespace qrx::exits

#endif
