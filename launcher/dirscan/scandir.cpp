// The change-detecting directory scanner (see scandir.h).
#include "launcher/dirscan/scandir.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/pausegate.h"
#include "launcher/core/support.h"
#include "sysio/bookkeeping_name.h"
#include "sysio/own_files.h"
#include "sysio/folder.h"

namespace dirscan {

namespace {

bool EndsWithTmp(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
}

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

void CloseReader(ScanState* s) {
  if (s->dir != nullptr) closedir(s->dir);
  s->dir = nullptr;
  s->directory.clear();
  s->endOfDir = false;
}

void Report(ScanState* s, const std::string& name, int kind) {
  s->report.directory = s->directory;
  s->report.name = name;
  s->report.kind = kind;
}

// Everything the state holds goes.
void Cleanup(ScanState* s) {
  CloseReader(s);
  s->files.clear();
  s->deletions.clear();
  s->report = {};
  s->firstPassDone = false;
  s->rescan = false;
  s->stop = false;
}

// The end of a pass: names not met in it are deleted.
void EndPass(ScanState* s) {
  if (!s->firstPassDone) {
    s->firstPassDone = true;
  } else {
    for (auto it = s->files.begin(); it != s->files.end();) {
      if (!it->second.seen) {
        s->deletions.push_back(it->first);
        it = s->files.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [name, node] : s->files) node.seen = false;
}

// 1 when the current entry is a change (reported), else 0.
int CheckFileChange(ScanState* s) {
  auto it = s->files.find(s->name);
  if (it == s->files.end()) {
    FileNode& node = s->files[s->name];
    node.inode = s->st.st_ino;
    node.modified = s->st.st_mtim;
    node.seen = true;
    if (!s->firstPassDone) return 0;
    Report(s, s->name, kNew);
    return 1;
  }
  FileNode& node = it->second;
  node.seen = true;
  if (!Later(s->st.st_mtim, node.modified)) return 0;
  node.modified = s->st.st_mtim;
  node.inode = s->st.st_ino;
  Report(s, s->name, kChanged);
  return 1;
}

}  // namespace

int fileInfo(ScanState* s, const char* directory, bool rescan) {
  if (directory == nullptr) {
    CloseReader(s);
    return 0;
  }
  if (s->dir == nullptr) {
    // The folder is reached along a trusted path once and listed through
    // that descriptor: a folder on the way swapped for a link later leaves
    // this listing on the folder it began with.
    const sysio::Folder folder = sysio::Folder::Open(directory);
    s->dir = folder.ok() ? folder.List() : nullptr;
    if (s->dir == nullptr) {
      s->error = folder.ok() ? errno : folder.error();
      LauncherDebug("Error: fileInfo() - Unable To Open Dir - ", directory);
      if (folder.refused()) LauncherDebug("Error: fileInfo() - ", folder.why().c_str());
      return -1;
    }
    s->directory = directory;
  }
  s->endOfDir = false;
  while (!rescan) {
    errno = 0;
    dirent* e = readdir(s->dir);
    if (e == nullptr) {
      if (errno == EINTR) continue;
      break;
    }
    std::string name = e->d_name;
    // Shadows, and names kept for the server's records (inputs passing under
    // their removal name, undo records), are no files to scan.
    if (name == "." || name == ".." || EndsWithTmp(name) || sysio::IsBookkeepingName(name)) continue;
    // The entry itself, in the folder listed (a link is a link).
    struct stat st {};
    if (fstatat(dirfd(s->dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Nor is a file the server reads or keeps (its map, INI, logs).
    if (S_ISREG(st.st_mode) && !sysio::OwnFileProblem(st, s->directory + "/" + name).empty()) continue;
    s->name = name;
    s->st = st;
    s->isRegular = S_ISREG(st.st_mode);
    return 1;
  }
  // A stop ends the pause: it may be set as long as 24 days.
  if (gnDirmonScanDelay > 0) (void)WaitUnlessStopped(gnDirmonScanDelay);
  rewinddir(s->dir);
  s->endOfDir = true;
  return 0;
}

int findFile(ScanState* s, const char* directory, const char* pattern) {
  if (directory == nullptr) {
    CloseReader(s);
    return 0;
  }
  for (;;) {
    int r = fileInfo(s, directory, false);
    if (r < 0) return r;
    if (r == 0) return 0;  // endOfDir says the directory was read through
    if (!s->isRegular) continue;
    int m = fnmatch(pattern, s->name.c_str(), 0);
    if (m == 0) return 0;
    if (m != FNM_NOMATCH) {
      LauncherDebug("Error: fileFile() - File Matching On File: ", s->name.c_str());
      return -1;
    }
  }
}

int scanDir(ScanState* s, const char* directory) {
  if (directory == nullptr) {
    Cleanup(s);
    return 0;
  }
  s->report = {};
  for (;;) {
    if (!s->deletions.empty()) {
      Report(s, s->deletions.front(), kDeleted);
      s->deletions.erase(s->deletions.begin());
      return 1;
    }
    if (s->stop || gnStopLauncher) {
      Cleanup(s);
      return 0;
    }
    bool rescan = s->rescan;
    s->rescan = false;
    int r = fileInfo(s, directory, rescan);
    if (r < 0) return -1;
    if (r == 0) {
      EndPass(s);
      continue;
    }
    if (s->isRegular && CheckFileChange(s)) return 1;
  }
}

int tavrFindFiles(ScanState* s, const char* path, const char* pattern) {
  if (path == nullptr) return findFile(s, nullptr, nullptr);
  if (pattern != nullptr && *pattern != '\0') return findFile(s, path, pattern);
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return -1;
  std::string dir(path, static_cast<size_t>(slash - path));
  if (dir.empty()) dir = "/";
  return findFile(s, dir.c_str(), slash + 1);
}

char* dirMonitorCheck(const char* path) {
  if (path == nullptr || access(path, F_OK) != 0) return nullptr;
  return strdup(path);
}

void printFileList(const ScanState* s) {
  for (const auto& [name, node] : s->files) LauncherDebug("Info: printFileList() - File: ", name.c_str());
  std::string n = std::to_string(s->files.size());
  LauncherDebug("Info: printFileList() - Files Found: ", n.c_str());
}

}  // namespace dirscan
