// The process's one list of what nothing written by name may replace or
// take lines, and of its live logs (see include/sysio/placement.h and
// include/sysio/logopen.h). Inside sysio only.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "recent_run_files.h"

namespace sysio {

struct NamedPath {
  std::string path;
  std::string what;
  std::string logKind;  // the kind of log this file is, if any: that log may open it
  bool watchInput = false;  // an input a watch reads at each run: cards may take it
};

// A file the server reads or keeps, known by the identity read once and by
// its name made absolute and plain (own_files.h).
struct OwnFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;  // the identity was read: the file stood there then
  std::string path;
  std::string what;
};

struct LiveLog {
  int fd;
  dev_t dev;
  ino_t ino;
  std::string kind;
  bool created;  // made by this open: it holds this server's lines only
  int lockFile = -1;  // the lock file its marks went on, when a reader's lock kept them off the log
};

struct LogRegistry {
  std::mutex mu;
  std::vector<NamedPath> files;    // read or kept by the server
  std::vector<NamedPath> folders;  // watched: inputs come from there
  std::vector<LiveLog> live;       // this process's logs held open
  std::vector<std::string> refused;
  // Files runs read or wrote, the most recent last; the oldest go beyond
  // a bound, so that a server placing fresh names forever stays small.
  RecentRunFiles runFiles;
  // Runs' targets noted by name only (NoteRunTarget), not looked at yet:
  // the first check that needs runFiles looks at each once; the note of
  // the file a run placed under the name takes its place unlooked.
  std::vector<NamedPath> runTargets;
  // The files above other than watches' inputs, by identity (own_files.h),
  // from the moment the configuration was loaded.
  bool ownGathered = false;
  std::string ownCwd;  // the folder relative names were taken against
  std::vector<OwnFile> own;
  std::vector<NamedPath> keptFolders;  // made absolute and plain
};

// A file noted once the configuration is loaded is known by identity at
// once (own_files.cpp). REQUIRES the registry's lock.
void NoteOwnFileLocked(LogRegistry& r, const NamedPath& f, const struct stat* looked);

// The folder the entry `name` of `folder` (a descriptor, or AT_FDCWD) lies
// in, open for look-ups (the caller closes it), or -1: where a log's lock
// file stands (placement.h).
int EntryFolder(int folder, const std::string& name);

}  // namespace sysio

// The program's list; every library's copy of sysio binds to it.
extern "C" __attribute__((visibility("default"))) sysio::LogRegistry* qrx_sysio_log_registry();
