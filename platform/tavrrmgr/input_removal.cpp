// Deleting consumed inputs at the end of a run (see input_removal.h).
#include "input_removal.h"

#include <unistd.h>

namespace qrx::rm {
namespace {

constexpr uint16_t kDeleteWhenEmpty = 2;

bool MayDelete(const ConsumedInput& in) {
  // Never booked as an existing file, or replaced since: a newer arrival
  // under the same name is not this run's to delete.
  if (!in.booked) return false;
  std::optional<FileId> now = StatFile(in.path);
  if (!now || !(*now == *in.booked)) return false;
  return in.deleteMode != kDeleteWhenEmpty || now->size == 0;
}

}  // namespace

std::vector<std::string> DeleteConsumedInputs(const std::vector<ConsumedInput>& inputs) {
  std::vector<std::string> deleted;
  for (const ConsumedInput& in : inputs) {
    if (MayDelete(in) && ::unlink(in.path.c_str()) == 0) deleted.push_back(in.path);
  }
  return deleted;
}

}  // namespace qrx::rm
