// A shared library with its own copy of sysio, as each adapter and platform
// library has: host_stop_test loads it to see that the stop question the
// program hands in reaches a read made inside a library.
#include "qrx_export.h"
#include "sysio/logopen.h"
#include "sysio/peer_reader.h"
#include "sysio/retry_pause.h"

// Waits up to `deadlineMs` for `fd` to turn readable, with the host's stop;
// the ReadStatus as a number.
extern "C" QRX_EXPORT int SysioTestLibraryWait(int fd, int deadlineMs) {
  const auto deadline = sysio::Clock::now() + std::chrono::milliseconds(deadlineMs);
  return static_cast<int>(sysio::WaitReadable(fd, deadline, sysio::HostStop()));
}

// A retry pause of `ms` made inside the library: 1 when it ran its course,
// 0 when the program's stop cut it.
extern "C" QRX_EXPORT int SysioTestLibraryPause(int ms) {
  return sysio::PauseBeforeRetry(std::chrono::milliseconds(ms)) ? 1 : 0;
}

// A trace opened inside the library through the one opener of logs: the
// descriptor, or -1 when refused (the files the program noted count here).
extern "C" QRX_EXPORT int SysioTestLibraryOpenTrace(const char* path) {
  sysio::LogRequest req;
  req.kind = "trace";
  req.how = sysio::ForAppending(0600);
  return sysio::OpenLog(path, req).fd;
}
