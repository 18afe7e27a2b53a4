// The bounded reader for peers (see include/sysio/peer_reader.h).
#include "sysio/peer_reader.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace sysio {
namespace {

// The buffer a reader fills with one read; it grows only while a single
// line needs more, up to that line's cap.
constexpr size_t kChunk = 16384;

// Turns the deadline into the timeout for one poll: -1 waits without end, 0 only looks. Rounding
// up matters: with 2.3 ms left it gives 3, where 2 would wake early and leave the loop spinning on
// zero waits. The clamp makes a past deadline 0 and keeps a far one within an int.
int SliceMs(Clock::time_point deadline, const StopSignal& stop) {
  int ms = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
  }
  // A stop callback is only asked between polls, so even an endless wait is cut into slices of at
  // most kStopSliceMs.
  if (stop.stopping && (ms < 0 || ms > kStopSliceMs)) ms = kStopSliceMs;
  return ms;
}

// Polls only the descriptors there are: fd, then the stop's, then the nudge.
ReadStatus WaitFor(int fd, short events, int nudgeFd, Clock::time_point deadline, const StopSignal& stop,
                   Ready* ready) {
  // The end of a slice is not a timeout: the loop polls again until something is ready, a stop
  // comes or the deadline itself has passed.
  for (;;) {
    if (stop.stopping && stop.stopping()) return ReadStatus::kStopped;
    pollfd p[3] = {{fd, events, 0}};
    nfds_t n = 1;
    // Slot 0 is always fd, so index 0 doubles as "not polled". With both extra descriptors the
    // stop gets 1 and the nudge 2; without a stop descriptor the nudge gets 1.
    const nfds_t stopAt = stop.wakeFd >= 0 ? n++ : 0, nudgeAt = nudgeFd >= 0 ? n++ : 0;
    if (stopAt != 0) p[stopAt] = {stop.wakeFd, POLLIN, 0};
    if (nudgeAt != 0) p[nudgeAt] = {nudgeFd, POLLIN, 0};
    const int rc = poll(p, n, SliceMs(deadline, stop));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ReadStatus::kFailed;
    // Looked at before fd, so a stop wins over data that became ready in the same poll.
    if (stopAt != 0 && p[stopAt].revents != 0) return ReadStatus::kStopped;
    const bool nudged = nudgeAt != 0 && p[nudgeAt].revents != 0;
    if (p[0].revents != 0 || nudged) {
      if (ready != nullptr) {
        // POLLHUP and POLLERR count as readable too: the caller's next read then reports the end
        // or the error.
        ready->readable = (p[0].revents & ~POLLOUT) != 0;
        ready->writable = (p[0].revents & POLLOUT) != 0;
        ready->nudged = nudged;
      }
      return ReadStatus::kOk;
    }
    // Checked after the poll, so a descriptor that is already ready still gives kOk when the
    // deadline has passed.
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return ReadStatus::kTimeout;
  }
}

std::string Bound(const char* what, size_t cap, const char* unit, const char* setting) {
  std::string text = std::string(what) + " over " + std::to_string(cap) + unit;
  if (setting != nullptr && *setting != '\0') text += std::string(" (") + setting + ")";
  return text;
}

}  // namespace

// Takes only a whole positive decimal number: "0", "-5", "10k" and a value out of range all give
// the fallback. errno is cleared first because strtoll leaves it alone on success.
int64_t Setting(const char* name, int64_t fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = strtoll(v, &end, 10);
  return end != v && *end == '\0' && errno == 0 && n > 0 ? static_cast<int64_t>(n) : fallback;
}

ReadStatus WaitReadable(int fd, Clock::time_point deadline, const StopSignal& stop) {
  return WaitFor(fd, POLLIN, -1, deadline, stop, nullptr);
}

ReadStatus WaitWritable(int fd, Clock::time_point deadline, const StopSignal& stop) {
  return WaitFor(fd, POLLOUT, -1, deadline, stop, nullptr);
}

