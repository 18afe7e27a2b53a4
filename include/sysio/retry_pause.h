// The one pause between two tries of a step that failed (an output that
// could not be placed, a card that could not be opened or locked, a mail
// server or queue manager that did not answer). A retry schedule may span
// hours; an orderly stop of the process must not wait it out. The pause
// ends early once the host says its stop has begun, and says so: the
// caller then ends its retries and fails the step, so that its run fails
// and rolls back (its inputs kept) instead of holding the stop.
//
// Only the pause is cut: a try that is under way finishes as it would.
//
// One slot per process, reached through C names that every copy of sysio
// (the program's and each shared library's) binds to the program's, as
// the host's stop question is (host_stop.cpp). A program that hands in no
// question (a command-line run) pauses the whole time, as before.
//
// Threading: any thread may pause; the question is handed in once, at the
// host's start, before any run.
#pragma once

#include <chrono>

#include "sysio/peer_reader.h"

namespace sysio {

// The host hands in "has an orderly stop begun?" (true from the moment a
// stop is asked for, for every thread, a settling run's included).
void SetStopBegun(StopQuestion question);

// True once the host's stop has begun (false when no question was handed in).
bool StopBegun();

// Waits `wait` (nothing for zero or less), asking the stop question at
// least every kStopSliceMs. True when the pause ran its course; false when
// the stop has begun (before or during it): no further try may start.
// A pause cut so counts on the calling thread (PausesCutOnThisThread).
bool PauseBeforeRetry(std::chrono::milliseconds wait);
inline bool PauseBeforeRetrySeconds(long long seconds) {
  return PauseBeforeRetry(std::chrono::milliseconds(seconds > 0 ? seconds * 1000 : 0));
}

// How many retry pauses the stop has cut on this thread so far, in this
// program or any library it loaded: a run's settlement compares it before
// and after, to learn that a step of the run failed because of the stop.
unsigned long PausesCutOnThisThread();

// While a run that stands settles its sources (a dequeue committed, mail
// deleted), its outputs are in place and cannot be taken back: a source
// left then would run twice. On the thread that holds this, a pause hears
// the stop as a read from a peer does (the host's stop question, which
// lets a settling run finish within its bound), not at once.
class SourcesSettling {
 public:
  SourcesSettling();
  ~SourcesSettling();
  SourcesSettling(const SourcesSettling&) = delete;
  SourcesSettling& operator=(const SourcesSettling&) = delete;

 private:
  int before_;
};

// The reason text a step cut so reports.
constexpr const char* kStopEndedRetries = "the server is stopping: no more retries";

}  // namespace sysio
