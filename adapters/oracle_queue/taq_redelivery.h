// Which listener raised each message id that is out with a run: the run's
// card reports here what became of each message it was given (taken and
// committed, or left on the queue), and the listener that raised it raises a
// message that is on the queue again after its retry interval (taq_fifo.h).
// The listener and the runs it starts live in one process, the event
// server's, and share this library.
//
// Threads: any thread may call; one lock guards the table, and no FIFO lock
// is held while it is taken.
#pragma once

#include <memory>

class CTaqFifo;

namespace taqredelivery {

// A listener handed id out through fifo.
void Raised(const unsigned char* id, const std::shared_ptr<CTaqFifo>& fifo);
// The run that was given id is done with it: givenBack when the message is
// on the queue again (rolled back, or never taken). Unknown ids, and ids of
// listeners that have stopped, are ignored.
void Settled(const unsigned char* id, bool givenBack);

}  // namespace taqredelivery
