// A shared library with its own copy of sysio, as each adapter and platform
// library has: host_stop_test loads it to see that the stop question the
// program hands in reaches a read made inside a library.
#include "qrx_export.h"
#include "sysio/peer_reader.h"

// Waits up to `deadlineMs` for `fd` to turn readable, with the host's stop;
// the ReadStatus as a number.
extern "C" QRX_EXPORT int SysioTestLibraryWait(int fd, int deadlineMs) {
  const auto deadline = sysio::Clock::now() + std::chrono::milliseconds(deadlineMs);
  return static_cast<int>(sysio::WaitReadable(fd, deadline, sysio::HostStop()));
}
