// A folder opened once, and the path operations made relative to it: the
// server places outputs, keeps copies and removes inputs in folders other
// users may write, where a name can be swapped for a link, a named pipe or
// another user's file at any moment. Working through one descriptor of the
// folder means the folder cannot change under a series of steps (it is
// known by its device and inode), and every step on an entry:
//   - never follows a symbolic link at the entry (status, open, link,
//     rename and removal all act on the name itself);
//   - opens through the opener (opener.h): non-blocking, regular files
//     only, owner and mode checked;
//   - removes files only, never a folder.
// The folder's own path is taken one folder at a time (trusted_path.h): a
// link on the way, or at the folder's own name, is followed only when it
// and the folder holding it belong to root or the server's user and no one
// else may write that folder; else the folder is refused with the reason.
// It is resolved once, when the folder is opened.
//
// A private folder is the server's own bookkeeping place: made with mode
// 0700 when missing, and refused unless it is a real folder of the
// server's user that no one else may write.
//
// Threads: a Folder belongs to one thread at a time; its calls share
// nothing else.
// Layer: sysio, beside the opener; it depends on nothing but the C library.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysio/opener.h"

namespace sysio {

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path` ("" is the current folder) along a trusted
  // path. A failed open leaves the object not ok() with error() set (EPERM
  // when a link on the way was refused) and why() saying why. With
  // `identify` false the folder's own status is not read (dev() and ino()
  // are 0): for a caller that only acts on entries.
  static Folder Open(const std::string& path, bool identify = true);
  // Opens (making it first when missing, mode 0700) the server's private
  // folder at `path`; refused unless it is a folder of the effective user
  // with no group or other write permission.
  static Folder OpenPrivate(const std::string& path);

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return error_; }  // errno of a failed open, EPERM for a refusal
  const std::string& why() const { return why_; }
  // True when the folder was refused by a check (a link on the way, or a
  // private folder that is not the server's own), not failed by the system.
  bool refused() const { return refused_; }  // a failed open's reason, with the path
  const std::string& path() const { return path_; }
  // True when the folder was reached along path() without any link on the
  // way (in one step that follows none): path() then names it as the
  // kernel does, once its "." and ".." are taken out.
  bool reachedWithoutLinks() const { return noLinks_; }
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }
  // "<folder>/<name>", for messages.
  std::string PathOf(const std::string& name) const;

  // The entry's own status (a link is a link): 0 or the errno.
  int Status(const std::string& name, struct stat* st) const;
  // The status of what the entry leads to (a link is followed): 0 or errno.
  int StatusThrough(const std::string& name, struct stat* st) const;
  // Opens an entry with the opener's checks.
  Opened OpenFile(const std::string& name, const OpenSpec& how) const;
  // Renames entry `from` to `to` in folder `into` (which may be this one).
  // With noReplace an existing `to` fails the call with EEXIST. 0 or errno.
  int Rename(const std::string& from, const Folder& into, const std::string& to, bool noReplace = false) const;
  // Gives entry `from` (itself, never what a link points to) a second name
  // `to` in folder `into`. 0 or the errno.
  int Link(const std::string& from, const Folder& into, const std::string& to) const;
  // Removes a file entry (a link is removed itself; a folder is refused
  // with EISDIR). 0 or the errno.
  int Remove(const std::string& name) const;
  // Removes an entry of the server's user only, of whatever kind but a
  // folder: in a folder others may write, a name that looks like one of
  // ours may hold another user's file, and that is theirs to keep. EPERM
  // when the entry belongs to another user; otherwise as Remove.
  int RemoveOwn(const std::string& name) const;
  // Makes a folder entry with `mode`. 0 or the errno.
  int MakeFolder(const std::string& name, mode_t mode) const;
  // Syncs the folder's entries to disk. 0 or the errno.
  int Sync() const;
  // The names of its entries (without "." and ".."), or none on failure.
  std::vector<std::string> Names() const;
  // A listing of this very folder on a reading position of its own (the
  // caller's, closed with closedir), or null with errno set. Entries are
  // then looked at with Status or OpenFile, never by a path joined again.
  DIR* List() const;

 private:
  static Folder Adopt(std::string path, int fd, int error, std::string refusal, bool identify = true);
  static Folder Private(Folder f);

  int fd_ = -1;
  int error_ = 0;
  bool refused_ = false;
  bool noLinks_ = false;
  uint64_t dev_ = 0, ino_ = 0;
  std::string path_, why_;
};

// Splits "dir/name" at its last slash: ("dir", "name"); ("/", "name") for
// "/name" and ("", "name") for a bare name.
void SplitPath(const std::string& path, std::string* folder, std::string* name);

}  // namespace sysio
