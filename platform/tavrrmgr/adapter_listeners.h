// Adapter triggers: input trigger cards whose adapter listens by itself (a
// name-list adapter with an "initialise adapter" entry, such as the socket
// adapter). The resource manager starts the adapter's listeners with the
// cards' commands and turns every event they raise into a held event of the
// card's trigger, delivered like a file event (pauses hold it).
#pragma once

#include <stdint.h>

#include "exports.h"  // the interface with its export visibility

namespace qrx::rm {

// Remembers the adapter trigger cards of a map object (count 0 forgets them).
void RememberAdapterCards(RMOBJ object, const CARDINFO* cards, uint16_t count);
// Starts the listeners for the adapter cards of the registered watches
// (objects[i] is watch i); an adapter already started is left as it is.
// REQUIRES the table lock NOT held (listeners report through it). 0, or -1
// when an adapter could not be loaded or refused its watches.
int StartAdapterListeners(uint32_t count, RMOBJ* objects);
// Shuts down every adapter started. REQUIRES the table lock NOT held.
void StopAdapterListeners();

}  // namespace qrx::rm
