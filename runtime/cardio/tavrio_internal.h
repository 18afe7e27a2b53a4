// Helpers shared by the card I/O callbacks: range-checked handle look-up,
// handle-item growth, the run's map record, the debug-log entries of the I/O
// layer and the adapter message texts.
// Threads: one run's state is used by the run's thread only.
#ifndef QRX_RUNTIME_CARDIO_TAVRIO_INTERNAL_H
#define QRX_RUNTIME_CARDIO_TAVRIO_INTERNAL_H

#include <cstdint>

#include "runtime/foundation/critsect.h"
#include "runtime/cardio/maprun_records.h"

// The engine's I/O section behind tavrECS and tavrLCS, shared by every run of
// the process (owned by tavrio_table.cpp; the runtime start sets it up).
extern "C" CRITICAL_SECTION gmtThreadIO;

namespace qrx::cardio {

// Adapter results kept in a handle's nAdapterRC.
enum : int32_t {
  kAdptNotFound = -99999,
  kAdptCantAccess = -99996,
  kAdptMemError = -99995,
};

// The item of handle h (1-based), or nullptr when h is outside 1..wHandles.
TavrIOHandle* HandleAt(TavrIOState* st, int32_t h);

// Makes room for one more item at index wHandles and zero-fills it; returns
// the item, or nullptr when memory ran out or the handle numbers are used up.
// The item counts only once wHandles is raised (CommitItem).
TavrIOHandle* PrepareItem(TavrIOState* st);
// Raises wHandles over the prepared item; returns the new handle number.
int32_t CommitItem(TavrIOState* st);

MAPSTORUN* MapOf(TavrIOState* st);
RunRequest* RequestOf(TavrIOState* st);
uint32_t TotalCards(const MAPSTORUN* m);
bool IsMemoryHandle(const TavrIOHandle& h);
bool IsCardKind(uint16_t ioType);
bool IsAdapterMemoryType(uint16_t ioType);  // 5, 6 and 100 and above
int AdapterCondition(uint16_t ioType, int condition);

// The card run record registered for the item at index item (the record
// whose dwHandleItem names it), or nullptr for a handle that is no card.
CardRunRecord* RecordOfItem(TavrIOState* st, uint32_t item);

// Sets nAdapterRC and the bundle text of key into szAdapterMsg.
void SetAdapterMessage(TavrIOHandle& h, int32_t rc, const char* key);

// Debug-log entries of the I/O layer (source "tavrio").
void IoDebug(const char* msg, const char* extra = nullptr, long err = 0);

}  // namespace qrx::cardio

#endif
