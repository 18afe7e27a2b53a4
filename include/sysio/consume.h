// The one way an input is consumed, whoever asks (the run that read it, the
// start-up that finishes a killed run's settlement, the resource manager
// that booked it): the input is removed only while it is still the file
// that was read: the same file (device and inode), neither written to nor
// cut since (size and change time). A file rewritten in place keeps its
// inode and may get its size and modification time back (a copy that
// keeps times, a sync tool), but never its change time, so it stays to run
// again. A name that is a symbolic link is compared by the file it leads to
// and removed itself; what it points to is never removed.
//
// The removal cannot race a file moved onto the name after the check: the
// entry is first renamed aside under a name of its own, checked again there
// (same file, same size and modification time: the rename itself changes
// the change time) and only then removed; anything else found aside goes
// back under the name. An aside name (kConsumeAsidePrefix, the consumer's
// process and a number no one can guess, fresh for each removal, so that
// no entry can be put there beforehand; one found there all the same is
// left alone) is never taken as an input. Where the program keeps
// bookings (aside_book.h), the move is booked first with the file's
// identity, and a start after a kill acts on what stands aside only by its
// booking: the booked input goes, anything else goes back under the name.
// A booking that cannot be written keeps the input under its name
// (kFailed with the errno).
//
// Threads: safe from any thread; nothing is shared.
// Layer: sysio, beside the opener; it depends on nothing but the C library.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sysio {

// A file as it was read.
struct FileVersion {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version a status record shows.
FileVersion VersionOf(const struct stat& st);

enum class Consumed {
  kRemoved,  // it was the file read, and it is gone
  kGone,     // nothing stands under the name any more
  kChanged,  // the file read, changed since: it stays to run again
  kOther,    // another file (or no regular file) stands under the name: it stays
  kFailed,   // the file read, but the removal failed (error)
};

struct ConsumeResult {
  Consumed what = Consumed::kFailed;
  int error = 0;  // errno of a failed removal
};

// Removes the input at `path` when it is still `read` (see above).
ConsumeResult ConsumeInput(const std::string& path, const FileVersion& read);

// Entry names an input has while it is being removed: the prefix, then
// "<pid>.<number>": the consumer's process, and a number of that removal.
inline constexpr char kConsumeAsidePrefix[] = ".tavrConsume.";

// True for a name in the form above.
bool IsConsumeAsideName(const std::string& name);

// The process that moved an input aside under `name`, or 0 when the name is
// not such a name.
pid_t ConsumerOfAside(const std::string& name);

}  // namespace sysio