ReadStatus WaitReady(int fd, bool wantWrite, int nudgeFd, Clock::time_point deadline, const StopSignal& stop,
                     Ready* ready) {
  *ready = Ready{};
  return WaitFor(fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), nudgeFd, deadline, stop, ready);
}

void ReplyBudget::Start() {
  bytes_ = lines_ = 0;
  // No deadline becomes time_point::max(), so CheckTime and the min in DeadlineOr need no special
  // case.
  deadline_ = limits_.deadline.count() > 0 ? Clock::now() + limits_.deadline : Clock::time_point::max();
}

ReadStatus ReplyBudget::ChargeBytes(size_t n) {
  bytes_ += n;
  // A cap of 0 means no cap, and a reply of exactly maxBytes still passes.
  if (limits_.maxBytes != 0 && bytes_ > limits_.maxBytes) return ReadStatus::kTooLarge;
  return CheckTime();
}

ReadStatus ReplyBudget::ChargeLine(size_t lineBytes) {
  if (CheckLine(lineBytes) != ReadStatus::kOk) return ReadStatus::kLineTooLong;
  ++lines_;
  if (limits_.maxLines != 0 && lines_ > limits_.maxLines) return ReadStatus::kTooManyLines;
  return ReadStatus::kOk;
}

ReadStatus ReplyBudget::CheckLine(size_t lineBytes) const {
  return limits_.maxLineBytes != 0 && lineBytes > limits_.maxLineBytes ? ReadStatus::kLineTooLong
                                                                       : ReadStatus::kOk;
}

ReadStatus ReplyBudget::CheckTime() const {
  return Clock::now() >= deadline_ ? ReadStatus::kTimeout : ReadStatus::kOk;
}

// A wait of zero or less means the reply's own deadline; a longer wait can never extend past it.
Clock::time_point ReplyBudget::DeadlineOr(std::chrono::milliseconds wait) const {
  if (wait.count() <= 0) return deadline_;
  return std::min(deadline_, Clock::now() + wait);
}

std::string ReplyBudget::Explain(ReadStatus status) const {
  switch (status) {
    case ReadStatus::kOk: return "complete";
    case ReadStatus::kEnd: return "the peer closed the connection";
    case ReadStatus::kStopped: return "the server is stopping";
    // Reads errno as it is now, so ask before another call can change it.
    case ReadStatus::kFailed: return std::string("read failed: ") + strerror(errno);
    case ReadStatus::kLineTooLong: return Bound("a line", limits_.maxLineBytes, " bytes", limits_.lineSetting);
    case ReadStatus::kTooManyLines: return Bound("a reply", limits_.maxLines, " lines", limits_.linesSetting);
    case ReadStatus::kTooLarge: return Bound("a reply", limits_.maxBytes, " bytes", limits_.bytesSetting);
    case ReadStatus::kTimeout: {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(limits_.deadline).count();
      if (limits_.deadline.count() <= 0) return "the peer did not answer in time";
      std::string text = "the reply took over " + std::to_string(s) + " s";
      if (*limits_.deadlineSetting != '\0') text += std::string(" (") + limits_.deadlineSetting + ")";
      return text;
    }
  }
  return "unknown";
}

LineReader::LineReader(int fd, const ReplyLimits& limits, StopSignal stop, Source source)
    : fd_(fd), budget_(limits), stop_(std::move(stop)), source_(std::move(source)) {}

