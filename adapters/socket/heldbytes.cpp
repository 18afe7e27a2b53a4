// The one room of the process for the bytes held from socket peers
// (ZN_SOCKET_MAX_HELD_BYTES). Peers choose how much they send and how fast
// the server's runs can answer them; without one bound over every byte read
// and not yet taken by a run, peers could make the server hold far more
// memory than the machine has. A message counts from its first byte (the
// room for its records, then its bytes in pieces that double as they come,
// never for a size a peer merely announced) until the run of its event takes
// it (Delete).
//
// Fair shares. A connection (an account) that holds room or waits for it is
// active; with N active connections each has a share of room / N.
//  - A message starts (its first piece) only within its connection's share;
//    whole messages waiting for their runs count too, so a connection that
//    raises events faster than runs take them (shared mode, client mode)
//    stops reading until its runs catch up: TCP then holds its peer back.
//  - A message under way may grow past its share while the room has free
//    bytes. When it has none, it waits for whole messages to be taken by
//    their runs: other connections', and its own that went out as events
//    (a shared or client-mode connection's runs take them while its reader
//    waits). When every whole message in the room is one its own reader
//    keeps (its list not yet handed out, what its card's run took), it is
//    reset: no two messages under way over their shares ever wait only for
//    each other, and none waits for bytes only its own reader lets go.
//  - A connection within its share that finds the room full waits without
//    reading, and connections over their share are asked to yield their
//    message under way (largest excess first, as much as it lacks): their
//    readers see it within a slice of their wait and reset.
// If every active connection were within its share, the room would hold at
// most N * room / N bytes, so one within its share finds its bytes free
// whenever no other is over its share. So it waits only for bytes held over
// a share: messages under way, which yield at once (also one that waits),
// and whole messages, which their runs take. A peer that holds its share, or trickles a message
// it never finishes, never keeps another connection or watch from reading.
//
// The first need that cannot be met starts a spell, said once in the trace
// and report of the connection that met it; the spell ends, said once more,
// when no connection waits any longer and at most half the room is held.
#include <algorithm>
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

uint64_t HeldBytes::ShareLocked() const { return limit_ / std::max<uint64_t>(1, active_.size()); }

bool HeldBytes::FitsLocked(uint64_t n) const { return n <= limit_ && held_ <= limit_ - n; }

// Keeps active_ to the accounts that hold room or wait for it.
void HeldBytes::UpdateActiveLocked(RoomAccount* a) {
  const bool now = a->waiting > 0 || a->partial.load() + a->whole.load() + a->answers.load() > 0;
  if (now == a->active) return;
  a->active = now;
  if (now) active_.push_back(a);
  else active_.erase(std::find(active_.begin(), active_.end(), a));
}

// Asks connections over their share to yield their message under way, the
// largest excess first, until what they give back (with what is being
// yielded already) covers need. Never the asker: a connection is not reset
// to make room for itself (its own answers a slow peer has not read yet
// go as that peer reads, or at their wait's end).
void HeldBytes::AskToYieldLocked(const RoomAccount* asker, uint64_t need) {
  const uint64_t share = ShareLocked();
  std::vector<RoomAccount*> over;
  uint64_t coming = 0;
  // What an account can yield: its message under way, and answers its
  // runs handed to the writer (their peers did not read them).
  auto yieldable = [](const RoomAccount* a) { return a->partial.load() + a->answers.load(); };
  for (RoomAccount* a : active_) {
    const uint64_t can = yieldable(a);
    if (can == 0 || a == asker) continue;
    if (a->yield.load()) coming += can;
    else if (a->partial.load() + a->whole.load() + a->answers.load() > share) over.push_back(a);
  }
  std::sort(over.begin(), over.end(), [](const RoomAccount* x, const RoomAccount* y) {
    return x->partial.load() + x->whole.load() + x->answers.load() >
           y->partial.load() + y->whole.load() + y->answers.load();
  });
  for (RoomAccount* a : over) {
    if (coming >= need) break;
    a->yield = true;
    coming += yieldable(a);
    ++reset_;
  }
}

