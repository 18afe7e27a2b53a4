// A hostile local user's links and folders (see hostile_links.h).
#include "tests/support/hostile_links.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/testenv.h"

namespace qrx::test {

// Lays out folders, a root-only file and links owned by another uid, setting modes with chmod so
// that the umask has no say.
bool MakePublicFolder(const std::string& dir) {
  MakeDirs(dir);
  return chmod(dir.c_str(), 01777) == 0;
}

bool MakeVault(const std::string& dir, const std::string& name) {
  MakeDirs(dir);
  if (chmod(dir.c_str(), 0700) != 0) return false;
  WriteFile(dir + "/" + name, kRootOnly);
  return chmod((dir + "/" + name).c_str(), 0600) == 0;
}

bool PlantOthersLink(const std::string& at, const std::string& target) {
  // lchown changes the link itself; chown would follow it to the target.
  return symlink(target.c_str(), at.c_str()) == 0 && lchown(at.c_str(), kOtherUid, kOtherUid) == 0;
}

bool SwapForOthersLink(const std::string& at, const std::string& target) {
  // The rename comes first, since symlink fails on a taken name.
  return rename(at.c_str(), (at + ".was").c_str()) == 0 && PlantOthersLink(at, target);
}

}  // namespace qrx::test
