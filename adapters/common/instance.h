// AdapterInstance: the record one card's calls of the e-mail adapter work on.
// The runtime library reads and writes its logs, option texts, work files and
// end-of-job state; the mail core its message options and state. It is
// allocated zero-filled (calloc) and freed by _terminst.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "exitparam.h"
#include "log.h"
#include "tavriobuf.h"

struct MailCoreInfo;
struct WSInfo;

struct AdapterInstance {
  void* adapterObject;        // platform adapter object; never set by our hosts
  LogInfo trace;
  LogInfo audit;
  LogInfo* sharedTrace;       // trace of the instance whose session we took over
  int32_t sessionShared;      // session is another instance's: never freed here
  WSInfo* session;            // socket context (owned unless sessionShared)
  char workFile[260];
  char workFile2[260];
  char traceFile[260];
  char auditFile[260];
  // trace switches
  int32_t traceFound, traceNew, traceAppend, traceVerbose, traceSummary;
  int32_t deferLog;           // option pass neither starts the trace nor dumps options
  int32_t traceShowTime, traceShowDate, traceVisual, traceErr, tracePgmr, traceExtended,
      traceShowPid, traceShowTid;
  // audit switches
  int32_t auditFound, auditNew, auditAppend, auditVerbose, auditSummary;
  int32_t eojDone;            // end of job already ran its closing steps
  EXITPARAM* record;          // call record of the current call
  FILE* workStream[2];        // open streams of the two work files
  int32_t workFileUnnamed;    // the first work file lives in memory: nothing to delete
  int32_t keepFound;
  char keep[20];
  int32_t keepLocal, keepServer;
  uint32_t retryCount, retryInterval, rollback;
  // option source texts (values of kind 0 point into them)
  char* envText;
  char* cmdText;
  char* intText;
  char* iniText;
  char* iniText2;
  char* echo;                 // -echo value (not NUL-terminated) and its length
  int32_t echoLen;
  int32_t helpFound;
  char* helpText;             // generated help text
  char* optionNotes;          // refused option files, written once the trace opens
  // The option files as one call read them (comments removed; null when
  // absent or refused), so that a second option pass of the same call parses
  // them again without reading them again. Valid while `optionFilesKept`.
  int32_t optionFilesKept;
  char* keptIniText;
  char* keptIniText2;
  // Why an option file of this call was too large to be read whole (null
  // when none was): the card is refused with it, in every option pass.
  char* optionFileRefusal;
  int32_t reusedConn, hostManaged, moreBursts, burstCount;
  int32_t fetchUnit, burst, fromRule, source;
  tavriobuf* cardBuf;
  int32_t direction;          // 1 receive, 0 send
  char subject[512];
  char* text;                 // -text value, later the whole message text
  int32_t textLength;         // bytes of `text` (card data may hold NULs)
  char attach[260];
  char attname[260];
  int32_t attachFound, attnameFound, textFound, receiptFound;
  char user[64];
  char pass[64];
  int32_t anyFound, allFound, headerFound, hdrPlusFound;
  MailCoreInfo* app;          // the instance's own operation table
  MailCoreInfo* mci;          // the table in effect (nested during a routed call)
};

// Direction values.
enum { DIRECTION_SEND = 0, DIRECTION_RECEIVE = 1 };
