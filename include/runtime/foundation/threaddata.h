// Data kept per thread: its API reference number, which debug records and
// abort reports print, and optionally a pointer to its status record, so that
// the abort report can read that record when a fatal signal comes in.
// Threads: every call works on the calling thread's own slots; key creation
// and the number counter are serialised by gmtThreadData.
#pragma once

#include "runtime/foundation/critsect.h"

#ifdef __cplusplus
extern "C" {
#endif

extern CRITICAL_SECTION gmtThreadData;
// The slot of the thread that set up its data last (see initThreadSpecificData).
extern int* gpnTsd;
// Points at the once flag of the API-reference key; the runtime stop clears
// the flag through it so that the next start creates a fresh key.
extern int* gpnOncePerKey;
// 1 once the first thread has set up its data; readers use 0 before that.
extern int gnInitTsdIsDone;

// What the abort report reads of a thread that registered a status record.
// The run records are the runtime's own (opaque here); the event server
// installs gpfnAbortRunDetails to describe them.
typedef struct TavrThreadStatus {
  const char* pszSection;  // section text, or null
  int nWatchIndex;         // index into the watch list, -1 for none
  void* pCurrentRun;       // the thread's current run record, or null
  void* pSubRun;           // the run record of a RUN sub-map, or null
  const char* pszComponent;  // the watch's component name, or null
} TavrThreadStatus;

// The 16-byte holder kept per thread under the status key; its first word
// points to the thread's status record.
typedef struct TavrTsdHolder {
  TavrThreadStatus* pStatus;
  void* pReserved;
} TavrTsdHolder;
#ifdef __cplusplus
static_assert(sizeof(TavrTsdHolder) == 16, "status holder is 16 bytes");
#endif

int initThreadSpecificData(int** slot);     // 0, or -1
void newApiRef(int* slot);
int threadSetSpecificData(int* slot);       // platform result, 0 ok
int threadGetSpecificData(int** slot);      // 0 and the slot, or -1
// The calling thread's API reference, 0 when it has none.
int tavrGetApiRef(void);

int genTsdKeyCreate(void);                  // 0, or 188
int genTsdAlloc(TavrThreadStatus* record);  // 1 ok, 0 failure
int setGenTsd(TavrThreadStatus* record);    // 1 ok, 0 failure
int getGenTsd(TavrTsdHolder** holder);      // 1 and the holder, or 0
int genTsdDestructor(void);                 // platform result

#ifdef __cplusplus
}
#endif
