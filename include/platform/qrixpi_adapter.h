// qrixpi adapter services: what the platform-interface library offers to
// adapters that are bound through operation tables: adapter and connection
// objects made over a table, typed property sets, traces owned by an adapter,
// message collections that a listener fills for the run it triggers, and
// wildcard matching.
//
// Decisions taken here and kept everywhere
//   Adapter and connection objects are platform objects (qrixpi.h). An
//   adapter object made for a card is owned by the card and reaches it with
//   vpiAdaptGetCardObject. The table pointer is kept as given and never read
//   by the library.
//   A property set gives each id its type and its empty value (integer 0,
//   empty text, empty binary, null pointer), so that reads of an id that was
//   never written succeed.
//   Traces and message collections are handles of their own (not platform
//   objects); adapters keep them in pointer properties (323 the trace, 316
//   the collection). The trace's size limit is accepted and not enforced.
//   A message collection keeps copies of the ids and texts given to it.
//   GetNext returns VPI_MSGCOLL_END once every message has been read.
//   Wildcard extraction follows the matching rule of qrixpi_text.h.
//
// Threading contract
//   A trace may be written from many threads; create and destroy must not
//   race with writes. A message collection is locked inside: a listener may
//   add while a run reads. Wildcard extraction is re-entrant.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "platform/qrixpi.h"
#include "qrx_export.h"
#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VPI_PROP_INT = 1, VPI_PROP_TEXT = 2, VPI_PROP_BINARY = 3, VPI_PROP_PTR = 5 };
enum { VPI_MSGCOLL_END = -30 };

// The operation tables adapter and connection objects are made with: a size
// (96 and 24), then the operations in the platform's slot order. Every
// operation returns 0 for success.
typedef struct VpiAdapterOperations {
  uint64_t size;
  int (*CompareWatches)(VPIOBJ adapter, VPIOBJ other, int* verdict);
  int (*CompareResources)(void* adapter, void* other, void* verdict);
  int (*Get)(VPIOBJ adapter, VPIOBJ connection);
  int (*Put)(VPIOBJ adapter, VPIOBJ connection);
  int (*BeginTransaction)(VPIOBJ adapter, VPIOBJ connection);
  int (*EndTransaction)(VPIOBJ adapter, VPIOBJ connection, int action);
  int (*Listen)(VPIOBJ adapter, VPIOBJ connection);
  int (*ValidateProperties)(VPIOBJ adapter);
  int (*ValidateConnection)(VPIOBJ adapter, VPIOBJ connection);
  int (*CompareConnection)(VPIOBJ adapter, VPIOBJ connection, int* verdict);
  int (*OnNotify)(VPIOBJ adapter, int code, int second, VPIOBJ other);
} VpiAdapterOperations;

typedef struct VpiConnectionOperations {
  uint64_t size;
  int (*Connect)(VPIOBJ connection, VPIOBJ adapter);
  int (*Disconnect)(VPIOBJ connection);
} VpiConnectionOperations;

// A new adapter object for `card` (owned by it) over the operation table.
// Returns 0, VPI_E_ARGUMENT for a null out or a card that is not live, or
// VPI_E_MEMORY.
QRX_EXPORT int vpiAdapterCreate(VPIOBJ* out, VPIOBJ card, const void* table);
// A new connection object over the operation table, owned by the caller.
QRX_EXPORT int vpiConnectionCreate(VPIOBJ* out, const void* table);
// The table an adapter or connection object was made with (null if none).
QRX_EXPORT const void* vpiObjectGetTable(VPIOBJ obj);
// Gives obj `count` properties from id `first` on, types[i] one of
// VPI_PROP_*, each set to its empty value. Returns 0 or the first failure.
QRX_EXPORT int vpiObjectNewPropColl(VPIOBJ obj, int first, int count, const int* types);

// From now on property `id` of obj (index 0) is the caller's storage: a
// read gives what the storage holds, a write of the same kind lands there
// (a text cut to size - 1 bytes and NUL-terminated). The text buffer holds
// `size` bytes and a NUL-terminated text. Returns 0, or VPI_E_ARGUMENT for a
// dead object, a null storage or a size below 1.
// REQUIRES: the storage outlives the object or the next plain set of the
// property; its owner and the object's readers agree on who writes when.
QRX_EXPORT int vpiPropertyAttachExternalText(VPIOBJ obj, int id, char* buffer, int size);
QRX_EXPORT int vpiPropertyAttachExternalInteger(VPIOBJ obj, int id, int32_t* value);

// Sets obj's result: the code in property 0 and a copy of the text (null:
// "") in property 1, both at once; the host reads them after an operation.
// Returns 0, or VPI_E_ARGUMENT for a dead object. Any thread.
QRX_EXPORT int vpiObjectSetError(VPIOBJ obj, int code, const char* text);
// Shows a status text for the map: keeps a copy in property 151 and hands
// one to the map's status procedure (vpiMapCreateAllObjects), whose answer
// goes to *out (0 without a procedure; out may be null). The procedure runs
// on the calling thread. Returns 0, or VPI_E_ARGUMENT for a dead map or a
// null text.
QRX_EXPORT int vpiMapReportStatus(VPIOBJ map, const char* text, int32_t* out);

// ---- Traces -----------------------------------------------------------------
typedef struct VpiTraceObject* VPITRACE;

