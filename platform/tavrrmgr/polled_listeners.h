// Polled triggers: input trigger cards whose adapter listens when asked (an
// adapter library bound through its "<base>_config" descriptor, whose
// adapter has a listen operation, such as the queue adapters). For each such
// card of a registered watch a thread makes the adapter from the card's
// command, connects, sends LISTENSTART and calls Listen again and again. The
// messages it reports are gathered into a message collection; each
// collection becomes one event of the card's trigger, whose source is the
// card's command with " -MSGCOLL <token>" appended (the token hands the
// collection to the run the event starts, see vpiMsgCollClaim). Events are
// held and delivered like file events; while the trigger is paused the
// adapter is not asked, so its messages wait where they are. Stopping sends
// LISTENSTOP and releases the adapter, its connection and the thread.
#pragma once

#include <stdint.h>

#include "adapter_listeners.h"  // CardSet
#include "exports.h"  // the interface with its export visibility

namespace qrx::rm {

// Remembers the polled trigger cards of a map object; count 0 forgets them
// and stops the object's listeners. REQUIRES the table lock NOT held.
void RememberPolledCards(RMOBJ object, const CARDINFO* cards, uint16_t count);
// Starts a listener for every polled card of the registered watches
// (objects[i] is watch i) that has none running; the cards that listen, or
// that the adapter refused (named, kMsgSourceUnreachable), go to *taken. A
// refused card does not stop the others. REQUIRES the table lock NOT held.
// 0, or -1 when a listener thread cannot be started.
int StartPolledListeners(uint32_t count, RMOBJ* objects, CardSet* taken);
// Stops every listener and waits for their threads. REQUIRES the table lock
// NOT held.
void StopPolledListeners();

}  // namespace qrx::rm
