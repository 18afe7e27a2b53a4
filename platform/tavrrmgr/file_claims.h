// Files that have been reported to the host and must not be reported again:
// while a pending or run entry booked for the file lives, and afterwards
// while the file stays as it was (a kept input would otherwise start a new
// run on every scan). A changed or re-created file is free again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace qrx::rm {

// What makes a file "the same file": where it lives, its size and its time.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileId&) const = default;
};

// The regular file at path, or nullopt (missing, not a regular file). With
// followLinks false a symbolic link is not a regular file.
std::optional<FileId> StatFile(const std::string& path, bool followLinks = true);

// A claim per (map object, card, path): two cards or two watches that match
// one file each get it once.
using ClaimKey = std::tuple<const void*, uint16_t, std::string>;

struct Claim {
  FileId id;            // the file as reported
  int64_t owner = 0;    // pending entry booked for it, 0 = none (yet)
};

using ClaimMap = std::map<ClaimKey, Claim>;

// True when the file as it is now may be reported for this key. A claim
// whose entry ended and whose file changed is dropped here.
bool MayReport(ClaimMap& claims, const ClaimKey& key, const FileId& now);

// Records that the file was reported.
void AddClaim(ClaimMap& claims, const ClaimKey& key, const FileId& id);

// A booking for `path` of `object`: the oldest claim without an entry takes
// the entry. Returns false when no claim was free.
bool OwnClaim(ClaimMap& claims, const void* object, const std::string& path,
              int64_t entry);

// The booking of a reported file failed: its claim without an owner is
// dropped, so that the file is reported again.
void DropClaim(ClaimMap& claims, const void* object, const std::string& path);

// The entry ended: its claims stay (the file as it was) without an owner.
void ReleaseClaims(ClaimMap& claims, int64_t entry);

// The file is gone: claims without an owner for `path` are dropped.
void ForgetPath(ClaimMap& claims, const std::string& path);

}  // namespace qrx::rm
