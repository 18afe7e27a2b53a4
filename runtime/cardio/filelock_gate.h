// The one door between the card I/O callbacks and the cross-process
// file-lock registry. With file locking off every request is granted, so
// card opens never wait and closes release nothing; with it on, requests go
// to the registry (tavrFAC), or to the access check a host installed in its
// place (MapRunServices).
// Threads: any thread.
#ifndef QRX_RUNTIME_CARDIO_FILELOCK_GATE_H
#define QRX_RUNTIME_CARDIO_FILELOCK_GATE_H

namespace qrx::cardio {

enum { kLockRead = 1, kLockWrite = 2, kLockRelease = 3 };
enum { kLockGranted = 4, kLockReleased = 5, kLockBusy = 6 };

// Runs the registry's access check for fd; returns its result code (-1 is a
// registry error) and stores the lock result (kLockGranted ...) in *result.
int FileLockRequest(int fd, int mode, int* result, const char* path);

// True when opens and closes must go through the registry at all.
bool FileLockingActive();

}  // namespace qrx::cardio

#endif
