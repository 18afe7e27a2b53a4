// Pausing and continuing every trigger of the resource manager at once. Two
// reasons ask for it (the server's pause and the server-wide pending limit)
// from several threads (the pause thread, the main loop's resume, whichever
// thread changes the pending count); one flag set by each in turn would let
// a late pause thread undo the resume that followed it. So the state applied
// is never a caller's own wish: it is read from the reasons' flags, under one
// lock, each time one of them changes.
#pragma once

// Pauses every trigger while the server pauses or the server-wide pending
// limit is met, and continues them otherwise. Whoever changes either flag
// calls it after the change: the call made last applies the flags as they
// then stand, so a resume always wins over a pause it follows, however late
// the pause's thread comes.
void SettleTriggerPause();

// Lifts the server's pause (a resume): clears the pause flag, wakes the
// threads it holds, settles the triggers and has the resource manager ask
// again about every event it holds. Events it asked about while the pause
// lasted were refused for the pause alone; the main loop's pause sequence
// asks again only for a pause it saw, and one lifted within its poll it
// never sees. Every resume calls it, so the resume wins whatever the main
// loop saw.
void LiftPause();
