// The one way the adapter gets or browses a message: every get, whatever
// operation makes it (a card's get, the listener's browse, the move to the
// error queue), passes here, so that the options it asks for always travel
// in a structure version that carries them.
#pragma once

#include "platform/kx.h"

namespace kxs {

// The lowest get-message options version that holds what `gmo` asks for:
// logical order, complete messages, whole groups or segments, and matching
// on anything beyond the message and correlation identifiers exist only
// from version 2 on.
KXLONG GetOptionsVersionNeeded(const KXGMO& gmo);

// KXGET with the options' version raised to what they need (never lowered);
// the arguments and results are those of KXGET.
void GetMessage(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXGMO* gmo, KXLONG bufferLength, void* buffer,
                KXLONG* dataLength, KXLONG* compCode, KXLONG* reason);

}  // namespace kxs
