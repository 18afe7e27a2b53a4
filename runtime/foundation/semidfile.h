// The file that names a process semaphore set: .tavrSem<id> in QRX_TMP_DIR
// (".tavrSem711" for the registry's set). The sets are made with
// IPC_PRIVATE, so that no other local user can make one first under a key
// computed from the folder; the processes that share the folder find the
// set through this file instead. The file is the server's user's alone
// (mode 0600; opened as .tavrShm is, so a link, a pipe, a file with two
// names or a file of another user at the name is refused with the reason on
// standard error), and every look at or change of it is made under an
// exclusive lock on it, taken with a bounded wait that ends at a stop.
// The last process to close a set empties its file rather than removing it.
// Threads: a SemIdFile belongs to one thread; two of them (in one process
// or in two) on the same file wait for each other's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "sysio/folder.h"

namespace qrx::foundation {

// What the file says: the set's id and the change time the set had once
// made ready (0 while its maker was still making it ready).
struct SemRecord {
  int semId = -1;
  int64_t readyTime = 0;
};

class SemIdFile {
 public:
  // Opens the file of process semaphore `project` in gszTavrTmpDir and takes
  // its lock. With create false a missing file is no failure: ok() is false
  // and missing() true.
  static SemIdFile OpenLocked(int project, bool create);

  SemIdFile() = default;
  ~SemIdFile();
  SemIdFile(SemIdFile&& other) noexcept;
  SemIdFile& operator=(SemIdFile&& other) noexcept;
  SemIdFile(const SemIdFile&) = delete;
  SemIdFile& operator=(const SemIdFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool missing() const { return missing_; }
  const std::string& why() const { return why_; }  // a failed open's reason
  std::string Path() const;

  // The record, or false when the file holds none (empty, or not a record
  // this server wrote).
  bool Read(SemRecord* record) const;
  // Replaces the record; true only when all of it was written.
  bool Write(const SemRecord& record);
  // Empties the file: it names no set. The name stays the server's, so
  // that no other user can take it while no server runs.
  bool Clear();

  // The file's name in the folder: ".tavrSem711".
  static std::string NameOf(int project);

 private:
  sysio::Folder folder_;
  int fd_ = -1;
  bool missing_ = false;
  std::string name_, why_;
};

}  // namespace qrx::foundation
