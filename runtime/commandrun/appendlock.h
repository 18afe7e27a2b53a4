// The lock a writer holds on a file it appends to, from before its first
// byte to its commit or undo, so that writers in other processes wait.
//
// Two locks make it. The exclusion itself is a write lock on a lock file
// beside the target (".qrxlock-<device>-<inode>", a name kept for
// bookkeeping), which only the server's user can open: every server of
// this user finds it there, and no mere reader of the target can take or
// hold it. The second is the open-file-description write lock on the whole
// target that writers have always taken: other programs, and servers that
// know no lock file, see it and wait. A lock on the target itself may be a
// reader's: anyone who may read a file may hold a read lock on it, which
// keeps any write lock off. Servers only ever take write locks there, so a
// target that holds read locks and no write lock has readers only, and the
// writer goes on under its lock file alone (saying so once per file).
// Without a lock file (one cannot be made beside the target) the target's
// own lock is all there is, and a reader's lock makes the writer wait.
//
// Who can touch the lock file: the server's user's processes (its other
// servers, which is the point); anyone who may remove entries of the
// target's folder, who may as well remove the target; a kill, which
// releases the lock and leaves the file for the next holder, who checks
// that the name still leads to the file it locked. A file of another user
// planted at the name is never opened, and one with a second name (a
// backup copying the folder as hard links) is never taken for the lock
// file: the target's own lock is then all there is, as without a place.
//
// Threads: one object per holder; the notes of readers are shared under a
// mutex.
#pragma once

#include <cstdint>
#include <string>

#include "sysio/folder.h"

namespace commandrun {

class AppendLock {
 public:
  AppendLock() = default;
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;
  AppendLock(AppendLock&& other) noexcept;
  AppendLock& operator=(AppendLock&& other) noexcept;
  ~AppendLock() { Release(); }

  // Locks the file open for writing at `fd`, the entry `name` of `folder`
  // (which must outlive the lock), waiting in short steps up to a bound,
  // never past a stop. 0, or the errno with the reason: EPERM at once when
  // the target's lock is kept from it by another event server's mark of a
  // live log (placement.h), which never goes while that server runs.
  int Take(const sysio::Folder& folder, const std::string& name, int fd, std::string* reason);
  // The lock file goes (while still held, so that no one takes a lock on a
  // file no longer at the name), then its lock. The target's own lock goes
  // with the target's descriptor, the caller's to close.
  void Release();
  // Whether the lock file is held (else only the target's own lock).
  bool private_held() const { return fd_ >= 0; }
  // Removes the lock file that a holder killed before its release left in
  // `folder` for the file of identity (dev, ino), where that file can no
  // longer be locked there (it left the folder), unless someone holds it.
  static void DropLeftOver(const sysio::Folder& folder, uint64_t dev, uint64_t ino);

 private:
  const sysio::Folder* folder_ = nullptr;
  std::string name_;
  int fd_ = -1;
};

}  // namespace commandrun
