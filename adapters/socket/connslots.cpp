// The connection slots of a server-mode socket watch, and which connection
// gives its slot up when they are all taken: like the event server's own
// ports, a full watch closes the connection idle the longest to take a new
// one, so that peers holding every slot with silent connections keep no
// other client out. Only a connection between messages is closed: nothing
// of a message read, no message or answer of it held, no run holding its
// socket, and its reader parked before a new message's first byte.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "sockt.h"
#include "sysio/idle_order.h"

namespace sockt {
namespace {

// A parked reader holds two references to its socket: its thread's own and
// its read cycle's; one whose thread has not begun holds one or two. An
// event raised from the connection holds one more.
constexpr int kReaderRefs = 2;

// Bytes the peer sent that its reader has not yet taken: a message begun,
// though its reader was not yet woken to read it.
bool BytesWaiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

}  // namespace

void ConnectionSlot::Park() {
  std::lock_guard<std::mutex> lock(mu_);
  parked_ = true;
}

bool ConnectionSlot::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  parked_ = false;
  woken_ = true;
  return !closed_;
}

ConnectionSlots::ConnectionSlots(int64_t max) : max_(max), held_(std::make_shared<std::atomic<int64_t>>(0)) {}

int64_t ConnectionSlots::Held() const { return held_->load(); }

ConnectionSlots::Taken ConnectionSlots::Take(int fd, const RoomAccountPtr& account) {
  std::lock_guard<std::mutex> lock(mu_);
  Taken t;
  if (held_->load() >= max_ && !CloseIdlest(&t)) return t;
  held_->fetch_add(1);
  // The slot goes back when its last holder drops it (the socket's entry in
  // the reference table, when the socket closes).
  auto held = held_;
  t.slot = ConnectionSlotPtr(new ConnectionSlot(fd, account), [held](ConnectionSlot* s) {
    held->fetch_sub(1);
    delete s;
  });
  live_.push_back(t.slot);
  return t;
}

// Closes the connection idle the longest among those between messages, so
// that its slot goes to a newcomer. False when none may be closed now.
bool ConnectionSlots::CloseIdlest(Taken* t) {
  std::vector<ConnectionSlotPtr> open;
  int64_t leaving = 0;
  std::erase_if(live_, [](const std::weak_ptr<ConnectionSlot>& w) { return w.expired(); });
  for (const auto& w : live_) {
    ConnectionSlotPtr s = w.lock();
    if (!s) continue;
    std::lock_guard<std::mutex> lock(s->mu_);
    if (s->closed_) ++leaving;
    else open.push_back(std::move(s));
  }
  // Closed ones still count until their readers end: as many leaving as
  // there are slots bound what a stream of newcomers can hold.
  if (leaving >= max_) return false;
  std::vector<int> fds;
  for (const auto& s : open) fds.push_back(s->fd_);
  sysio::IdleOrder order(fds);  // live_ holds the slots in the order taken
  for (long k; (k = order.Next()) >= 0;) {
    const ConnectionSlotPtr& s = open[static_cast<size_t>(k)];
    const uint32_t idle = order.IdleMs(static_cast<size_t>(k));
    std::lock_guard<std::mutex> lock(s->mu_);
    const RoomAccount& a = *s->account_;
    // A reader not yet woken has read nothing: its connection is before its
    // first message, as a parked one is between two (on a busy machine the
    // newest readers may not have begun to wait yet).
    if ((!s->parked_ && s->woken_) || a.partial.load() != 0 || a.whole.load() != 0 || a.answers.load() != 0) continue;
    if (BytesWaiting(s->fd_)) continue;
    if (!ShutIfHeldOnlyBy(s->fd_, s.get(), kReaderRefs)) continue;
    s->closed_ = true;
    t->closedFd = s->fd_;
    t->closedIdleMs = idle;
    return true;
  }
  return false;
}

}  // namespace sockt
