// A time bound on one whole adapter call over a socket session, however
// steadily the peer answers each of the call's commands within the
// session's own time limit. It is armed on the calling thread for the
// call's length, and every wait of the socket layer on that thread (a
// connect, a send, a reply) and every read budget the adapter builds ends
// at its deadline at the latest. An exchange that must finish on its own
// terms (the closing QUIT that commits a session's deletions) lifts it.
//
// Threading: an object belongs to the thread that made it; Current() is
// the calling thread's.
#pragma once

#include <chrono>
#include <string>

#include "sysio/peer_reader.h"

class WSCallBound {
 public:
  // Arms `limit` from now on this thread until the object goes. `reason`
  // says why a call cut by it ended ("Receive call over 7200 s (SETTING)");
  // `setting` names what moves it, for the reply a cut ends.
  WSCallBound(std::chrono::milliseconds limit, std::string reason, const std::string& setting);
  ~WSCallBound();
  WSCallBound(const WSCallBound&) = delete;
  WSCallBound& operator=(const WSCallBound&) = delete;

  // The bound armed on this thread (the innermost), or null when none is
  // armed or it is lifted.
  static const WSCallBound* Current();

  sysio::Clock::time_point Deadline() const { return deadline_; }
  // Whether the call must end: the deadline has passed, or a step gave up
  // before it because what it would do next (a retry after its pause)
  // would outlast it.
  bool Ended() const { return giveUp_ || sysio::Clock::now() >= deadline_; }
  // Whether a pause of `wait` from now still ends before the deadline;
  // when not, the call counts as ended.
  bool Leaves(std::chrono::milliseconds wait) const;
  const std::string& Reason() const { return reason_; }
  // The reply deadline of `limits` no later than the call's (at least 1 ms:
  // a zero deadline means none), its setting then naming the call's bound.
  void Clamp(sysio::ReplyLimits& limits) const;

  // Lifts the thread's bound for its own lifetime.
  class Lift {
   public:
    Lift();
    ~Lift();
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;

   private:
    const WSCallBound* saved_;
  };

 private:
  sysio::Clock::time_point deadline_;
  std::string reason_;
  std::string note_;  // the setting's text in a cut reply's reason
  const WSCallBound* saved_;
  mutable bool giveUp_ = false;
};

// The calling thread's bound: whether the call must end (false when none is armed).
bool WSCallBoundEnded();
