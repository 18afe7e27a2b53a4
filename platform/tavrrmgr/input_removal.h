// Deleting the inputs a run consumed when its run entry is removed: only file
// inputs, only those whose delete flag is still set, and only when the file
// is still the one that was booked, by the one rule that consumes an input
// (sysio/consume.h: device, inode, size and change time).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "file_claims.h"
#include "sysio/consume.h"

namespace qrx::rm {

struct ConsumedInput {
  std::string path;
  std::optional<FileId> booked;  // the file as it was at booking
  uint16_t deleteMode = 0;       // 2: delete only when empty
  bool consumedByRun = false;    // the run removed the file it read already
  int64_t entry = 0;             // the pending entry whose claims stand for it
  std::optional<FileId> ran;     // the file its run took over, when it was replaced
};

struct RemovedInputs {
  std::vector<std::string> deleted;
  // Inputs the run meant to consume that were written to in place since
  // they were booked: they stay, and their claims go, so that the watch
  // reports them again even when their size and modification time were put
  // back (the watch compares those alone).
  std::vector<std::string> changed;
  // Per input, in order: what its removal found (a consumed input's claims
  // are released marked gone, a changed one's forgotten).
  std::vector<sysio::Consumed> outcome;
};

// Deletes what may be deleted. Runs without the table lock (it touches the
// filesystem only).
RemovedInputs DeleteConsumedInputs(const std::vector<ConsumedInput>& inputs);

}  // namespace qrx::rm
