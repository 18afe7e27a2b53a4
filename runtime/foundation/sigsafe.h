// Async-signal-safe helpers for the fatal-signal path: a fixed buffer that
// formats texts and numbers without the C library's formatting, whole writes,
// the local time text without locale locks, and a debug record written with
// try-locks so a crash inside the debug writer cannot hang the handler.
// Threads: any; nothing here allocates or blocks on a lock.
#pragma once

#include <stddef.h>

namespace qrx::sigsafe {

class Buf {
 public:
  Buf& Str(const char* s);
  Buf& Int(long v);
  Buf& Pad(long v, int width, char fill);  // right-aligned number
  const char* data() const { return data_; }
  size_t size() const { return len_; }
  void Clear() { len_ = 0; data_[0] = '\0'; }

 private:
  char data_[1200] = {};
  size_t len_ = 0;
};

// Writes all of data, repeating short writes; false on an error.
bool WriteAll(int fd, const char* data, size_t len);
inline bool WriteAll(int fd, const Buf& b) { return WriteAll(fd, b.data(), b.size()); }
// Fills 32 bytes with the ctimeMS text of now, computed with the UTC offset
// noted by Prime() (no time-zone lock is taken).
void TimeText(char* out32);
// Notes the UTC offset; called before any handler can run.
void Prime();
// Writes a debug record ("info" form) to channel 1 when debug is on, taking
// gmtDebug and the process semaphore only by trying; gives up after about a
// second rather than waiting on a lock the crashed thread may hold.
void DebugRecord(const char* file, long line, long err, const char* msg);

}  // namespace qrx::sigsafe