// Opens a trace on path (append 0 truncates). *out is the caller's, freed
// with vpiTraceDestroy. Returns 0, or VPI_E_IO (and *out null) when the file
// cannot be opened.
QRX_EXPORT int vpiTraceCreateEx(VPITRACE* out, const char* path, int append, int limit);
// As vpiTraceCreateEx, and when the file is not opened *why (why may be
// null) gets the reason, naming the file, in a copy the caller releases
// with free(); otherwise *why is null. The reason is written to standard
// error as well, as for vpiTraceCreateEx.
QRX_EXPORT int vpiTraceCreateWhy(VPITRACE* out, const char* path, int append, int limit, char** why);
// One line per call (a line feed is added). A null trace writes nothing.
QRX_EXPORT void vpiTracePrintf(VPITRACE trace, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "Entering <name>" and "Leaving <name> (rc = <result>)".
QRX_EXPORT void vpiTraceEntry(VPITRACE trace, const char* name);
QRX_EXPORT void vpiTraceExit(VPITRACE trace, const char* name, int result);
QRX_EXPORT void vpiTraceClose(VPITRACE trace);
// Closes and frees; null does nothing.
QRX_EXPORT void vpiTraceDestroy(VPITRACE trace);

// ---- Message collections ------------------------------------------------------
typedef struct VpiMessageCollection* VPIMSGCOLL;

QRX_EXPORT VPIMSGCOLL vpiMsgCollCreate(void);
QRX_EXPORT void vpiMsgCollDestroy(VPIMSGCOLL coll);
// Appends a copy of the id (idLength bytes) and of the text (textLength
// bytes; null text: none). Returns 0, VPI_E_ARGUMENT or VPI_E_MEMORY.
QRX_EXPORT int vpiMsgCollNewMsg(VPIMSGCOLL coll, const void* id, int idLength, const char* text,
                                int textLength);
// The next message: *id and *idLength (the collection's copy, valid while the
// collection lives); text and textLength may be null. Returns 0, or
// VPI_MSGCOLL_END after the last one, or VPI_E_ARGUMENT.
QRX_EXPORT int vpiMsgCollGetNext(VPIMSGCOLL coll, const void** id, int* idLength,
                                 const char** text, int* textLength);
QRX_EXPORT int vpiMsgCollIsEnd(VPIMSGCOLL coll);
QRX_EXPORT int vpiMsgCollGotoFirst(VPIMSGCOLL coll);
QRX_EXPORT int vpiMsgCollGetCount(VPIMSGCOLL coll, int* count);

// Hand-over of a listener's collection to the run its event starts. The
// listener publishes the collection and puts the token into the event's text
// (" -MSGCOLL <token>" after the trigger card's command); the run claims it
// by that token. A token is honoured once: a claim takes the collection out
// of the hand-over table (the claimer then owns it and destroys it), a
// second claim or an invented token answers null, so text that reaches the
// run from elsewhere cannot name a collection. Tokens are never reused in a
// process. Publish: 0, or VPI_E_ARGUMENT for a null collection or token.
QRX_EXPORT int vpiMsgCollPublish(VPIMSGCOLL coll, unsigned long long* token);
QRX_EXPORT VPIMSGCOLL vpiMsgCollClaim(unsigned long long token);

// Giving back the messages of an event whose run ended without taking them
// (it failed before the card that would have claimed its collection opened).
// A library whose listener raises messages registers a handler, a plain
// function, and removes it before it is unloaded. vpiMsgCollGiveBack calls
// every handler with the id of each message and then destroys the
// collection (null does nothing); a handler ignores ids it did not raise.
// Handlers run on the caller's thread under the registry's lock, so a
// handler being removed is not running any more once the removal returns;
// a handler must not call back into these three functions.
// Add: 0, or VPI_E_ARGUMENT (null), VPI_E_MEMORY. Any thread may call.
typedef void (*VPIMSGGIVEBACK)(const void* id, int idLength);
QRX_EXPORT int vpiMsgCollAddGiveBack(VPIMSGGIVEBACK handler);
QRX_EXPORT void vpiMsgCollRemoveGiveBack(VPIMSGGIVEBACK handler);
QRX_EXPORT void vpiMsgCollGiveBack(VPIMSGCOLL coll);

// ---- Wildcards ------------------------------------------------------------------
// Matching is vpiCompareWildcard's (qrixpi_text.h). On a match of the
// NUL-terminated pattern against text (textLength bytes), *part receives a
// malloc'd NUL-terminated copy of what the first '*' stood for, as long a run
// as still lets the rest match ("" without a '*'), *partLength its length;
// the caller frees it. Returns 0 on a match, 1 (and *part null) otherwise.
QRX_EXPORT int vpiExtractWildcard(const char* pattern, const char* text, int textLength, char** part,
                                  int* partLength);

#ifdef __cplusplus
}
#endif

QRX_STATIC_ASSERT(sizeof(VpiAdapterOperations) == 96, "adapter operation table");
QRX_STATIC_ASSERT(offsetof(VpiAdapterOperations, Get) == 24, "Get in slot 3");
QRX_STATIC_ASSERT(offsetof(VpiAdapterOperations, Listen) == 56, "Listen in slot 7");
QRX_STATIC_ASSERT(offsetof(VpiAdapterOperations, OnNotify) == 88, "OnNotify last");
QRX_STATIC_ASSERT(sizeof(VpiConnectionOperations) == 24, "connection operation table");
