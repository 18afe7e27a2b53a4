// Files that have been reported to the host and must not be reported again:
// while a pending or run entry booked for the file lives, and afterwards
// while the file stays as it was (a kept input would otherwise start a new
// run on every scan). A changed or re-created file is free again.
//
// Claims are indexed by path and by owning entry, so that every operation
// costs in proportion to the claims of one file or one entry, never to the
// whole table: a burst of n files costs O(n), not O(n^2).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qrx::rm {

// What makes a file "the same file" to the watches: where it lives, its
// size and its modification time. The change time rides along for the one
// rule that consumes an input (sysio/consume.h), which needs it, but a
// claim ignores it: a change of owner or mode, or a second name given to the
// file, moves it too, and a kept input must not come back for that.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
  }
};

// The regular file at path, or nullopt (missing, not a regular file). With
// followLinks false a symbolic link is not a regular file.
std::optional<FileId> StatFile(const std::string& path, bool followLinks = true);

// The same from a stat record already read: nullopt unless a regular file.
std::optional<FileId> RegularFileId(const struct stat& st);

// Who claims a file: a card of a trigger's map object. Two cards or two
// watches that match one file each get it once.
struct ClaimKey {
  const void* object = nullptr;
  uint16_t card = 0;
  std::string path;
};

// Not thread-safe: the resource manager's table lock guards it.
class ClaimTable {
 public:
  // True when the file as it is now may be reported for this key. A claim
  // whose entry ended and whose file changed is dropped here.
  bool MayReport(const ClaimKey& key, const FileId& now);

  // Records that the file was reported.
  void Add(const ClaimKey& key, const FileId& id);

  // The entry that owns the key's claim when the file under the name is no
  // longer the one the claim holds (it was replaced or rewritten while its
  // booking lived), or 0.
  int64_t OwnerOfChanged(const ClaimKey& key, const FileId& now);



  // A booking for `path` of `object`: the oldest claim without an entry
  // takes the entry. Returns the file as it was reported, or nullopt when no
  // claim was free.
  std::optional<FileId> Own(const void* object, const std::string& path, int64_t entry);
  // Whether Own would find a claim free now.
  bool HasFree(const void* object, const std::string& path) const;

  // The booking of a reported file failed: its claims without an owner are
  // dropped, so that the file is reported again.
  void Drop(const void* object, const std::string& path);

  // The entry ended: its claims stay (the file as it was) without an owner.
  // `ran`, when given, is the file a run of the entry took over (its booking
  // moved to a file that replaced the reported one): the claims then hold
  // that file, which its run has dealt with. `standing`, when given, is the
  // file under the name as the entry ended keeping it (see ForgetLeft).
  void Release(int64_t entry, const std::optional<FileId>& ran = std::nullopt,
               const std::optional<FileId>& standing = std::nullopt);

  // The entry ended and the file it stood for was consumed, changed or is
  // gone: its own claims are dropped (those of other cards and watches of
  // the same name stay), so that what comes under the name is reported.
  void Forget(int64_t entry);

  // The file is gone: claims without an owner for `path` are dropped.
  void ForgetPath(const std::string& path);

  // A notice said the name went, maybe read long after the fact: as
  // ForgetPath, but a claim whose entry ended keeping the file stays while
  // `lookNow` (called only for such a claim) finds that file under the name
  // exactly as it stood then, its change time too: the move the notice told
  // of came before the entry ended (its run moved the input aside and
  // back), since any later move would have changed that time. A claim
  // marked gone stays too (see ReleaseGone): the sweep forgets it.
  void ForgetLeft(const std::string& path, const std::function<std::optional<FileId>()>& lookNow);

  // The entry ended and its run consumed the file (it was removed at
  // `when`, or before): its claims stay without an owner, so that a look at
  // the folder taken before the removal cannot report the file again, but a
  // file found under the name by a look begun after `when` is a new arrival
  // even when it looks the same (a freed inode given again to a copy that
  // keeps its time). `ran`, when given, is the file its run took over (as
  // in Release): the claims then hold that file, the one consumed, so that a
  // look at it taken before its removal is not taken for a new arrival.
  void ReleaseGone(int64_t entry, std::chrono::steady_clock::time_point when,
                   const std::optional<FileId>& ran = std::nullopt);

  // True when the key's claim is one marked gone before `seen`, the time a
  // look at the file now under the name began: that file came since.
  bool GoneBefore(const ClaimKey& key, std::chrono::steady_clock::time_point seen);

  // Paths that have a claim without an owner (candidates for forgetting).
  std::vector<std::string> UnownedPaths() const;

  // When every claim without an owner for `path` is one marked gone: the
  // latest time one was (a look begun after it cannot have seen any of
  // their files). Else nullopt.
  std::optional<std::chrono::steady_clock::time_point> AllGoneBy(const std::string& path) const;

  // True when the file as it is now has been reported for the key (held,
  // booked, or kept by an entry that ended), so that no event comes for it
  // again unless it changes.
  bool Reported(const ClaimKey& key, const FileId& now) const;

  // True while an entry is booked for the file at `path`.
  bool Booked(const std::string& path) const;

  size_t size() const { return count_; }
  void clear();

 private:
  struct Slot {
    const void* object;
    uint16_t card;
    FileId id;            // the file as reported
    int64_t owner = 0;    // pending entry booked for it, 0 = none (yet)
    std::optional<FileId> kept;  // the file as its entry ended keeping it
    bool gone = false;    // its run consumed the file, at goneAt
    std::chrono::steady_clock::time_point goneAt{};
  };
  using Slots = std::vector<Slot>;  // one per claiming card, oldest first

  Slot* Find(const ClaimKey& key);
  // The slots `entry` owns, its index entry removed (the slots keep their
  // owner until the caller changes it).
  std::vector<Slot*> TakeSlotsOf(int64_t entry);
  void EraseIf(const std::string& path, bool (*test)(const Slot&, const void*),
               const void* arg);

  std::unordered_map<std::string, Slots> byPath_;
  std::unordered_map<int64_t, std::vector<std::string>> byOwner_;
  size_t count_ = 0;
};

}  // namespace qrx::rm
