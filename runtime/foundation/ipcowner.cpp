// The ownership test of ipcowner.h, shared by the process semaphores and the
// file-lock registry's segments.
#include "runtime/foundation/ipcowner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qrx::foundation {

namespace {

// The kernel sets both ids to the creator's effective user; a later IPC_SET can change uid but not
// cuid.
bool OwnedHere(const struct ipc_perm& perm) {
  const uid_t me = geteuid();
  return perm.uid == me && perm.cuid == me;
}

}  // namespace

std::string IpcPermProblem(const struct ipc_perm& perm) {
  if (!OwnedHere(perm))
    return "it belongs to another user (uid " + std::to_string(perm.uid) + ", made by uid " +
           std::to_string(perm.cuid) + ")";
  // Any group or other bit counts: 0640 & 077 leaves 040 and is refused, 0600 leaves 0.
  if ((perm.mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(perm.mode & 0777));
    return std::string("group or others may use it (mode ") + mode + ")";
  }
  return "";
}

bool IpcPermOursButOpen(const struct ipc_perm& perm) { return OwnedHere(perm) && (perm.mode & 077) != 0; }

int IpcWaitBoundSeconds() {
  const char* text = std::getenv("QRX_IPC_WAIT_SECONDS");
  if (text == nullptr || *text == '\0') return 60;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Trailing text ("90s") and values outside 1 to 86400 give 60; strtol clamps an overflow to
  // LONG_MAX or LONG_MIN, which the range test also catches.
  if (*end != '\0' || value <= 0 || value > 86400) return 60;
  return static_cast<int>(value);
}

}  // namespace qrx::foundation
