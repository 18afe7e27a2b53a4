// Whole-file replacement through a synced temporary (see atomic_write.h).
#include "sysio/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sysio/folder.h"
#include "sysio/fresh_name.h"
#include "sysio/opener.h"
#include "sysio/trusted_path.h"
#include "sysio/write_whole.h"

namespace sysio {
namespace {

AtomicWriteResult Failed(const std::string& path, const char* what, int error_number) {
  AtomicWriteResult r;
  r.error_number = error_number;
  r.error = "cannot write " + path + ": " + what + " (" + std::strerror(error_number) + ")";
  return r;
}

AtomicWriteResult Refused(const std::string& path, const std::string& why, int error_number = EPERM) {
  AtomicWriteResult r;
  r.error_number = error_number;
  r.error = "cannot write " + path + ": " + why;
  return r;
}

// Creates a new temporary in `folder`; its descriptor, or -1 with errno set.
// Its name carries a fresh number no one can guess, so that entries planted
// beforehand cannot stand in the way; one found there all the same is left
// alone and another name is drawn.
int CreateTemporary(const Folder& folder, const std::string& prefix, mode_t mode, std::string* tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = FreshName(prefix, ".tmp");
    const int fd = openat(folder.fd(), tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && fchmod(fd, UmaskedMode(mode) & 07777) != 0) {
      const int e = errno;
      (void)close(fd);  // nothing written yet
      (void)folder.Remove(*tmp);  // our own new temporary
      errno = e;
      return -1;
    }
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST: a hundred names in a row were taken
}

// Writes all of `data`; errno set on failure.
bool WriteAll(int fd, std::string_view data) {
  const int rc = WriteWhole(fd, data);
  if (rc != 0) errno = rc;
  return rc == 0;
}

// Writes and syncs the temporary through its descriptor, which stays open
// for the placement: null, or the step that failed with *error_number set.
const char* Fill(int fd, std::string_view data, int* error_number) {
  const char* step = nullptr;
  if (!WriteAll(fd, data)) step = "cannot write its temporary file";
  else if (fsync(fd) != 0) step = "cannot sync its temporary file";
  if (step != nullptr) *error_number = errno;
  return step;
}

// Why the entry standing at the target's name may not be replaced: the
// rename drops whatever is there, and in a folder others share a name of
// another user (a file, a link, a pipe) is theirs, not the server's to
// drop; a file others may write (beyond the write bits `mode` gives the
// new one) may be theirs as much. Empty when it may be replaced.
std::string EntryProblem(const struct stat& st, mode_t mode) {
  if (S_ISDIR(st.st_mode)) return "";  // a folder fails the rename itself
  if (st.st_uid == geteuid()) {
    const mode_t foreign = st.st_mode & (S_IWGRP | S_IWOTH) & ~UmaskedMode(mode);
    if (!S_ISREG(st.st_mode) || foreign == 0) return "";
    char shown[8];
    (void)snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users may write it (mode ") + shown + "); remove it or take their write permission away";
  }
  const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a named pipe (FIFO)"
                     : S_ISREG(st.st_mode)  ? "a file"
                                            : "a special file";
  return std::string(kind) + " of another user (uid " + std::to_string(st.st_uid) +
         ") stands at its name; it is theirs, and is not replaced";
}

// Whether a device or pipe of this status takes data in place: one of the
// server's user or of root; one of another user stays theirs.
bool OwnDeviceOrPipe(const struct stat& st) {
  return (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) && (st.st_uid == geteuid() || st.st_uid == 0);
}

// Writes `data` into the character device or FIFO at `name` in place, as
// a caller that writes in place asked: nothing stands to be replaced.
// `throughLink`: `name` is a link (/dev/stdout) and `seen` the status of
// what it leads to, which is what is written into.
AtomicWriteResult WriteInPlace(const Folder& folder, const std::string& name, const std::string& path,
                               std::string_view data, const struct stat& seen, bool throughLink) {
  const int fd = openat(folder.fd(), name.c_str(),
                        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (throughLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return Failed(path, "cannot open it", errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_rdev != seen.st_rdev || (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT) ||
      (S_ISFIFO(st.st_mode) && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))) {
    (void)close(fd);  // nothing written
    return Refused(path, "it changed while it was opened");
  }
  // A pipe with a reader takes the data as it can: wait for it then.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const bool written = WriteAll(fd, data);
  const int e = errno;
  if (close(fd) != 0 && written) return Failed(path, "cannot close it", errno);
  if (!written) return Failed(path, "cannot write it", e);
  AtomicWriteResult r;
  r.ok = true;
  return r;
}

}  // namespace

AtomicWriteResult WriteAtomically(const std::string& path, std::string_view data,
                                  const AtomicWriteSpec& how) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  if (name.empty()) return Refused(path, "no file name given", ENOENT);
  const Folder folder = Folder::Open(dir);
  if (folder.refused()) return Refused(path, folder.why());
  if (!folder.ok()) return Failed(path, "cannot create a temporary file beside it", folder.error());
  Placing placing = how.placing;
  if (placing.kind.empty()) placing.kind = "file";
  if (const std::string problem = PlacementProblemAt(folder.fd(), name, placing); !problem.empty())
    return Refused(path, problem);
  struct stat st {};
  if (folder.Status(name, &st) == 0) {
    // A device or pipe of the server's user or of root takes the data in
    // place; one of another user stays theirs (EntryProblem below). A link
    // of theirs to one (/dev/stdout) is written through, never replaced:
    // the placement let it pass only so.
    struct stat to {};
    const bool trustedLink = S_ISLNK(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0);
    if (placing.intoDevice && OwnDeviceOrPipe(st)) return WriteInPlace(folder, name, path, data, st, false);
    if (placing.intoDevice && trustedLink && folder.StatusThrough(name, &to) == 0 && OwnDeviceOrPipe(to))
      return WriteInPlace(folder, name, path, data, to, true);
    if (trustedLink && folder.StatusThrough(name, &to) == 0 && !S_ISREG(to.st_mode) && !S_ISDIR(to.st_mode))
      return Refused(path,
                     "it is a symbolic link to a device, pipe or socket, which is never replaced (it is written "
                     "through only by a writer in place, and only into one of the server's user or of root)");
    std::string why = EntryProblem(st, how.mode);
    if (why.empty()) {
      struct stat holder {};
      if (fstat(folder.fd(), &holder) == 0) why = HardLinkProblem(holder, st);
    }
    if (!why.empty()) return Refused(path, why, S_ISDIR(st.st_mode) ? EISDIR : EPERM);
  }
  const std::string prefix =
      how.temporaryPrefix.empty() ? name + "." + std::to_string(getpid()) + "." : how.temporaryPrefix;
  std::string tmp;
  const int fd = CreateTemporary(folder, prefix, how.mode, &tmp);
  if (fd < 0) return Failed(path, "cannot create a temporary file beside it", errno);
  int error_number = 0;
  const char* step = Fill(fd, data, &error_number);
  // Placed from the descriptor it was written through: a file another put
  // at the temporary's name since is never renamed over the target.
  std::string why;
  if (step == nullptr && (error_number = PlaceByRenameAt(folder, tmp, fd, folder, name, placing, &why)) != 0)
    step = "cannot rename its temporary file over it";
  if (step != nullptr) {
    // Only while the name is still the temporary: another's file stays.
    (void)RemoveIfReaches(folder, tmp, fd);  // the step that failed is what gets reported
    (void)close(fd);  // what it held is not placed
    if (!why.empty()) return Refused(path, why, error_number);
    return Failed(path, step, error_number);
  }
  (void)close(fd);  // synced before the rename: a close has nothing left to lose
  if (const int rc = folder.Sync()) return Failed(path, "replaced, but its folder cannot be synced", rc);
  AtomicWriteResult r;
  r.ok = true;
  return r;
}

}  // namespace sysio
