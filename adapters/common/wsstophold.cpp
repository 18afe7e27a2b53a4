// Socket waits held through a stop on one thread (see wsstophold.h).
#include "wsstophold.h"

namespace {
thread_local bool gHeld = false;
}

WSStopHold::WSStopHold() : saved_(gHeld) { gHeld = true; }

WSStopHold::~WSStopHold() { gHeld = saved_; }

bool WSStopHold::Active() { return gHeld; }
