// A preload library for tests of failed syncs: fsync and fdatasync of a
// descriptor whose file lies in the folder named by QRX_TEST_FSYNC_EIO_UNDER
// (or is that folder) fail with EIO, as on a disk that lost a write; every
// other call goes on to the C library. With QRX_TEST_FSYNC_EIO_FOLDERS set,
// only syncs of folders fail: file data reaches the disk, a rename does not.
// QRX_TEST_FSYNC_SLOW_UNDER names a folder whose syncs take
// QRX_TEST_FSYNC_SLOW_MS milliseconds more (a slow disk): a test that kills
// the server at random then often lands in the middle of placing an output.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Under(int fd, const char* under) {
  if (under == nullptr || *under == '\0') return false;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  size_t len = strlen(under);
  return strncmp(path, under, len) == 0 && (path[len] == '\0' || path[len] == '/');
}

bool Failing(int fd) {
  struct stat sb;
  if (getenv("QRX_TEST_FSYNC_EIO_FOLDERS") != nullptr && (fstat(fd, &sb) != 0 || !S_ISDIR(sb.st_mode)))
    return false;
  return Under(fd, getenv("QRX_TEST_FSYNC_EIO_UNDER"));
}

void MaybeSlow(int fd) {
  const char* ms = getenv("QRX_TEST_FSYNC_SLOW_MS");
  if (ms != nullptr && Under(fd, getenv("QRX_TEST_FSYNC_SLOW_UNDER"))) usleep(static_cast<useconds_t>(atoi(ms)) * 1000);
}

using SyncFn = int (*)(int);

int Next(const char* name, int fd) {
  auto real = reinterpret_cast<SyncFn>(dlsym(RTLD_NEXT, name));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  MaybeSlow(fd);
  if (Failing(fd)) {
    errno = EIO;
    return -1;
  }
  return Next("fsync", fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  MaybeSlow(fd);
  if (Failing(fd)) {
    errno = EIO;
    return -1;
  }
  return Next("fdatasync", fd);
}
