// File adapter (libt4file): the event server's partner for file sources. It
// keeps a journal of the runs in progress (which triggering input files a run
// consumes, which output files and audit log it writes, how each output's
// shadow file replaces its target, when the run ends), takes the listening
// settings of the file triggers, and deletes a file card's source on request.
//
// Every entry takes one call record, an EXITPARAM (808 bytes, dwSize 808 for
// the fields at offset 432 and beyond), and returns 0 on success or -1 when
// the record is missing or incomplete (also written to nReturn). The callers
// do not act on the results. The library is loaded at run time by base name
// ("t4file") and its four entries are looked up by name.
//
// Threads: every entry may be called from any thread; calls are serialised
// inside the library. A journal block belongs to one run and is read during
// the call only.
//
// The journal. Lines go to the file named by the environment variable
// QRX_T4FILE_JOURNAL when it is set (read at every call), else to
// "t4file.journal" in the directory given by SetJournalDir (nothing is written
// before that). The file is created with mode 0600, never through a symbolic
// link, and each call's lines are appended with one write. Lines are
// "<what> <key>=<value> ...": numbers in decimal, texts with '\\', newline and
// space written as "\\\\", "\\n" and "\\s", a null text as "-":
//   SetJournalDir dir result
//   SetT4FileExtras log marker listen sleep scanwait trigger result
//   JournalFileTrigger instance op index inputs outputs result
//     op 1 (start of run) is followed by one line per entry:
//       JournalInput instance index name size mtime
//       JournalOutput instance index name actual status action
//     op 2 (an output's status changed) by the JournalOutput line of the
//     entry at `index` (wCardNum); op 3 (end of run) by nothing.
//   FileDelete name result
// When SetT4FileExtras names a log file, each later call also appends a line
// "<run marker> <the journal line>" to it.
#ifndef QRX_PLATFORM_T4FILE_H
#define QRX_PLATFORM_T4FILE_H

#include "qrx_static_assert.h"
#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "platform/tavrrmgr.h"  // T4FileExtras
#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// One journaled input: the triggering file as the run found it (24 bytes).
typedef struct T4FileJournalInput {
  char* lpszName;          // 0: the input's file name (the run's card record)
  int32_t nSize;           // 8: size in bytes, 0 when it could not be examined
  uint8_t byReserved[4];   // 12
  int64_t tModified;       // 16: modification time, seconds since the epoch
} T4FileJournalInput;

// One journaled output, or the audit log (24 bytes).
typedef struct T4FileJournalOutput {
  char* lpszName;          // 0: the target's file name
  char* lpszActualName;    // 8: the file written (a shadow), or null
  uint16_t wStatus;        // 16: 0 at start, 5 before and 6 after the rename
  uint16_t wActionIndex;   // 18: the card's action index (0 for the audit log)
  uint8_t byReserved[4];   // 20
} T4FileJournalOutput;

// The journal block of one run (32 bytes), passed in EXITPARAM lpDataToApp.
typedef struct T4FileJournal {
  uint32_t dwReserved;               // 0: 0
  uint16_t wInputs;                  // 4: input entries
  uint16_t wOutputs;                 // 6: output entries (audit log last)
  T4FileJournalInput* lpInputs;      // 8
  T4FileJournalOutput* lpOutputs;    // 16
  int32_t bActive;                   // 24: 1 while the run's journal is open
  uint8_t byReserved[4];             // 28
} T4FileJournal;

// Operations of JournalFileTrigger (EXITPARAM wScope).
#define T4FILE_OP_START 1
#define T4FILE_OP_STATUS 2
#define T4FILE_OP_END 3

// lpszMapDirectory: the journal directory (copied). Needs dwSize 808.
QRX_EXPORT int SetJournalDir(EXITPARAM* call);

// dwMapInstance: the run's instance; lpDataToApp: its T4FileJournal; wScope:
// the operation; wCardNum: the output entry's index for operation 2. Needs
// dwSize 808 and a block; -1 for an unknown operation or an index out of range
// (the call is journaled all the same).
QRX_EXPORT int JournalFileTrigger(EXITPARAM* call);

// lpv: a T4FileExtras (the texts are copied).
QRX_EXPORT int SetT4FileExtras(EXITPARAM* call);

// lpszCmdLine: the file to delete (a regular file or a link; never a
// directory). 0 when it was deleted or was not there, -1 otherwise.
QRX_EXPORT int FileDelete(EXITPARAM* call);

#ifdef __cplusplus
}  // extern "C"
#endif
QRX_STATIC_ASSERT(sizeof(T4FileJournalInput) == 24, "T4FileJournalInput size");
QRX_STATIC_ASSERT(offsetof(T4FileJournalInput, nSize) == 8, "nSize");
QRX_STATIC_ASSERT(offsetof(T4FileJournalInput, tModified) == 16, "tModified");
QRX_STATIC_ASSERT(sizeof(T4FileJournalOutput) == 24, "T4FileJournalOutput size");
QRX_STATIC_ASSERT(offsetof(T4FileJournalOutput, lpszActualName) == 8, "actual");
QRX_STATIC_ASSERT(offsetof(T4FileJournalOutput, wStatus) == 16, "wStatus");
QRX_STATIC_ASSERT(offsetof(T4FileJournalOutput, wActionIndex) == 18, "action");
QRX_STATIC_ASSERT(sizeof(T4FileJournal) == 32, "T4FileJournal size");
QRX_STATIC_ASSERT(offsetof(T4FileJournal, wInputs) == 4, "wInputs");
QRX_STATIC_ASSERT(offsetof(T4FileJournal, wOutputs) == 6, "wOutputs");
QRX_STATIC_ASSERT(offsetof(T4FileJournal, lpInputs) == 8, "lpInputs");
QRX_STATIC_ASSERT(offsetof(T4FileJournal, lpOutputs) == 16, "lpOutputs");
QRX_STATIC_ASSERT(offsetof(T4FileJournal, bActive) == 24, "bActive");

#endif  // QRX_PLATFORM_T4FILE_H
