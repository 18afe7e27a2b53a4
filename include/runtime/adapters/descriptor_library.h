// Adapter libraries bound through their exported descriptors. A card's
// adapter text names a library ("t4sockt,Get,..."); when that library
// exports a full name list ("<base>_config50" with the card life cycle:
// validate, connect, get, put, disconnect and free) or a descriptor with
// life-cycle slots ("<base>_config"), the runtime drives the card through
// those entries instead of calling one exit function.
// Libraries are loaded once and stay loaded for the life of the process.
// Threads: any; the look-up is serialised inside.
#ifndef QRX_RUNTIME_ADAPTERS_DESCRIPTOR_LIBRARY_H
#define QRX_RUNTIME_ADAPTERS_DESCRIPTOR_LIBRARY_H

#include <string>

#include "adapter_config.h"
#include "adapter_config50.h"

namespace qrx::adapters {

enum class LibraryKind {
  kNameList,  // entries named by the _config50 list, one EXITPARAM each
  kHostedNameList,  // a name list whose connect entry also ends the connection
  kObjects,   // adapter and connection objects from the _config slots
};

struct DescriptorLibrary {
  LibraryKind kind;
  std::string base;                            // "t4sockt"
  ADAPTERENTRY roles[ADAPTER_ROLE_COUNT] = {};  // name list; null: no entry
  const AdapterConfig* config = nullptr;       // object kind
  // Object kind: the adapter objects are platform objects driven through
  // this operation table (the library exports its life-cycle functions by
  // name and, beside them, "<prefix>_adapter"); null: the objects are of the
  // platform's adapter classes and their operations are virtual functions.
  const void* adapterTable = nullptr;
};

// The descriptor library the card text's library names, or null when the
// library cannot be loaded or is an ordinary exit library (one without a
// card life cycle in its descriptors). A name list that names validation and
// connection but neither a disconnect nor a free entry is of the hosted kind:
// its connect entry, called with the clean-up flag, logs off and releases
// what validation made (e-mail's list is one). A list naming only one of
// the two ending entries is refused.
const DescriptorLibrary* FindDescriptorLibrary(const std::string& library);

// Tells every name-list library loaded for cards to shut down, which ends
// the waits of their map-side reads at once (and their listeners): the
// server's stop calls it before it waits for the running maps, so that no
// map keeps the stop waiting on a peer that sends nothing.
void ShutdownDescriptorAdapters();

// The base name of a library text: "/x/libfeed.so.1" and "feed" give "feed".
std::string LibraryBaseName(const std::string& library);

}  // namespace qrx::adapters

#endif
