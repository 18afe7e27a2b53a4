// The time bound of one whole adapter call on its thread (see wscallbound.h).
#include "wscallbound.h"

#include <algorithm>
#include <utility>

namespace {
// Tracks the innermost time bound of each thread through one thread-local pointer. A bound saves
// the previous pointer and installs itself, a Lift installs null, and both restore what they
// saved, so they must end in reverse order of creation, as scoped objects do.
thread_local const WSCallBound* gCurrent = nullptr;
}

WSCallBound::WSCallBound(std::chrono::milliseconds limit, std::string reason, const std::string& setting)
    : deadline_(sysio::Clock::now() + limit),
      reason_(std::move(reason)),
      note_("what was left of the call's " + setting),
      saved_(gCurrent) {
  gCurrent = this;
}

WSCallBound::~WSCallBound() { gCurrent = saved_; }

const WSCallBound* WSCallBound::Current() { return gCurrent; }

void WSCallBound::Clamp(sysio::ReplyLimits& limits) const {
  using std::chrono::milliseconds;
  // Rounding up turns a remaining 0.4 ms into 1 ms, and the minimum covers a deadline already
  // passed, since zero would mean no limit.
  const auto left = std::max(milliseconds(1),
                             std::chrono::ceil<milliseconds>(deadline_ - sysio::Clock::now()));
  // A limit that is set and already ends sooner stays, along with its own setting text.
  if (limits.deadline.count() > 0 && limits.deadline <= left) return;
  limits.deadline = left;
  // Points into this object's string, so the limits must not be used after the bound is gone.
  limits.deadlineSetting = note_.c_str();
}

WSCallBound::Lift::Lift() : saved_(gCurrent) { gCurrent = nullptr; }
WSCallBound::Lift::~Lift() { gCurrent = saved_; }

bool WSCallBound::Leaves(std::chrono::milliseconds wait) const {
  if (sysio::Clock::now() + wait < deadline_) return true;
  // Remembered so that Ended() reports true from now on, although the deadline itself has not yet
  // come.
  giveUp_ = true;
  return false;
}

bool WSCallBoundEnded() { return gCurrent != nullptr && gCurrent->Ended(); }
