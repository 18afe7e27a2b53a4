// Adapter get and put of cards: an input card's data fetched from its
// adapter, an output card's data handed to it, for cards whose adapter is an
// exit library named in the card's command text
// ("library,function,command line", optionally in single quotes).
// Threads: the run's thread.
#ifndef QRX_RUNTIME_EXITS_ADAPTERIO_H
#define QRX_RUNTIME_EXITS_ADAPTERIO_H

#include <string>

#include "qrx_export.h"
#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

extern "C" {
// Fetches the input card's data into handle item `item` (0-based); 1 when
// the data is there, 0 on failure (nAdapterRC and szAdapterMsg of the item).
int GetInputBuffer(const char* cmd, TavrIOState* st, int item);
// Puts the output card's data of item `item`; 1 or 0 as GetInputBuffer.
int SetOutputBuffer(const char* cmd, TavrIOState* st, int item);
// The map's database trace file: "<map directory>/<map base>.dbl" into out,
// which holds EXITS_DB_TRACE_NAME bytes (longer names are cut); 1.
enum { EXITS_DB_TRACE_NAME = 524 };
QRX_EXPORT int GetDBTraceFileName(MAPSTORUN* m, char* out);
}

namespace qrx::exits {

// A card's adapter command text taken apart. The text is parsed from a copy,
// never edited in place, so every burst sees the same command.
struct AdapterCommand {
  std::string library;   // first word, at most 260 characters
  std::string function;  // first word, at most 49 characters
  int offset = 0;        // where the command line starts in the text
};
AdapterCommand ParseAdapterCommand(const char* text, bool database);
// Kinds 32 and 190 to 200: served by the resource manager through the
// card's adapter object, which is told where the call record is.
inline bool IsRecordAdapterKind(int kind) {
  return kind == ADAPTER_FILLED_FILE || (kind >= ADAPTER_RECORD_FIRST && kind <= ADAPTER_RECORD_LAST);
}
// The adapter command line of text from offset on, without the closing
// quote of a quoted text: a copy the adapter may change freely.
std::string AdapterCommandLine(const char* text, int offset);

}  // namespace qrx::exits

#endif
