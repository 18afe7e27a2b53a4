// The room that every connection of this process shares for the bytes of
// messages not yet whole (ZN_SOCKET_MAX_HELD_BYTES). Peers choose how much a
// reader buffers before a message is complete; without one bound across all
// watches and cards, many connections each sending most of a large message
// could make the server hold far more memory than the machine has.
//
// A reader takes room before it buffers, as the bytes of a message come (in
// pieces that double), never for a size a peer merely announced. A
// connection that holds nothing yet waits for room without reading (TCP then
// holds its peer back); one whose message is under way and needs more than
// is free is told no, and its connection is reset, so that no two
// connections ever wait for each other. The first need the room cannot meet
// starts a spell, said once in the connection's trace and report; the spell
// ends, said once more, when no connection waits any longer and at most half
// the room is held.
#include <string>

#include "sockt.h"

namespace sockt {

HeldBytes& HeldBytes::Server() {
  static HeldBytes room(ReadPeerLimits().maxHeldBytes);
  return room;
}

HeldBytes::HeldBytes(uint64_t limit) : limit_(limit) {}

void HeldBytes::SetLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  limit_ = limit;
  cv_.notify_all();
}

uint64_t HeldBytes::Limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

uint64_t HeldBytes::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

bool HeldBytes::FitsLocked(uint64_t n) const { return n <= limit_ && held_ <= limit_ - n; }

std::string HeldBytes::StartSpellLocked() {
  if (spell_) return "";
  spell_ = true;
  waited_ = reset_ = 0;
  // Short enough for the report's line (EXITPARAM_MSG_MAX) with the largest
  // limit the setting takes; the trace adds what a connection then does.
  return "messages not yet whole hold " + std::to_string(held_) +
         " bytes (ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset";
}

std::string HeldBytes::EndSpellLocked() {
  // Over half the room still held, the spell goes on: a peer that is
  // reset and comes back at once does not start a new one each time.
  if (!spell_ || waiting_ > 0 || held_ > limit_ / 2) return "";
  spell_ = false;
  return "messages not yet whole have room again; " + std::to_string(waited_) + " connections waited, " +
         std::to_string(reset_) + " were reset";
}

HeldBytes::Took HeldBytes::Take(AdapterParms* ap, uint64_t n, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<int>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  if (FitsLocked(n)) {
    Book(ap, n);
    const std::string said = EndSpellLocked();
    lock.unlock();
    Say(ap, true, said);
    return Took::kYes;
  }
  const std::string said = StartSpellLocked();
  if (ap->heldRoom > 0 || n > limit_) {
    // A message under way never waits: a connection that holds room and
    // waited for more could wait for one that waits for it.
    ++reset_;
    lock.unlock();
    Say(ap, false, said);
    return Took::kOver;
  }
  ++waiting_;
  ++waited_;
  if (!said.empty()) {
    lock.unlock();
    Say(ap, false, said);
    lock.lock();
  }
  const bool fits = cv_.wait_until(lock, deadline, [&] { return stop.load() || FitsLocked(n); });
  --waiting_;
  Took took = stop.load() ? Took::kStopped : fits ? Took::kYes : Took::kTimeout;
  if (took == Took::kYes) Book(ap, n);
  const std::string again = took == Took::kYes ? EndSpellLocked() : "";
  lock.unlock();
  Say(ap, true, again);
  return took;
}

void HeldBytes::Book(AdapterParms* ap, uint64_t n) {
  held_ += n;
  ap->heldRoom += n;
}

void HeldBytes::GiveBack(AdapterParms* ap) {
  if (ap->heldRoom == 0) return;
  std::string said;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= ap->heldRoom;
    ap->heldRoom = 0;
    if (waiting_ == 0) said = EndSpellLocked();
    cv_.notify_all();
  }
  if (!said.empty()) Say(ap, true, said);
}

void HeldBytes::WakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

void HeldBytes::Say(AdapterParms* ap, bool roomAgain, const std::string& what) const {
  if (what.empty()) return;
  const char* then = roomAgain ? ""
                               : "; a connection that holds none of it waits for room before it reads on, and one "
                                 "whose message under way needs more than is free is reset";
  TraceLine(ap->pTrace, "Socket %d: %s (the room is %llu bytes)%s: time =%s", ap->socket(), what.c_str(),
            (unsigned long long)Limit(), then, TimeString().c_str());
  if (ap->reportRoom) ap->reportRoom(roomAgain, what);
}

}  // namespace sockt
