// Whether a watched file is still open for writing somewhere. A file that was
// created or changed without a close is not complete while its writer keeps
// it open, however long the writer pauses. A read lease tells: the kernel
// refuses one exactly while any process has the file open for writing.
// Taking a lease needs the caller to own the file or hold CAP_LEASE, and a
// file system that supports leases; without one the answer is unknown.
#pragma once

#include <string>

#include "file_claims.h"

namespace qrx::rm {

enum class WriterState {
  kNone,     // nobody has it open for writing
  kWriting,  // some process has it open for writing
  kUnknown,  // no lease could be taken (errno in `error`)
  kChanged,  // the name no longer stands for the file `id` (or is gone)
};

struct WriterProbe {
  WriterState state = WriterState::kUnknown;
  int error = 0;  // why no lease could be taken (kUnknown)
};

// Opens path without blocking (and without following a symbolic link unless
// followLinks), checks that it is still the regular file `id` names (device
// and inode), and tries a read lease, released again at once. Any thread.
WriterProbe ProbeWriters(const std::string& path, const FileId& id, bool followLinks);

}  // namespace qrx::rm
