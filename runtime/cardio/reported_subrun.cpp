// Names a RUN sub-map in progress in its thread's status record, for the
// abort report of a fatal signal during the sub-map's run.
#include <atomic>

#include "runtime/cardio/abortdetails.h"
#include "runtime/foundation/threaddata.h"

namespace qrx::cardio {

ReportedSubRun::ReportedSubRun(void* subRun) {
  TavrTsdHolder* holder = nullptr;
  if (subRun == nullptr || getGenTsd(&holder) == 0 || holder == nullptr) return;
  TavrThreadStatus* status = holder->pStatus;
  // Only a thread that reports a run of its own reports the sub-map in it.
  if (status == nullptr || status->pCurrentRun == nullptr) return;
  status_ = status;
  before_ = status->pSubRun;
  status->pSubRun = subRun;
  // The report is written by a handler on this same thread: the store must
  // be made before the sub-map's run can fault.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

ReportedSubRun::~ReportedSubRun() {
  if (status_ == nullptr) return;
  status_->pSubRun = before_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace qrx::cardio
