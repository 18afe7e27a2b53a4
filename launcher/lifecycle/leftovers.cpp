// Leftovers of killed runs (see leftovers.h).
#include "launcher/core/shownname.h"
#include "launcher/lifecycle/leftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>

#include "launcher/config/qslfile.h"
#include "launcher/core/support.h"
#include "launcher/lifecycle/homelock.h"
#include "launcher/monitor/monitoring.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/outputplacement.h"
#include "runtime/foundation/msgids.h"

namespace {

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A location of a watch: relative ones lie under the map's directory. Both
// the location (when it is a directory) and its directory are searched.
void AddLocation(std::set<std::string>* dirs, const std::string& mapDir, const char* location) {
  if (location == nullptr || *location == '\0') return;
  std::string path = std::filesystem::path(location[0] == '/' ? std::string(location) : mapDir + "/" + location)
                         .lexically_normal()
                         .string();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs->insert(path);
  std::string dir = DirName(path);
  if (!dir.empty()) dirs->insert(dir);
}

std::set<std::string> WatchDirectories() {
  std::set<std::string> dirs;
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    const TIMETORUN& t = ttr[w];
    std::string mapDir = DirName(e.szMapFile);
    if (!mapDir.empty()) dirs.insert(mapDir);
    const auto locations = std::initializer_list<const char*>{
        t.lpszWorkPath, t.lpszAuditPath, t.lpszTracePath, t.MapOptions.szWorkDir, t.MapOptions.szAuditLocation,
        t.MapOptions.szTraceLocation};
    for (const char* p : locations) AddLocation(&dirs, mapDir, p);
    for (uint16_t i = 0; i < e.wInputCount; ++i) AddLocation(&dirs, mapDir, e.lpInputCards[i].szSource);
    for (uint16_t o = 0; o < e.wOutputCount; ++o) AddLocation(&dirs, mapDir, e.lpOutputCards[o].szTarget);
    for (uint16_t k = 0; t.lpCardInfo && k < t.wCards; ++k) AddLocation(&dirs, mapDir, t.lpCardInfo[k].szResource);
  }
  return dirs;
}

void RemoveFrom(const std::string& dir, const std::vector<std::string>& markers) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (IsLeftoverName(e->d_name, markers)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    // A leftover's name carries the name of the input it came from.
    const std::string shown = qrx::launcher::ShownName(path);
    struct stat st {};
    // Never through a link, never anything but a plain file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0) {
      LauncherLogMsg(kMsgLeftoverRemoved, shown.c_str());
      LLogNote(("Removed a file left by an earlier run of this home: " + shown).c_str());
    } else {
      std::string text = shown + ": " + strerror(errno);
      LauncherLogMsg(kMsgLeftoverNotRemoved, text.c_str());
      LLogNote(("Cannot remove a file left by an earlier run of this home: " + text).c_str());
    }
  }
}

// Journals of killed runs' placements come first: they put back what those
// runs placed, or consume what they had read, and need the copies the
// removal below takes away.
void RecoverPlacementsIn(const std::string& dir, const std::vector<std::string>& markers) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> journals;
  while (dirent* e = readdir(d))
    if (IsLeftoverName(e->d_name, markers) && commandrun::IsPlacementJournal(e->d_name))
      journals.push_back(dir == "/" ? std::string("/") + e->d_name : dir + "/" + e->d_name);
  closedir(d);
  for (const std::string& path : journals) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::vector<std::string> notes;
    commandrun::RecoverPlacement(path, &notes);
    for (const std::string& note : notes) LLogNote(note.c_str());
  }
}

}  // namespace

bool IsLeftoverName(const std::string& name, const std::vector<std::string>& markers) {
  if (name.compare(0, 4, "Tav_") != 0 && name.compare(0, 4, "Run_") != 0) return false;
  for (const std::string& m : markers)
    if (m.size() > 2 && name.find(m, 4) != std::string::npos) return true;
  return false;
}

void RemoveLeftovers() {
  std::vector<std::string> earlier = RecordedRunMarkers();
  std::vector<std::string> mine{szPIDandTIME};
  std::vector<std::string> all = earlier;
  all.push_back(szPIDandTIME);
  // This run's marker goes on record before its first run can start; the
  // earlier ones stay until their files are gone.
  RecordRunMarkers(all);
  if (!earlier.empty()) {
    std::set<std::string> dirs = WatchDirectories();
    // Folders RUN sub-maps of earlier runs wrote outputs in.
    for (const std::string& dir : RecordedRunFolders()) dirs.insert(dir);
    for (const std::string& dir : dirs) RecoverPlacementsIn(dir, earlier);
    for (const std::string& dir : dirs) RemoveFrom(dir, earlier);
  }
  RecordRunMarkers(mine);
}
