// Watched folders that cannot be watched (see watchfolders.h).
#include "launcher/lifecycle/watchfolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "launcher/config/qslfile.h"
#include "launcher/core/support.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/msgids.h"
#include "sysio/folder.h"
#include "sysio/logopen.h"

namespace qrx::launcher {
namespace {

struct Reported {
  int watch;
  std::string dir;
  std::string problem;  // as last told
};

// Written at start-up, then read and thinned by the main loop only.
std::vector<Reported> gReported;
std::chrono::steady_clock::time_point gLastCheck;

// The folder part of a trigger card's file name, resolved like the card:
// a relative name is relative to the map's folder.
std::string FolderOf(const char* source, const char* mapFile) {
  std::string name(source, strnlen(source, 260));
  const size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  std::string joined = dir;
  if (dir[0] != '/') {
    std::string map(mapFile, strnlen(mapFile, 260));
    const size_t mapSlash = map.rfind('/');
    const std::string mapDir = mapSlash == std::string::npos ? "." : map.substr(0, mapSlash);
    joined = dir == "." ? mapDir : mapDir + "/" + dir;
  }
  // "maps/../in" is shown as "in" (lexically: links are not looked at).
  std::string normal = std::filesystem::path(joined).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string Describe(int watch, const std::string& dir, const std::string& problem) {
  return "watch " + std::to_string(watch + 1) + " waits on folder " + dir + ", which " + problem +
         ": none of its files are taken until it can be read";
}

// A watch that deletes its inputs from a folder the server may read but
// not change (a read-only mount, no write permission) would place each
// run's outputs and leave the input behind, to run again at every start.
void WarnUndeletable(int watch, const std::string& dir) {
  if (access(dir.c_str(), W_OK | X_OK) == 0) return;
  const std::string text = "watch " + std::to_string(watch + 1) + " deletes its inputs from folder " + dir +
                           ", which the server cannot change (" + strerror(errno) +
                           "): its inputs stay after their runs and run again at the next start";
  (void)fprintf(stderr, "warning: %s\n", text.c_str());
  LLogAddWarningToStartup(text.c_str());
  LauncherLogMsg(kMsgFolderProblem, text.c_str());
}

}  // namespace

std::string WatchFolderProblem(const std::string& dir) {
  // Reached as the watcher reaches it: along a path no one else can steer.
  const sysio::Folder folder = sysio::Folder::Open(dir);
  if (folder.refused()) return "is refused (" + folder.why() + ")";
  if (!folder.ok()) {
    const int e = folder.error();
    if (e == ENOTDIR) return "is not a folder";
    return e == ENOENT ? "does not exist" : std::string("cannot be looked at (") + strerror(e) + ")";
  }
  if (access(dir.c_str(), R_OK | X_OK) != 0)
    return std::string("cannot be read by the server (") + strerror(errno) + ")";
  return "";
}

void NoteWatchFilesForLogs() {
  // Every map first: a card of one watch that names another's map reads
  // the server's own file, never an input of its watch.
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches && se.lpWatches != nullptr; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    sysio::NoteServerFile(std::string(e.szMapFile, strnlen(e.szMapFile, sizeof e.szMapFile)),
                          "map of watch " + std::to_string(w + 1));
  }
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches && se.lpWatches != nullptr; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    const std::string watch = "watch " + std::to_string(w + 1);
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      if (c.wSourceType != 0) continue;
      const std::string dir = FolderOf(c.szSource, e.szMapFile);
      if (c.bTrigger) {
        sysio::NoteWatchedFolder(dir, "input folder of " + watch);
        continue;
      }
      // An input read at each run but watched for nothing: its file.
      const std::string name(c.szSource, strnlen(c.szSource, 260));
      if (name.find_first_of("*?") != std::string::npos || name.empty()) continue;
      const size_t slash = name.rfind('/');
      sysio::NoteWatchInputFile(dir + "/" + (slash == std::string::npos ? name : name.substr(slash + 1)),
                                "input of " + watch);
    }
  }
}

int CheckWatchFolders() {
  std::set<std::string> seen, folders;
  for (uint32_t w = 0; w < se.dwCount && w < kMaxWatches; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    for (uint16_t i = 0; i < e.wInputCount && e.lpInputCards; ++i) {
      const MAPINPUTCARDS& c = e.lpInputCards[i];
      if (c.wSourceType != 0 || !c.bTrigger) continue;
      const std::string dir = FolderOf(c.szSource, e.szMapFile);
      folders.insert(dir);
      if (!seen.insert(std::to_string(w) + "\n" + dir).second) continue;
      const std::string problem = WatchFolderProblem(dir);
      if (problem.empty()) {
        if (c.wDelete != 0) WarnUndeletable(static_cast<int>(w), dir);
        continue;
      }
      const std::string text = Describe(static_cast<int>(w), dir, problem);
      (void)fprintf(stderr, "warning: %s\n", text.c_str());
      LLogAddWarningToStartup(text.c_str());
      LauncherLogMsg(kMsgFolderProblem, text.c_str());
      gReported.push_back({static_cast<int>(w), dir, problem});
    }
  }
  (void)fflush(stderr);
  gLastCheck = std::chrono::steady_clock::now();
  return static_cast<int>(folders.size());
}

void RecheckWatchFolders() {
  if (gReported.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - gLastCheck < std::chrono::seconds(2)) return;
  gLastCheck = now;
  for (auto it = gReported.begin(); it != gReported.end();) {
    const std::string problem = WatchFolderProblem(it->dir);
    if (!problem.empty()) {
      // A folder that appears as a link that may not be followed, say, is
      // told with its new reason.
      if (problem != it->problem) {
        it->problem = problem;
        const std::string text = Describe(it->watch, it->dir, problem);
        LauncherLogMsg(kMsgFolderProblem, text.c_str());
        (void)fprintf(stderr, "warning: %s\n", text.c_str());
        (void)fflush(stderr);
      }
      ++it;
      continue;
    }
    const std::string text =
        "watch " + std::to_string(it->watch + 1) + ": folder " + it->dir + " can be read now; its files are taken";
    LLogNote(text.c_str());
    LauncherLogMsg(kMsgFolderReady, text.c_str());
    (void)fprintf(stderr, "%s\n", text.c_str());
    (void)fflush(stderr);
    it = gReported.erase(it);
  }
}

}  // namespace qrx::launcher
