// The pending dispatcher's idle sleep and what ends it early. The dispatcher
// sleeps only after a pass that started nothing; a new ready instance, a
// freed worker or a stop wakes it at once, so that a burst of files runs as
// fast as the workers allow and an idle server sleeps instead of polling.
#pragma once

// Ends the dispatcher's current idle sleep, or the next one if it is not
// sleeping now (a wake is never lost). Any thread; cheap.
void WakeDispatcher();

// Sleeps up to `ms` milliseconds or until WakeDispatcher is called; returns
// at once when a wake came since the last sleep. Dispatcher thread only.
void DispatcherIdleWait(unsigned ms);
