// The request protocol between the queue-manager bindings and kxqmd: one
// request and one reply at a time on a stream socket (loopback TCP or a Unix
// socket), each a frame of a u32 length followed by that many bytes. Requests
// start with an operation byte; replies with the completion and reason codes.
// Integers are host order: both ends run on the same machine.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <string>

#include "sysio/peer_reader.h"

namespace kx {

enum class Op : uint8_t {
  kConnect = 1,
  kDisconnect = 2,
  kOpen = 3,
  kClose = 4,
  kPut = 5,
  kGet = 6,
  kInquire = 7,
  kCommit = 8,
  kBackout = 9,
  kAdmin = 20,  // an administration command as words; reply: text
};

// Largest frame either side accepts: the largest message plus its records.
constexpr uint32_t kMaxFrame = 104857600u + 64u * 1024u;

class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void I32(int32_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  void Blob(const void* p, size_t n) {
    I32(static_cast<int32_t>(n));
    Raw(p, n);
  }
  void Blob(const std::string& s) { Blob(s.data(), s.size()); }
  const std::string& data() const { return buf_; }
  std::string& data() { return buf_; }

 private:
  std::string buf_;
};

// Bounds-checked reads; a short or malformed frame sets !ok() and yields
// zeros, so a handler checks ok() once at the end.
class Reader {
 public:
  Reader(const char* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const std::string& s) : Reader(s.data(), s.size()) {}
  uint8_t U8();
  int32_t I32();
  int64_t I64();
  void Raw(void* out, size_t n);
  std::string Blob(size_t max = kMaxFrame);
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// Whole-frame I/O on a blocking socket. False on a closed or failed socket
// or on a frame larger than kMaxFrame; a receive, and a send by a deadline,
// are also false once the event server hosting the binding stops.
bool SendFrame(int fd, const std::string& payload);
// A frame for a peer that must take it by `deadline`: false also once the
// deadline passes with the frame not yet handed to the kernel whole (*late
// then set), so that a peer that stops reading cannot hold the sender.
bool SendFrameBy(int fd, const std::string& payload, std::chrono::steady_clock::time_point deadline, bool* late);
bool RecvFrame(int fd, std::string* payload);
// The same with a bound on the whole reply (zero: none): kOk, or why no frame
// came (kTimeout once `bound` passed, kStopped at the host's stop, kEnd, ...).
sysio::ReadStatus RecvFrameWithin(int fd, std::string* payload, std::chrono::milliseconds bound);

}  // namespace kx
