// Adapter triggers: input trigger cards whose adapter listens by itself (a
// name-list adapter with an "initialise adapter" entry, such as the socket
// adapter). The resource manager starts the adapter's listeners with the
// cards' commands and turns every event they raise into a held event of the
// card's trigger, delivered like a file event (pauses hold it).
#pragma once

#include <stdint.h>

#include <set>
#include <utility>

#include "exports.h"  // the interface with its export visibility

namespace qrx::rm {

// Remembers the adapter trigger cards of a map object (count 0 forgets them).
void RememberAdapterCards(RMOBJ object, const CARDINFO* cards, uint16_t count);
// The trigger cards of map objects, by object and card index.
using CardSet = std::set<std::pair<RMOBJ, uint16_t>>;

// Starts the listeners for the adapter cards of the registered watches
// (objects[i] is watch i); an adapter already started is left as it is.
// The cards an adapter listens for, or refused by name, go to *taken. An
// adapter that refuses its watches is named for each of them
// (kMsgSourceUnreachable) and the other watches go on. REQUIRES the table
// lock NOT held (listeners report through it). Always 0.
int StartAdapterListeners(uint32_t count, RMOBJ* objects, CardSet* taken);
// Names each adapter trigger card of the registered watches that is not in
// `taken`: nothing listens for it, so the watch never starts from it.
// REQUIRES the table lock NOT held.
void NameUnheardCards(uint32_t count, RMOBJ* objects, const CardSet& taken);
// Shuts down every adapter started. REQUIRES the table lock NOT held.
void StopAdapterListeners();

}  // namespace qrx::rm
