// The one reader for what peers send: mail servers, the queue daemon and its
// clients, socket peers, SOCKS proxies and the clients of the status, control
// and monitor ports. A peer decides how much it sends and when; the reader
// decides how much of it the process takes: a cap on one line, on the lines
// of one reply, on the bytes of one reply or message, and a deadline for the
// whole reply (monotonic clock). Every wait is a poll() (descriptors above
// 1023 work) that also wakes when the process stops.
//
// Threading: a LineReader or ReplyBudget belongs to one thread at a time;
// the free functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sysio {

using Clock = std::chrono::steady_clock;

// What one reply may take. A zero cap or a zero deadline means "no bound"
// for that measure only. The setting names go into the refusal texts, so
// that a user who meets a cap learns which setting moves it.
struct ReplyLimits {
  size_t maxLineBytes = 0;   // one line, without its end
  size_t maxLines = 0;       // lines of one reply
  size_t maxBytes = 0;       // bytes of one reply or message, line ends included
  std::chrono::milliseconds deadline{0};  // the whole reply, from its start
  const char* lineSetting = "";
  const char* linesSetting = "";
  const char* bytesSetting = "";
  const char* deadlineSetting = "";
};

// How a stop of the process reaches a waiting read: a descriptor that turns
// readable (an eventfd or the read end of a pipe), a question asked at least
// every kStopSliceMs, or both. Neither set: only the deadline ends a wait.
struct StopSignal {
  int wakeFd = -1;
  std::function<bool()> stopping;
};
constexpr int kStopSliceMs = 100;

// The stop of the program that hosts this code. The program hands in its
// stop question (true once it stops) at its start, before any peer is read:
// the event server does; other programs never stop a read this way.
// HostStop() asks the question handed in, from this program or from any
// library it loads; when none was handed in yet, it has none.
using StopQuestion = bool (*)();
void SetHostStop(StopQuestion question);
StopSignal HostStop();

enum class ReadStatus {
  kOk,           // data (a line, the bytes asked for) is there
  kEnd,          // the peer closed the connection
  kTimeout,      // the reply's deadline (or the wait's) passed
  kStopped,      // the process is stopping
  kLineTooLong,  // a line passed maxLineBytes
  kTooManyLines, // the reply passed maxLines
  kTooLarge,     // the reply passed maxBytes
  kFailed,       // the system refused (errno kept)
};

// Reads a positive integer from the environment variable `name`, else
// `fallback` (text that is not a whole positive number is ignored).
int64_t Setting(const char* name, int64_t fallback);

// Waits until `fd` is readable (or closed), the deadline passes or the stop
// comes. kOk, kTimeout, kStopped or kFailed. Clock::time_point::max() waits
// without a deadline.
ReadStatus WaitReadable(int fd, Clock::time_point deadline, const StopSignal& stop);
// The same for room to write.
ReadStatus WaitWritable(int fd, Clock::time_point deadline, const StopSignal& stop);

// What WaitReady found; more than one may hold.
struct Ready {
  bool readable = false;  // data, the peer's end or an error on fd
  bool writable = false;  // room to write on fd
  bool nudged = false;    // nudgeFd turned readable
};
// For a connection whose one thread both reads requests and sends what other
// threads queued: waits until `fd` is readable (or closed), or, with
// `wantWrite`, has room to write, or `nudgeFd` (a descriptor other threads
// make readable when they queue; -1: none) turns readable. The deadline and
// the stop as WaitReadable; on kOk `ready` says which came. Emptying the
// nudge descriptor is the caller's.
ReadStatus WaitReady(int fd, bool wantWrite, int nudgeFd, Clock::time_point deadline, const StopSignal& stop,
                     Ready* ready);

// The accounts of one reply against its limits.
class ReplyBudget {
 public:
  explicit ReplyBudget(const ReplyLimits& limits) : limits_(limits) { Start(); }

  // A new reply: the counters go back to zero and the deadline runs from now.
  void Start();
  // `n` more bytes of the reply have arrived.
  ReadStatus ChargeBytes(size_t n);
  // A line of `lineBytes` bytes has ended.
  ReadStatus ChargeLine(size_t lineBytes);
  // A line has `lineBytes` bytes so far.
  ReadStatus CheckLine(size_t lineBytes) const;
  // kTimeout once the deadline passed, else kOk.
  ReadStatus CheckTime() const;
  // The reply's deadline (max() when it has none), or `wait` from now when that is sooner.
  Clock::time_point Deadline() const { return deadline_; }
  Clock::time_point DeadlineOr(std::chrono::milliseconds wait) const;

  size_t Bytes() const { return bytes_; }
  size_t Lines() const { return lines_; }
  const ReplyLimits& Limits() const { return limits_; }
  // Why a read ended, with the bound and its setting: "a line over 1048576
  // bytes (QRX_MAIL_MAX_LINE_BYTES)".
  std::string Explain(ReadStatus status) const;

 private:
  ReplyLimits limits_;
  Clock::time_point deadline_;
  size_t bytes_ = 0, lines_ = 0;
};

// Reads lines and blocks from one descriptor through a buffer of its own.
// The byte source is recv() on the descriptor unless another is given (a TLS
// session): it returns what it read, 0 at the end, or -1 with errno, where
// EAGAIN means "wait for the descriptor and ask again".
class LineReader {
 public:
  using Source = std::function<ssize_t(char*, size_t)>;

  LineReader(int fd, const ReplyLimits& limits, StopSignal stop = {}, Source source = {});

  // A new reply: see ReplyBudget::Start.
  void BeginReply() { budget_.Start(); }
  // One line without its end (LF or CR LF). kOk, or why there is none; a
  // line that passes the cap is not kept.
  ReadStatus ReadLine(std::string& line);
  // Exactly `n` bytes.
  ReadStatus ReadExact(void* buffer, size_t n);
  // What is buffered, or one read's worth (at least one byte), at most `n`.
  ReadStatus ReadSome(void* buffer, size_t n, size_t* got);
  // Bytes taken from the peer but not yet handed out.
  size_t Buffered() const { return end_ - begin_; }
  // Gives back the buffer's memory (an idle connection holds none).
  void Release();

  ReplyBudget& Budget() { return budget_; }
  std::string Explain(ReadStatus status) const { return budget_.Explain(status); }
  int Fd() const { return fd_; }

 private:
  ReadStatus Fill();

  int fd_;
  ReplyBudget budget_;
  StopSignal stop_;
  Source source_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace sysio
