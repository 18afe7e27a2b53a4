// Records the server writes for itself and proves its own when it reads
// them back (see bookkeeping_record.h).
#include "sysio/bookkeeping_record.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "sysio/bookkeeping_name.h"
#include "sysio/group_sync.h"
#include "sysio/opener.h"
#include "sysio/write_whole.h"

namespace sysio {
namespace {

// Only the server's user may write it: its own, no group or other write.
bool OnlyOurs(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// One group of syncs per folder (by identity), for the life of the
// process: the folders records are kept in are few.
GroupSync& SyncsOf(const FileId& folder) {
  static std::mutex mu;
  static std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<GroupSync>> groups;
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<GroupSync>& g = groups[{folder.dev, folder.ino}];
  if (!g) g = std::make_unique<GroupSync>(&SyncWhole);
  return *g;
}

std::string LastName(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// An error that says no record can stand at the path (a name too long, a
// file or a loop of links on the way): what names it is refused, never
// waited on as a record that cannot be read now.
bool NamesNoRecord(int err) { return err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG || err == EINVAL; }

}  // namespace

FileId FileId::Of(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileId FileId::OfDescriptor(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? Of(st) : FileId{};
}

int WriteRecord(int dir, const std::string& name, const std::string& text) {
  OpenSpec how;
  how.access = O_WRONLY;
  how.create = how.exclusive = true;
  how.mode = 0600;
  const Opened o = OpenFileAt(dir, name, how);
  if (!o.ok()) return o.error_number != 0 ? o.error_number : EPERM;
  int rc = WriteWhole(o.fd, text);
  if (rc == 0 && fsync(o.fd) != 0) rc = errno;
  (void)close(o.fd);  // synced above, or removed below
  // The record's own name must be on disk before the step it guards.
  if (rc == 0) rc = SyncRecordFolder(dir);
  if (rc != 0) (void)unlinkat(dir, name.c_str(), 0);
  return rc;
}

int SyncRecordFolder(int dir) {
  struct stat st {};
  if (fstat(dir, &st) != 0) return errno;
  return SyncsOf(FileId::Of(st)).Sync(dir);
}

int AddToRecord(int fd, const std::string& text) {
  const int rc = WriteWhole(fd, text);
  if (rc != 0) return rc;
  return fsync(fd) == 0 ? 0 : errno;
}

ProvenRecord ReadProvenRecord(int dir, const std::string& name, size_t cap) {
  ProvenRecord r;
  struct stat folder {}, st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    r.proof = err == ENOENT ? Proof::kMissing : NamesNoRecord(err) ? Proof::kRefused : Proof::kUnreadable;
    r.why = std::string("its status cannot be read: ") + strerror(err);
    return r;
  }
  r.proof = Proof::kRefused;
  if (!IsBookkeepingName(name)) {
    r.why = "its name is not one the server keeps for its records";
  } else if (fstat(dir, &folder) != 0 || !OnlyOurs(folder)) {
    r.why = "others may write the folder it stands in";
  } else if (!S_ISREG(st.st_mode)) {
    r.why = "it is not a regular file";
  } else if (!OnlyOurs(st)) {
    r.why = "it is not a file only this server's user may write";
  } else if (st.st_nlink != 1) {
    r.why = "it has more than one name";
  }
  if (!r.why.empty()) return r;
  const FileText text = ReadWholeFileAt(dir, name, cap);
  if (text.missing) {
    r.proof = Proof::kMissing;
    return r;
  }
  if (!text.ok || text.truncated) {
    r.proof = Proof::kUnreadable;
    r.why = text.ok ? "it is larger than " + std::to_string(cap) + " bytes" : text.reason;
    return r;
  }
  r.proof = Proof::kProven;
  r.text = text.text;
  r.id = FileId::Of(st);
  return r;
}

Proof ProveFolder(const Folder& folder, bool namedByRecord, std::string* why) {
  if (!folder.ok()) {
    *why = folder.why();
    if (folder.error() == ENOENT && !folder.refused()) return Proof::kMissing;
    return folder.refused() || NamesNoRecord(folder.error()) ? Proof::kRefused : Proof::kUnreadable;
  }
  return IsProvenFolder(folder, namedByRecord, why) ? Proof::kProven : Proof::kRefused;
}

bool IsProvenFolder(const Folder& folder, bool namedByRecord, std::string* why) {
  struct stat st {};
  if (fstat(folder.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || !OnlyOurs(st)) {
    *why = "others may write it: " + folder.path();
    return false;
  }
  if (namedByRecord && !IsBookkeepingName(LastName(folder.path()))) {
    *why = "it is not a folder the server keeps for its records: " + folder.path();
    return false;
  }
  return true;
}

}  // namespace sysio
