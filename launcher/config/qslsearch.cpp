// Finding the launcher system files of the home directory's systems folder.
// Names are read in sorted order so that watch numbers do not depend on the
// file system's directory order. A search ends with one DirmonScanDelay
// pause, as the directory reader pauses at the end of each pass.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "launcher/config/reportconfig.h"
#include "launcher/config/qslfile.h"
#include "sysio/folder.h"

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The regular files (and links) of the folder matching the pattern, each
// looked at in the folder held. False when the folder
// cannot be read, with the reason in the report log.
bool MatchingFiles(const sysio::Folder& folder, const char* pattern, std::vector<std::string>& names) {
  DIR* d = folder.ok() ? folder.List() : nullptr;
  if (!d) {
    LauncherDebug("Error: fileInfo() - Unable To Open Dir - ", folder.path().c_str());
    const std::string why = folder.ok() ? "folder '" + folder.path() + "' not listed: " + std::strerror(errno)
                                        : folder.why();
    LLogAddCauseToStartup(("launcher systems " + why).c_str());
    return false;
  }
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (EndsWith(name, ".tmp") || fnmatch(pattern, name.c_str(), 0) != 0) continue;
    // A link is taken too: the opener refuses it with the reason, as it
    // did when the folder was listed by its name.
    struct stat st {};
    if (folder.Status(name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  // A stop ends the pause: it may be set as long as 24 days.
  if (gnDirmonScanDelay > 0) (void)WaitUnlessStopped(gnDirmonScanDelay);
  return true;
}

}  // namespace

extern "C" int tavrFindQslFiles(const char* directory, const char* pattern, SYSTEM_EVENTS* se) {
  std::vector<std::string> names;
  // Listed and read through one descriptor of the folder, reached along a
  // trusted path: a folder on the way swapped for a link meanwhile is not
  // followed to another folder's files.
  const sysio::Folder folder = sysio::Folder::Open(directory);
  if (!MatchingFiles(folder, pattern, names)) return -1;
  if (names.empty()) {
    LauncherDebug("Warning- tavrFindQslFiles(): No Qsl Files Found.");
    LLogAddNoSystemsToStartup(directory);
    LLogConfigEnd();
    return -1;
  }
  for (const auto& name : names) {
    if (!processQslFileIn(&folder, directory, name.c_str(), se)) {
      LauncherDebug("tavrFindQslFiles() - Error Detected In Processing '.qsl' File: ", name.c_str());
      return -1;
    }
  }
  return 0;
}
