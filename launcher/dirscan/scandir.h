// The change-detecting directory scanner: the watching side of the directory
// monitor's design, kept for a server that watches directories itself
// (nothing in the event server calls it). A scan state belongs to one caller;
// its stop flag may be set from another thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dirscan {

enum ChangeKind : int { kNew = 1, kChanged = 2, kDeleted = 3 };

struct FileNode {
  ino_t inode = 0;
  struct timespec modified {};
  bool seen = false;  // met in the current pass
};

struct ScanState {
  // The directory reader.
  DIR* dir = nullptr;
  std::string directory;
  std::string name;        // current entry
  struct stat st {};       // its stat data
  bool isRegular = false;
  bool endOfDir = false;   // a whole pass was read
  int error = 0;           // errno of the last failure
  // Change detection: the files of the last complete pass, by name (byte
  // order), and the deletions found at the end of a pass not yet reported.
  std::map<std::string, FileNode> files;
  std::vector<std::string> deletions;
  struct {
    std::string directory;  // empty: no change reported
    std::string name;
    int kind = 0;           // ChangeKind
  } report;
  std::atomic<bool> firstPassDone{false};
  bool rescan = false;
  std::atomic<bool> stop{false};
};

// The next entry of the directory (opened on the first call, along a
// trusted path, and listed through that descriptor) whose name does not end
// in ".tmp" and can be stat'ed in it (a link is a link, never followed):
// 1 with name, st and isRegular set; 0
// at the end of a pass, after the DirmonScanDelay pause and a rewind
// (endOfDir set); -1 when the directory cannot be opened or is refused
// (error set, EPERM for a link on the way). rescan ends the
// pass at once. A null directory closes the reader.
int fileInfo(ScanState* state, const char* directory, bool rescan);

// The next regular file of the directory matching pattern (fnmatch): 0 with
// state->name set, 0 with endOfDir set when the directory was read through,
// non-zero on failure. A null directory closes the reader.
int findFile(ScanState* state, const char* directory, const char* pattern);

// Reads on until one change is found and reports it in state->report (1).
// The first complete pass only records the files. Result 0 when the stop
// flag ended the scan (the state is then cleared), -1 on failure. A null
// directory frees everything the state holds.
int scanDir(ScanState* state, const char* directory);

// As findFile; without a pattern the path's last part is the pattern and
// the rest the directory (-1 for a path without '/' or ending in '/').
int tavrFindFiles(ScanState* state, const char* path, const char* pattern);

// An allocated copy (free) of a path that exists, else null.
char* dirMonitorCheck(const char* path);

// Writes the recorded names as debug records, then their number.
void printFileList(const ScanState* state);

}  // namespace dirscan
