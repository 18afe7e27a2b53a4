// Whether a System V semaphore set or shared memory segment is the server's
// own: made by its effective user, owned by it, and open to nobody else (no
// group or other permission bits). A set under a key (tavrSemCreate) may
// have been made first by any user who knows the key, or made and handed
// over to the server's user (the maker keeps the owner's rights), so owner
// and maker are both checked. The ids of the registry's segment and of the
// process semaphore sets come from the server's own files, but an id is
// used again once its object is gone.
// Threads: any; nothing is kept.
#pragma once

#include <sys/ipc.h>

#include <string>

namespace qrx::foundation {

// "" when the object is ours alone, else why not, in a few words ("it
// belongs to another user (uid 1000, made by uid 1000)", "group or others
// may use it (mode 0666)").
std::string IpcPermProblem(const struct ipc_perm& perm);

// True when only the mode is wrong: ours, but open to group or others (left
// by an older version, or changed): it may have been used by anyone.
bool IpcPermOursButOpen(const struct ipc_perm& perm);

// How long (seconds) a wait on a process semaphore may last:
// QRX_IPC_WAIT_SECONDS, else 60.
int IpcWaitBoundSeconds();

}  // namespace qrx::foundation
