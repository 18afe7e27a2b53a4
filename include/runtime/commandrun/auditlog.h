// Writes a map run's audit log, an XML-like document that goes through the
// run's I/O table and so may end up in a file, a shadow file or memory: the
// start header, a Burst element for each burst kept, the execution summary
// with one report per card, the map and card settings, and the trailer, which
// drops, moves or appends the shadow. It also writes the opening and closing
// banners of an event-server instance's map adapter trace. Every value taken
// from a run (paths, command text, messages, adapter names) is XML-escaped.
// Threads: one run's log is written by the thread that runs the map; the
// titles are set once before any run.
#ifndef QRX_RUNTIME_COMMANDRUN_AUDITLOG_H
#define QRX_RUNTIME_COMMANDRUN_AUDITLOG_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

#ifdef __cplusplus
extern "C" {
#endif

// The process titles shown in the Platform element: normal runs and RUN
// sub-runs (e.g. "Launcher for ", "RUN Function for "); the platform name
// follows. Call before runs begin.
void SetAuditTitles(const char* normal, const char* runExit);

// All take the run's I/O table (state, map record and audit handle reached
// through it) and return 1. A table without a map or audit handle is left
// alone.
int DoAuditLogHeader(TavrIO* io);
int DoAuditLogTrailer(TavrIO* io);
int DoBurstHeader(TavrIO* io);
int DoBurstEnd(TavrIO* io);
int DoBurstStatus(TavrIO* io, int16_t code);
// Takes back a burst header that no burst followed: the first read of a
// burst writes it, and a read that finds the burst inputs dry ends the map
// without that burst. Called before the run's summary.
int DropUnrunBurstHeader(TavrIO* io);
int WriteAuditMsg(TavrIO* io, const char* elapsed, int code, uint32_t failMask);
int DoMapSettings(TavrIO* io);
int DoCardSettings(TavrIO* io);

// Settles what is reported for every card (size, time stamp, message,
// return code) and, with write 1, writes the card reports and the WorkArea.
int DoAuditPlus(TavrIO* io, int write);
// Puts the handle's time stamp and shown byte count in the card's monitor
// area (20 bytes from offset 2089).
int DoLauncherBLF(CARDINFO* card, TavrIOHandle* handle);
// "Month d, yyyy" of t in local time into buffer (at least 32 bytes).
int GetDate(char* buffer, time_t t);
// Text before the last '/' into dir and after it into file (each at least
// 260 bytes); 1, or 0 when a piece does not fit (both then empty).
int SplitDirectoryAndFile(const char* path, char* dir, char* file);

// Whether the audit log's own name may take the run's log (1) or not (0),
// at every RUN depth: the finished shadow is renamed over that name, which
// would replace in one step whatever stands there. The name passes the one
// placement (sysio/placement.h) first; a refusal is the run's reason,
// noted before anything is written.
int AuditNamePlaced(MAPSTORUN* m);

// The map adapter trace record of an event-server watch.
typedef struct MapAdapterTraceRecord {
  uint32_t dwWatch;       // 0
  uint8_t byMode;         // 4: 1 on, 2 off, 3 into the file below
  uint8_t bySwitch;       // 5: 2 = append
  char szFile[262];       // 6
} MapAdapterTraceRecord;

// Writes a start or end banner for a top-level or RUN map into the record's
// file. 1 when written, 0 when the record does not trace into a file or the
// file cannot be opened.
int WriteMapAdapterTrace(const MapAdapterTraceRecord* rec, int instance, const char* mapPath,
                         int topLevel, int start);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(MapAdapterTraceRecord) == 268, "trace record is 268 bytes");
static_assert(offsetof(MapAdapterTraceRecord, szFile) == 6, "trace file at 6");
#endif

#endif  // QRX_RUNTIME_COMMANDRUN_AUDITLOG_H
