// The option engine: tables of FlagDef records, the splitter of option texts
// (plain and XML form), matching with prefixes and glued sub-options, the
// five option sources of an adapter and the step that opens its logs.
#pragma once

#include <stdint.h>

#include <string>

#include "instance.h"
#include "log.h"
#include "qrx_export.h"

extern "C" {

typedef struct FlagKeyword {
  const char* keyword;
  int32_t value;
} FlagKeyword;

typedef struct FlagDef {
  const char* name;          // "-word"; FLAG_CATCHALL marks the catch-all entry
  const char* abbrev;        // second word; null, "" or "-" for none
  int32_t* found;            // set to 1 at instance*maxCount+occurrence
  int32_t size;              // value kind: 0 pointer into text, -1 heap, -2 int, >0 buffer
  void* values;              // where values go; null: the option takes no value
  void** valuesOut;          // receives `values` after a reallocation
  int32_t count;             // occurrences since the last reset
  int32_t maxCount;          // slots per instance; 0 unlimited (values grow)
  int32_t* countOut;         // receives `count` after each occurrence
  struct FlagDef* subFlags;  // sub-options
  uint32_t status;           // FLAGSTAT_* bits
  int32_t* lengths;          // length of each stored value
  int32_t** lengthsOut;      // receives `lengths` after a reallocation
  const char* description;   // help text; entries without one are not listed
  const FlagKeyword* keywords;  // kind -2: accepted words and their numbers
} FlagDef;

#define FLAG_CATCHALL ((const char*)1)

static const uint32_t FLAGSTAT_PREPARED = 0x1;
static const uint32_t FLAGSTAT_GLUED = 0x2;
static const uint32_t FLAGSTAT_ECHO = 0x4;
// Sub-options may also follow the option's value (set by the table's
// builder): "-bcc Name -addr x" gives x to that -bcc, not to a -addr of the
// table, so that the address stays where its option put it.
static const uint32_t FLAGSTAT_SUBS_AFTER = 0x8;
// A sub-option with a value given a second time in one occurrence starts the
// option's next occurrence (set by the table's builder): "-to -addr a -addr
// b" names two recipients, where the second value would replace the first.
static const uint32_t FLAGSTAT_SUBS_REPEAT = 0x10;

// The result code of an option pass that refused an option.
enum { FLAGS_OPTION_REFUSED = -103 };

// Engine flag bits (last argument of DoFlagsEx).
enum {
  DOFLAGS_RESET = 1,
  DOFLAGS_WRAP_SINGLE = 2,
  DOFLAGS_WRAP_MULTI = 4,
  DOFLAGS_CATCHALL_DASH = 8,
  DOFLAGS_BINARY = 0x10
};

// The number of items DoFlagsGetHelper lists at most; commands themselves
// are read whole, however many words they hold.
enum { FLAGS_MAX_ARGS = 100 };

QRX_EXPORT int DoFlagsEx(char* text, int length, int parse, FlagDef* table, int flags);
QRX_EXPORT int DoFlags(char* text, int length, int parse, FlagDef* table);

QRX_EXPORT int MakeArgV(char* text, char** argv, int max);
QRX_EXPORT int MakeArgV_XML(char* text, char** argv, int max);
QRX_EXPORT int MakeArgVBin(char* text, int length, char** argv, int* lengths, int max);
QRX_EXPORT int MakeArgVBin_XML(char* text, int length, char** argv, int* lengths, int max);
QRX_EXPORT int IsXMLCommand(const char* text);
QRX_EXPORT int IsXMLCommandBin(const char* text, int length);
QRX_EXPORT int MakeCmdLine(char* buffer, int size, char** argv);

QRX_EXPORT int DoFlagsGetHelper(char** items, FlagDef* table, int useAbbrev,
                                AdapterInstance* instance, int flags);
QRX_EXPORT void DoFlagsGetFixNum(FlagDef* table);
QRX_EXPORT char* GenerateHelpText(FlagDef* table);
QRX_EXPORT void DumpFlagdefs(AdapterInstance* instance, FlagDef* table);
QRX_EXPORT char* MaskPasswd(char* text, const char* keyword);

QRX_EXPORT int SetInternalFlags(const char* text);
QRX_EXPORT const char* GetInternalFlags(void);
QRX_EXPORT int InitInternalFlagMgr(void);
QRX_EXPORT int TermInternalFlagMgr(void);

QRX_EXPORT int ProcessFlagsEx(AdapterInstance* instance, FlagDef* table, TraceHook traceHook);
QRX_EXPORT int ProcessFlagsEx2(AdapterInstance* instance, FlagDef* table, TraceHook traceHook,
                               AuditHook auditHook, const char* adapterType);

}  // extern "C"

// Internal: why the calling thread's last parse (DoFlagsEx) was refused,
// naming the first option whose value is missing; empty when it was not.
std::string FlagsLastRefusal();
// Internal: the copy of an internal option text, or null (caller frees).
char* CopyInternalFlags();
// Internal: drops the option file texts an option pass kept for the next
// pass of the same call.
void ForgetOptionFiles(AdapterInstance* instance);
