// The registry's diagnostic dump: the counters of the current segment's two
// lists written to tavrshm.log in the temporary directory (only while the
// debug log is on, like every debug file).
//
// The dump may run inside a process that uses the runtime: the process's
// mutexes stay as they are (they are initialised statically and may be held
// by other threads), a debug log already open stays open, and a process
// that has not joined the registry is detached again afterwards.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/filelock/registry_internal.h"
#include "runtime/foundation/envsettings.h"
#include "runtime/foundation/logfiles.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/threaddata.h"

using namespace qrx::filelock;

namespace {

struct Counters {
  int pidCount, pidSize, lockCount, lockSize;
};

bool ReadCounters(Counters* c) {
  if (lockProcessResource(&gmtShm, &gnShmSemID) != 0) return false;
  const bool sound = SegmentIsSound(gpShm, gnShmAttachedSize);
  if (sound) {
    RegistryView v{gpShm};
    *c = {v.pidCount(), v.pidSize(), v.lockCount(), v.lockSize()};
  }
  unlockProcessResource(&gmtShm, &gnShmSemID);
  return sound;
}

void WriteDump(int fd, const Counters& c) {
  if (fd <= 0 || ftruncate(fd, 0) != 0) return;
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "Quantity In ID List:   %d\nSize Of ID List:       %d\n"
                              "Quantity In File List: %d\nSize Of File List:     %d\n",
                              c.pidCount, c.pidSize, c.lockCount, c.lockSize);
  WriteAt(fd, text, static_cast<size_t>(n), 0);
}

}  // namespace

extern "C" {

int tavrViewShmList(void) {
  char dir[sizeof gszTavrTmpDir];
  if (tavrGetEnvTmpDir("QRX_TMP_DIR", dir) != 0) return -1;
  memcpy(gszTavrTmpDir, dir, sizeof dir);
  int* slot = nullptr;
  if (tavrGetApiRef() == 0) initThreadSpecificData(&slot);
  const bool ownDebug = gnTavrDoDebug != 0 && ghTavrDebugInfo <= 0;
  if (ownDebug) ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
  int dump = fnOpenDebug("/tavrshm.log");
  const bool joined = gnShmID != -1 && gpShm != nullptr;
  if (!joined && tavrAttachToShm() != 0) {
    SHM_DEBUG(0, "INFO - tavrViewShmList(); Shared Memory Not Found: OK.");
    fnCloseDebug(&dump);
    if (ownDebug) fnCloseDebug(&ghTavrDebugInfo);
    return -1;
  }
  Counters c{};
  if (ReadCounters(&c)) WriteDump(dump, c);
  if (closeShm(0) != 0) SHM_DEBUG(0, "Error - TavrViewShmList(); Unable To Close Shared Memory.");
  if (!joined) {
    DetachCurrent();
    gnShmID = -1;
  }
  fnCloseDebug(&dump);
  if (ownDebug) fnCloseDebug(&ghTavrDebugInfo);
  return 0;
}

}  // extern "C"