// Appends at least one byte after the unread range [begin_, end_) on kOk. It reads first and polls
// only when nothing is there. It may move or reallocate the buffer, so pointers into it do not
// survive the call.
ReadStatus LineReader::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (begin_ > 0 && end_ == buffer_.size()) {  // move what is kept to the front
    memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Still full after the move means every byte is unread; only then does the buffer grow, from 0
  // to 16384, then 32768.
  if (end_ == buffer_.size()) buffer_.resize(std::max(buffer_.size() * 2, kChunk));
  for (;;) {
    if (ReadStatus t = budget_.CheckTime(); t != ReadStatus::kOk) return t;
    if (stop_.stopping && stop_.stopping()) return ReadStatus::kStopped;
    char* at = buffer_.data() + end_;
    const size_t room = buffer_.size() - end_;
    // MSG_DONTWAIT keeps a blocking socket from waiting past the deadline or a stop. A source must
    // answer as recv does: 0 for the end, negative with errno set.
    const ssize_t n = source_ ? source_(at, room) : recv(fd_, at, room, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return ReadStatus::kOk;
    }
    if (n == 0) return ReadStatus::kEnd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::kFailed;
    if (ReadStatus w = WaitReadable(fd_, budget_.Deadline(), stop_); w != ReadStatus::kOk) return w;
  }
}

ReadStatus LineReader::ReadLine(std::string& line) {
  // An offset from begin_, not a pointer, so it stays right when Fill moves the bytes, and no byte
  // is searched twice.
  size_t scanned = 0;
  for (;;) {
    const char* from = buffer_.data() + begin_;
    const size_t have = end_ - begin_;
    const void* lf = have > scanned ? memchr(from + scanned, '\n', have - scanned) : nullptr;
    if (lf != nullptr) {
      size_t length = static_cast<size_t>(static_cast<const char*>(lf) - from);
      // For "ab\r\n" taken is 4 and length becomes 2: the line cap sees 2, the byte budget is
      // charged 4.
      const size_t taken = length + 1;
      if (length > 0 && from[length - 1] == '\r') --length;
      if (ReadStatus s = budget_.ChargeLine(length); s != ReadStatus::kOk) return s;
      if (ReadStatus s = budget_.ChargeBytes(taken); s != ReadStatus::kOk) return s;
      line.assign(from, length);
      begin_ += taken;
      return ReadStatus::kOk;
    }
    scanned = have;
    // Bytes past the cap end the line unless the one just past it is the CR
    // of a CR LF end still to come.
    const bool pendingCr = have > 0 && from[have - 1] == '\r';
    // With a cap of 10, 11 bytes ending in CR may still become a line of 10; 11 other bytes fail
    // now, without waiting for an LF.
    if (budget_.CheckLine(pendingCr ? have - 1 : have) != ReadStatus::kOk) return ReadStatus::kLineTooLong;
    if (ReadStatus s = Fill(); s != ReadStatus::kOk) return s;
  }
}

ReadStatus LineReader::ReadSome(void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) return ReadStatus::kOk;
  // Bytes left over from ReadLine are handed out first, so a call may return fewer than n.
  if (begin_ == end_) {
    if (ReadStatus s = Fill(); s != ReadStatus::kOk) return s;
  }
  const size_t take = std::min(n, end_ - begin_);
  if (ReadStatus s = budget_.ChargeBytes(take); s != ReadStatus::kOk) return s;
  memcpy(buffer, buffer_.data() + begin_, take);
  begin_ += take;
  *got = take;
  return ReadStatus::kOk;
}

// On failure the bytes already copied are gone from the reader, and their number is not reported.
ReadStatus LineReader::ReadExact(void* buffer, size_t n) {
  auto* to = static_cast<char*>(buffer);
  while (n > 0) {
    size_t got = 0;
    if (ReadStatus s = ReadSome(to, n, &got); s != ReadStatus::kOk) return s;
    to += got;
    n -= got;
  }
  return ReadStatus::kOk;
}

void LineReader::Release() {
  if (begin_ != end_) return;  // bytes of the next request are kept
  // Swapping with an empty vector gives the memory back, which clear() would not do; the next Fill
  // allocates again.
  std::vector<char>().swap(buffer_);
  begin_ = end_ = 0;
}

}  // namespace sysio
