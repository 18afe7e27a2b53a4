// Consuming an input only while it is the file read (see consume.h).
#include "sysio/consume.h"

#include <errno.h>
#include <sys/stat.h>

#include "sysio/folder.h"

namespace sysio {

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.dev = static_cast<uint64_t>(st.st_dev);
  v.ino = static_cast<uint64_t>(st.st_ino);
  v.size = static_cast<uint64_t>(st.st_size);
  v.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return v;
}

ConsumeResult ConsumeInput(const std::string& path, const FileVersion& read) {
  ConsumeResult r;
  // What stands under the name is looked at and removed through its folder,
  // opened once: a consumer that knows the input is gone already (the
  // resource manager after the run removed it) does not call this at all.
  std::string dir, name;
  SplitPath(path, &dir, &name);
  Folder folder = Folder::Open(dir, false);  // its entries only: its own identity is not needed
  if (!folder.ok()) {
    r.what = folder.error() == ENOENT ? Consumed::kGone : Consumed::kFailed;
    r.error = folder.error();
    return r;
  }
  struct stat st {};
  int rc = folder.Status(name, &st);
  if (rc == 0 && S_ISLNK(st.st_mode)) rc = folder.StatusThrough(name, &st);
  if (rc == ENOENT) {
    r.what = Consumed::kGone;
    return r;
  }
  const FileVersion now = VersionOf(st);
  if (rc != 0 || !S_ISREG(st.st_mode) || now.dev != read.dev || now.ino != read.ino) {
    r.what = Consumed::kOther;
    return r;
  }
  if (!(now == read)) {
    r.what = Consumed::kChanged;
    return r;
  }
  rc = folder.Remove(name);
  r.what = rc == 0 ? Consumed::kRemoved : rc == ENOENT ? Consumed::kGone : Consumed::kFailed;
  r.error = rc == ENOENT ? 0 : rc;
  return r;
}

}  // namespace sysio
