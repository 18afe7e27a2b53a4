// RuleCleanup: a deferred adapter clean-up that a GET, PUT or database
// function, or a map-scope card read in a RUN sub-map, asks for. The map
// level that added it (its level) serves it at the end of that map.
// Threads: the run's thread and its RUN sub-runs (one thread).
#ifndef QRX_RUNTIME_EXITS_RULECLEANUP_H
#define QRX_RUNTIME_EXITS_RULECLEANUP_H

#include <stdint.h>

#include "runrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuleCleanup {
  void* hMapObj;          // platform object of the map the card belongs to
  void* hCardObj;         // card object (the temporary card of a function)
  void* hAdapterObj;      // adapter object
  CARDINFO* lpTempCard;   // temporary card of a function, freed after; NULL for cards
  void* lpv;              // adapter instance of the call
  void* lpAdaptParms;     // lpAdaptParms of the call
  void* lpContext;        // lpContext of the call
  int32_t bSource;        // 1 GET, database function or input card; 0 PUT or output
  int32_t bFunction;      // 1 a function's record, 0 a card's
  int32_t nLevel;         // wInUse of the list when added
  int32_t bDone;          // set by the clean-up that served it
  uint32_t uUnitSize;     // uUnitSize of the call
  uint16_t wExitIndex;    // exit-library entry; 0xffff resource manager
  uint16_t wAdapter;      // adapter kind
  // Exit-library entry of the call kept as its function (the table may
  // move, the function does not), and the card's command line.
  void (*lpfnExit)(void* ep);
  char* lpszCmdLine;      // malloc'd copy, freed with the record
  // A function served through a card session of its descriptor library
  // (qrx::adapters::CardSession): settled and released by the clean-up,
  // released (rolled back) with the record if no clean-up served it.
  void* lpAdapterSession;
} RuleCleanup;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
