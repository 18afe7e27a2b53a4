// Test mounts in a private mount namespace (see mounts.h).
#include "tests/support/mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qrx::test {
namespace {

// Gives a test process a mount table of its own and places tmpfs, read-only or bind mounts in it.
// EnterPrivateMounts has to come first, because the factories mount in whatever namespace the
// process is in. Each factory returns a ScopedMount that owns one mount until its destructor takes
// it away, or null with the failed step and the errno text in *why.
bool Failed(std::string* why, const std::string& what) {
  *why = what + ": " + strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateMounts(std::string* why) {
  static int entered = 0;  // 1 done, -1 refused (the reason is kept)
  static std::string reason;
  // The first outcome is kept: a later call neither unshares again nor retries after a refusal, it
  // hands back the same answer and reason.
  if (entered == 0) {
    // A new namespace starts as a copy of the old mounts with their propagation. Without the
    // recursive MS_PRIVATE step, mounts under a shared "/" would still spread outside.
    if (unshare(CLONE_NEWNS) != 0) {
      Failed(&reason, "no mount namespace of its own for the test");
      entered = -1;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      Failed(&reason, "the test's mounts cannot be made private");
      entered = -1;
    } else {
      entered = 1;
    }
  }
  *why = reason;
  return entered == 1;
}

std::unique_ptr<ScopedMount> ScopedMount::Tmpfs(const std::string& dir, size_t bytes, std::string* why) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    Failed(why, "tmpfs over " + dir);
    return nullptr;
  }
  return std::unique_ptr<ScopedMount>(new ScopedMount(dir));
}

std::unique_ptr<ScopedMount> ScopedMount::ReadOnly(const std::string& dir, std::string* why) {
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Failed(why, "bind mount of " + dir);
    return nullptr;
  }
  // The bind mount exists from here on, so it gets its owner before the remount: when that fails,
  // m's destructor unmounts the folder again.
  std::unique_ptr<ScopedMount> m(new ScopedMount(dir));
  // Linux ignores MS_RDONLY on the first bind call, hence this second one. MS_BIND limits the
  // change to this mount and leaves the file system below writable.
  if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    Failed(why, "read-only remount of " + dir);
    return nullptr;
  }
  return m;
}

std::unique_ptr<ScopedMount> ScopedMount::BindFile(const std::string& file, const std::string& over,
                                                   std::string* why) {
  if (mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Failed(why, "bind mount of " + file + " over " + over);
    return nullptr;
  }
  return std::unique_ptr<ScopedMount>(new ScopedMount(over));
}

bool ScopedMount::Resize(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  // A remount sets the flags anew, so those given by Tmpfs are repeated.
  return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

// MNT_DETACH takes the mount out of the tree even while a process still has files open on it.
ScopedMount::~ScopedMount() { umount2(dir_.c_str(), MNT_DETACH); }

}  // namespace qrx::test
