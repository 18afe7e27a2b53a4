// Answers written without a worker waiting on them. An answer to a peer that
// a listener took (on the connection of the run's event) whose send finds
// its socket full (its peer reads slowly, or not at all) hands the rest of
// its frame to the one writer of the process, which writes it as the peer
// reads, within the card's wait (-LSN), and the run goes on: a peer that
// never reads holds no worker of the server, only the bytes of its answer,
// which count in the room (HeldBytes) until they are written or dropped. A
// handed answer is to the run what bytes in the kernel's send buffer are: a
// send made. Answers on one socket go out in the order they were handed; a
// send on a socket with answers still handed queues behind them.
// An answer ends written (then, with end-of-file framing, the write side is
// shut), or dropped with a line in the card's trace and the connection
// reset: its wait ran out, the peer failed, the room asked for it (it holds
// more than its share while another connection within its share waits), or
// the adapter stopped.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "sockt.h"

namespace sockt {
namespace {

using Clock = std::chrono::steady_clock;

struct Handed {
  int fd = -1;
  std::string bytes;
  size_t at = 0;
  Clock::time_point deadline;
  bool shutWrite = false;
  TracePtr trace;
  RoomAccountPtr account;
};

class Outbox {
 public:
  // Never destroyed: its writer may still run when the process ends.
  static Outbox& Server() {
    static Outbox& box = *new Outbox;
    return box;
  }
  // Held from the look at a socket's handed answers through the send that
  // never waits to the hand of its rest: two runs answering on one
  // connection never put their bytes between each other's.
  std::mutex& SendMutex() { return sendMu_; }
  bool Pending(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(queue_.begin(), queue_.end(), [fd](const Handed& h) { return h.fd == fd; });
  }
  void Hand(Handed h) {
    IncreaseRefCnt(h.fd);  // the socket stays open until its answers are written or dropped
    HeldBytes::Server().HoldAnswer(h.account, h.bytes.size());
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(h));
    if (!running_) {
      if (thread_.joinable()) thread_.join();
      running_ = true;
      thread_ = std::thread([this] { Run(); });
    }
    Wake();
  }
  // The adapter stops: the writer drops what it holds and ends.
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Wake();
      t.swap(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  Outbox() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  void Wake() {
    if (wake_[1] >= 0) (void)!write(wake_[1], "w", 1);
  }
  void Drain() {
    char buf[64];
    while (wake_[0] >= 0 && read(wake_[0], buf, sizeof buf) > 0) {
    }
  }
  // Ends h: its room goes back, the socket's reference too. A dropped
  // answer resets its connection, so its peer sees a failure, and drops the
  // answers queued behind it on that socket.
  static void Finish(Handed& h, const char* why) {
    HeldBytes::Server().ReleaseAnswer(h.account, h.bytes.size());
    if (why == nullptr) {
      if (h.shutWrite) (void)shutdown(h.fd, SHUT_WR);
      TraceLine(h.trace, "Socket %d: the answer's last %llu bytes are written: time =%s", h.fd,
                (unsigned long long)h.bytes.size(), TimeString().c_str());
    } else {
      TraceLine(h.trace, "Socket %d: %llu bytes of an answer are not written (%s): the connection is reset: time =%s",
                h.fd, (unsigned long long)(h.bytes.size() - h.at), why, TimeString().c_str());
      ResetOnClose(h.fd);
      (void)shutdown(h.fd, SHUT_RDWR);
    }
    if (DecreaseRefCnt(h.fd) == 0) (void)close(h.fd);
  }
  // Writes what the peer takes of the first answer of each socket; true
  // when the answer is done (written, or failed with *why set).
  static bool Write(Handed& h, const char** why) {
    while (h.at < h.bytes.size()) {
      const ssize_t w = send(h.fd, h.bytes.data() + h.at, h.bytes.size() - h.at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        h.at += size_t(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      *why = "the peer's connection failed";
      return true;
    }
    if (h.at == h.bytes.size()) return true;
    if (h.account->yield.load()) {
      *why = "it holds more than its share of the room for bytes held from peers (ZN_SOCKET_MAX_HELD_BYTES) while "
             "another connection within its share waits";
      return true;
    }
    if (Clock::now() >= h.deadline) {
      *why = "the peer did not read it within the card's wait (-LSN)";
      return true;
    }
    return false;
  }
  void Run() {
    for (;;) {
      std::vector<struct pollfd> fds = {{wake_[0], POLLIN, 0}, {ShutdownFd(), POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<int> seen;
        for (const Handed& h : queue_) {
          if (std::find(seen.begin(), seen.end(), h.fd) != seen.end()) continue;
          seen.push_back(h.fd);
          fds.push_back({h.fd, POLLOUT, 0});
        }
      }
      // A slice bounds how late a wait that ran out, or a request of the
      // room, is seen.
      (void)poll(fds.data(), fds.size(), 100);
      Drain();
      std::vector<std::pair<Handed, const char*>> done;
      const bool stopping = g_harakiri.load();
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<int> failed, busy;
        for (auto it = queue_.begin(); it != queue_.end();) {
          const bool behindFailed = std::find(failed.begin(), failed.end(), it->fd) != failed.end();
          const bool behindBusy = std::find(busy.begin(), busy.end(), it->fd) != busy.end();
          const char* why = nullptr;
          bool end = false;
          if (stopping) {
            why = "the adapter stops";
            end = true;
          } else if (behindFailed) {
            why = "an answer before it on the connection was not written";
            end = true;
          } else if (!behindBusy) {
            end = Write(*it, &why);
          }
          if (!end) {
            busy.push_back(it->fd);
            ++it;
            continue;
          }
          if (why != nullptr) failed.push_back(it->fd);
          done.emplace_back(std::move(*it), why);
          it = queue_.erase(it);
        }
        // The writer ends with its last answer; the next hand starts another.
        if (queue_.empty()) running_ = false;
        last = !running_;
      }
      for (auto& [h, why] : done) Finish(h, why);
      if (last) return;
    }
  }

  std::mutex mu_;
  std::mutex sendMu_;
  std::deque<Handed> queue_;
  bool running_ = false;
  std::thread thread_;
  int wake_[2] = {-1, -1};
};

}  // namespace

int64_t SendOrHand(AdapterParms* ap, struct iovec* parts, int count, bool shutWrite) {
  const int fd = ap->socket();
  if (!ap->conn->fromListener) {
    // A card's own connection, to a peer its map names: the run waits for
    // the send, and a send that fails or times out fails the card.
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].iov_len;
    const int64_t sent = SendParts(fd, parts, count, ap->nWait);
    if (shutWrite && uint64_t(sent) == total) (void)shutdown(fd, SHUT_WR);
    return sent;
  }
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  Outbox& box = Outbox::Server();
  std::lock_guard<std::mutex> sending(box.SendMutex());
  // What is left once the socket takes no more, from the parts as given.
  std::vector<struct iovec> given(parts, parts + count);
  uint64_t sent = 0;
  if (!box.Pending(fd)) {
    sent = uint64_t(SendParts(fd, parts, count, 0));
    if (sent == total) {
      if (shutWrite) (void)shutdown(fd, SHUT_WR);
      return int64_t(total);
    }
    if (errno != ETIMEDOUT) return int64_t(sent);  // the connection failed: the card fails as before
  }
  Handed h;
  h.fd = fd;
  h.bytes.reserve(size_t(total - sent));
  uint64_t skip = sent;
  for (const struct iovec& part : given) {
    const char* base = static_cast<const char*>(part.iov_base);
    if (skip >= part.iov_len) {
      skip -= part.iov_len;
      continue;
    }
    h.bytes.append(base + skip, part.iov_len - size_t(skip));
    skip = 0;
  }
  h.deadline = Clock::now() + std::chrono::seconds(std::max<int64_t>(0, std::min<int64_t>(ap->nWait, int64_t(1) << 31)));
  h.shutWrite = shutWrite;
  h.trace = ap->pTrace;
  // Counted with what the peer's connection holds: its share bounds its
  // answers and messages together.
  h.account = ap->conn->peerAccount ? ap->conn->peerAccount : ap->account;
  TraceLine(ap->pTrace,
            "Socket %d takes no more now: the answer's last %llu bytes are written as the peer reads them, within "
            "%lld s (-LSN), while the run goes on",
            fd, (unsigned long long)h.bytes.size(), (long long)ap->nWait);
  box.Hand(std::move(h));
  return int64_t(total);
}

void StopHandedAnswers() { Outbox::Server().Stop(); }

}  // namespace sockt