std::string HeldBytes::StartSpellLocked() {
  if (spell_) return "";
  spell_ = true;
  ++spellNo_;
  waited_ = reset_ = 0;
  // Short enough for the report's line (EXITPARAM_MSG_MAX) with the largest
  // limit the setting takes; the trace adds what a connection then does.
  return "messages held from peers hold " + std::to_string(held_) +
         " bytes (ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset";
}

std::string HeldBytes::EndSpellLocked() {
  // Over half the room still held, the spell goes on: a peer that is
  // reset and comes back at once does not start a new one each time.
  if (!spell_ || waiting_ > 0 || held_ > limit_ / 2) return "";
  spell_ = false;
  return "messages held from peers have room again; " + std::to_string(waited_) + " connections waited, " +
         std::to_string(reset_) + " were reset";
}

HeldBytes::Took HeldBytes::Take(AdapterParms* ap, uint64_t n, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<int>& stop) {
  RoomAccount* a = ap->account.get();
  std::unique_lock<std::mutex> lock(mu_);
  a->trace = ap->pTrace;
  a->socket = ap->socket();
  ++a->waiting;  // wants room: counted in the shares while it asks
  UpdateActiveLocked(a);
  bool counted = false, timedOut = false, spellTried = false;
  std::string started;  // the spell this call started, said once
  Took took;
  for (;;) {
    const uint64_t partial = a->partial.load();
    // Past the room for its records, a message's bytes are under way.
    const bool underWay = partial > kRoomPerMessage;
    const bool within = partial + a->whole.load() + n <= ShareLocked();
    if (stop.load()) { took = Took::kStopped; break; }
    if (a->yield.load() || n > limit_) { took = Took::kOver; break; }
    if (FitsLocked(n) && (within || underWay)) { took = Took::kYes; break; }
    if (timedOut) { took = Took::kTimeout; break; }
    if (!spellTried) {
      spellTried = true;
      started = StartSpellLocked();
      if (!started.empty()) spellReport_ = a->report;
    }
    // Whole messages its reader keeps go only once this read ends; all
    // others (its own events' too) go with runs that do not wait for it.
    if (!within && underWay && whole_ <= a->kept) {
      ++reset_;
      took = Took::kOver;
      break;
    }
    if (within) AskToYieldLocked(a, n - (limit_ - std::min(held_, limit_)));
    if (!counted) {
      counted = true;
      ++waiting_;
      // A connection that waits again in the same spell is one that waited.
      if (a->waitedInSpell != spellNo_) {
        a->waitedInSpell = spellNo_;
        ++waited_;
      }
    }
    if (!started.empty()) {
      const std::string said = std::move(started);
      started.clear();
      const Voice voice = VoiceLocked(*a);
      lock.unlock();
      Say(voice, false, said);
      lock.lock();
      continue;
    }
    timedOut = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  if (counted) --waiting_;
  --a->waiting;
  if (took == Took::kYes) {
    held_ += n;
    a->partial += n;
  }
  UpdateActiveLocked(a);
  const std::string again = took == Took::kYes ? EndSpellLocked() : "";
  const Voice voice = VoiceLocked(*a);
  lock.unlock();
  Say(voice, false, started);
  Say(voice, true, again);
  return took;
}

bool HeldBytes::TryTake(AdapterParms* ap, uint64_t n) {
  RoomAccount* a = ap->account.get();
  std::lock_guard<std::mutex> lock(mu_);
  ++a->waiting;
  UpdateActiveLocked(a);
  const bool ok = !a->yield.load() && FitsLocked(n) && a->partial.load() + a->whole.load() + n <= ShareLocked();
  --a->waiting;
  if (ok) {
    held_ += n;
    a->partial += n;
  }
  UpdateActiveLocked(a);
  return ok;
}

// Moves what m holds of the room to keeper's kept bytes (null: nobody's).
void HeldBytes::SetKeeperLocked(SocketMessage* m, const RoomAccountPtr& keeper) {
  if (m->keeper == keeper) return;
  if (m->keeper) m->keeper->kept -= m->room;
  m->keeper = keeper;
  if (keeper) keeper->kept += m->room;
}

void HeldBytes::MakeWhole(AdapterParms* ap, SocketMessage* m, uint64_t bytes) {
  RoomAccount* a = ap->account.get();
  std::lock_guard<std::mutex> lock(mu_);
  bytes = std::min(bytes, a->partial.load());
  if (bytes == 0) return;
  a->partial -= bytes;
  a->whole += bytes;
  whole_ += bytes;
  m->account = ap->account;
  SetKeeperLocked(m, ap->account);
  m->room += bytes;
  a->kept += bytes;
}

void HeldBytes::HandOut(SocketMessageList* list) {
  std::lock_guard<std::mutex> lock(mu_);
  for (; list != nullptr; list = list->next)
    if (list->message != nullptr) SetKeeperLocked(list->message, nullptr);
}

void HeldBytes::Keep(AdapterParms* ap, SocketMessage* m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (m->room != 0) SetKeeperLocked(m, ap->account);
}

void HeldBytes::GiveBack(AdapterParms* ap) {
  RoomAccount* a = ap->account.get();
  if (a == nullptr) return;
  std::string said;
  Voice voice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t partial = a->partial.load();
    a->yield = false;  // what it was asked for is given
    if (partial == 0) return;
    held_ -= partial;
    a->partial = 0;
    UpdateActiveLocked(a);
    said = EndSpellLocked();
    voice = VoiceLocked(*a);
    cv_.notify_all();
  }
  Say(voice, true, said);
}

