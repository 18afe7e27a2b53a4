// The messages that a queue watch's event hands to its run travel as a
// collection claimed by the run's trigger card when it opens. A run that
// ends before that card opened (an earlier card failed, the start failed,
// the server stopped) never took them: they go back to the listener that
// raised them, which raises them again as it does rolled-back ones.
#pragma once

struct THREADPARAM;

// Gives back the collection of every input of tp that no card claimed.
// Call once the instance will not run (any more); safe on any instance.
void GiveBackUnclaimedMessages(const THREADPARAM* tp);
