// Finding the launcher system files of the home directory's systems folder.
// Names are read in sorted order so that watch numbers do not depend on the
// file system's directory order.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/core/support.h"
#include "launcher/monitor/monitoring.h"

int LLogAddNoSystemsToStartup(const char* text);

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> MatchingFiles(const char* directory, const char* pattern) {
  std::vector<std::string> names;
  DIR* d = opendir(directory);
  if (!d) return names;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (EndsWith(name, ".tmp") || fnmatch(pattern, name.c_str(), 0) != 0) continue;
    struct stat st {};
    std::string full = std::string(directory) + "/" + name;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

extern "C" int tavrFindQslFiles(const char* directory, const char* pattern, SYSTEM_EVENTS* se) {
  std::vector<std::string> names = MatchingFiles(directory, pattern);
  if (names.empty()) {
    LauncherDebug("Warning- tavrFindQslFiles(): No Qsl Files Found.");
    LLogAddNoSystemsToStartup(directory);
    LLogConfigEnd();
    return -1;
  }
  for (const auto& name : names) {
    if (!processQslFile(directory, name.c_str(), se)) {
      LauncherDebug("tavrFindQslFiles() - Error Detected In Processing '.qsl' File: ", name.c_str());
      return -1;
    }
  }
  return 0;
}