void HeldBytes::Release(SocketMessage* m) {
  if (!m->account || m->room == 0) return;
  const RoomAccountPtr a = std::move(m->account);
  std::string said;
  Voice voice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    SetKeeperLocked(m, nullptr);
    held_ -= m->room;
    whole_ -= m->room;
    a->whole -= m->room;
    m->room = 0;
    UpdateActiveLocked(a.get());
    said = EndSpellLocked();
    voice = VoiceLocked(*a);
    cv_.notify_all();
  }
  Say(voice, true, said);
}

void HeldBytes::HoldAnswer(const RoomAccountPtr& a, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ += n;
  a->answers += n;
  UpdateActiveLocked(a.get());
}

void HeldBytes::ReleaseAnswer(const RoomAccountPtr& a, uint64_t n) {
  std::string said;
  Voice voice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = std::min(n, a->answers.load());
    held_ -= n;
    a->answers -= n;
    if (a->answers.load() == 0 && a->partial.load() == 0) a->yield = false;  // what it was asked for is given
    UpdateActiveLocked(a.get());
    said = EndSpellLocked();
    voice = VoiceLocked(*a);
    cv_.notify_all();
  }
  Say(voice, true, said);
}

void HeldBytes::HoldForRun(const RoomAccountPtr& a, const RoomAccountPtr& keeper, uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  held_ += n;
  whole_ += n;
  a->whole += n;
  keeper->kept += n;
  UpdateActiveLocked(a.get());
}

void HeldBytes::ReleaseForRun(const RoomAccountPtr& a, const RoomAccountPtr& keeper, uint64_t n) {
  std::string said;
  Voice voice;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = std::min(n, a->whole.load());
    held_ -= n;
    whole_ -= n;
    a->whole -= n;
    keeper->kept -= std::min(n, keeper->kept);
    UpdateActiveLocked(a.get());
    said = EndSpellLocked();
    voice = VoiceLocked(*a);
    cv_.notify_all();
  }
  Say(voice, true, said);
}

void HeldBytes::WakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

// An account of a card (a run's answer) has no report of its own: the
// spell's end is said in the report of the watch whose connection began it.
HeldBytes::Voice HeldBytes::VoiceLocked(const RoomAccount& a) const {
  return Voice{a.trace.lock(), a.socket, a.report ? a.report : spellReport_, limit_};
}

void HeldBytes::Say(const Voice& a, bool roomAgain, const std::string& what) {
  if (what.empty()) return;
  const char* then = roomAgain ? ""
                               : "; a connection within its share waits for room before it reads on, and one "
                                 "over it whose message under way finds no room is reset";
  TraceLine(a.trace, "Socket %d: %s (the room is %llu bytes)%s: time =%s", a.socket, what.c_str(),
            (unsigned long long)a.limit, then, TimeString().c_str());
  if (a.report) a.report(roomAgain, what);
}

}  // namespace sockt
