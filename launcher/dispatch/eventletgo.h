// Handing back an event the event server does not keep (see eventletgo.cpp).
#pragma once

#include "platform/tavrrmgr.h"

// Gives the event back to the adapter that raised it, through the same card
// life cycle a run would go through (validate, disconnect, free), so that
// whatever the adapter holds for the event (a peer's messages, a
// connection) is let go now and not at the server's stop.
void LetEventGo(const TriggerCombo& event);
