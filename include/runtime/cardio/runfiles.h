// Names of a run's files: the map directory and base name, the work-file
// base and suffixes, the engine's .hfn file, the trace file, the audit log
// and its shadow; the run's time texts and summary; and what is deleted
// after a run. Every path is resolved against explicit directories: a run
// never changes the process's working directory, so concurrent runs cannot
// see each other's directory.
// Threads: a map record belongs to the thread that runs it.
#ifndef QRX_RUNTIME_CARDIO_RUNFILES_H
#define QRX_RUNTIME_CARDIO_RUNFILES_H

#include <stdint.h>

#include "runtime/cardio/maprun_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets szMapDir (no trailing '/') and szMapBase from szMapPath. 0 when the
// path has no directory or the directory is not one.
int GotoMapDirectory(MAPSTORUN* m);
// GotoMapDirectory without the look at the directory: for a caller that
// found the map itself at its path, which shows the directory reached.
int SplitMapPath(MAPSTORUN* m);
// Splits a path; every output may be NULL and holds at least 260 bytes.
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext);
// Derives the work base, .hfn, trace and audit names. 1, or 0 when a name
// does not fit its 260-byte field.
int FixDirectories(MAPSTORUN* m);
// After FixDirectories, for a run with plain work files: names them after
// the run instead of the map alone (unique names, removed after the run).
// 1, or 0 (nothing changed) when the work files are not plain or the name
// does not fit.
int UseUniqueWorkName(MAPSTORUN* m);
// Resolves a location in place (aliases, then against dir); which 1 audit,
// 2 trace, 3 work. 0 when the result does not fit.
int ResolvePath(MAPSTORUN* m, char* path, const char* dir, int which);
int CreateAuditShadow(MAPSTORUN* m);
// The descriptor a file handle of the run writes through (the handle's
// own, valid until the handle is closed), or -1 for a handle in memory or
// none: a file the run made is placed from it, never by its name again.
int RunFileDescriptor(TavrIOState* st, int32_t h);
// Closes the writer's descriptor an output's record keeps (SyncOutput in
// tavrio_close.cpp), if any: when the record's shadow name is released.
void ReleaseShadowDescriptor(CardRunRecord* r);
// Milliseconds of the wall clock in 32 bits, also stored at *out; -1 (and
// *out untouched) when the clock cannot be read.
int32_t GetMSTick(uint32_t* out);
// "s.mmm" of a millisecond count; out holds at least 32 bytes. 1.
int GetTimeBuf(MAPSTORUN* m, char* out, uint32_t seconds, uint32_t milliseconds);
void DoReturnCode(MAPSTORUN* m, TavrIO* io, int code, uint32_t seconds, uint32_t ms);
int DoDelFlagsForRM(TavrIO* io, uint8_t* flags);
// Removes the sources a run consumed (cards whose OnSuccess deletes, after a
// success or for OnFailure Commit). An input file goes only while its name
// still stands for the file the run read (see NoteInputFileRead): a file
// renamed over it during the run is a new arrival and stays, and so does one
// written to in place (bInputChanged). A removal that fails leaves its errno
// in the card's nConsumeError.
int DeleteIOfiles(TavrIO* io, int success);
// Removes an input file that a run read, only while its name still stands
// for that file as read (device, inode, size, change time). 0 when removed
// or left as a different file, else the errno of the failed removal.
int ConsumeInputFile(const char* path, uint64_t dev, uint64_t ino, uint64_t size, int64_t ctimeNs);
// Records the file (device, inode) an input file card reads; a second,
// different file marks the card as having read no one file.
void NoteInputFileRead(CardRunRecord* r, uint64_t dev, uint64_t ino);
// Records the size and change time of that file as the run read it (after
// NoteInputFileRead); a second, different version marks the card as having
// read no one file. An input is consumed only while its version is known
// and unchanged: one changed in place during the run gets bInputChanged.
void NoteInputFileVersion(CardRunRecord* r, uint64_t size, int64_t ctimeNs);
void DeleteWorkFiles(MAPSTORUN* m);
int HasReuseWFOn(const char* name, TavrIOState* st);
// Work-file suffix of the k-th card of a side (k from 1): "I07", "O00", "I0A".
void WorkFileSuffix(int input, int k, char out[4]);
// Card number (from 1, inputs first) a work-file name encodes; 0 for none.
uint16_t GetIOfromName(const char* name, int inputs);
// Handle item of card index j (inputs first), 0 when the card has none.
int32_t FindIOindex(TavrIO* io, int32_t card);

// The process's run marker "_<pid><seconds>_" and unique-file counter.
extern char szPIDandTIME[64];
extern uint32_t uUniqueFile;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
