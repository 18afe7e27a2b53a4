// Deleting consumed inputs at the end of a run (see input_removal.h).
#include "input_removal.h"

#include "sysio/consume.h"

namespace qrx::rm {
namespace {

constexpr uint16_t kDeleteWhenEmpty = 2;

// Through the one rule that consumes an input, whoever asks: the file must
// still be the one booked, by device, inode, size and change time. A file
// rewritten in place since (even with its size and modification time put
// back) or a newer arrival under the name stays.
sysio::Consumed Consume(const ConsumedInput& in) {
  if (!in.booked) return sysio::Consumed::kOther;  // never booked as an existing file
  // The run consumed it by the same rule: the file read is gone, and
  // whatever stands under the name now arrived since and stays. Asking
  // again would only find that out.
  if (in.consumedByRun) return sysio::Consumed::kGone;
  if (in.deleteMode == kDeleteWhenEmpty && in.booked->size != 0) return sysio::Consumed::kOther;
  const sysio::FileVersion booked{static_cast<uint64_t>(in.booked->dev), static_cast<uint64_t>(in.booked->ino),
                                  static_cast<uint64_t>(in.booked->size), in.booked->ctimeNs};
  return sysio::ConsumeInput(in.path, booked).what;
}

}  // namespace

RemovedInputs DeleteConsumedInputs(const std::vector<ConsumedInput>& inputs) {
  RemovedInputs r;
  for (const ConsumedInput& in : inputs) {
    const sysio::Consumed what = Consume(in);
    if (what == sysio::Consumed::kRemoved) r.deleted.push_back(in.path);
    if (what == sysio::Consumed::kChanged) r.changed.push_back(in.path);
    r.outcome.push_back(what);
  }
  return r;
}

}  // namespace qrx::rm
