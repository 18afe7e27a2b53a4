// Statistics fields and details packets for the status service.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "details.h"
#include "exports.h"
#include "journal.h"

using qrx::rm::HandleKind;
using qrx::rm::JournalLine;
using qrx::rm::Table;

namespace {

// The packet goes to the caller in malloc'ed memory, released by the matching
// free call.
void* HandOut(const std::vector<uint8_t>& packet, uint32_t* length) {
  void* out = std::malloc(packet.size());
  if (out == nullptr) {
    *length = 0;
    return nullptr;
  }
  std::memcpy(out, packet.data(), packet.size());
  *length = static_cast<uint32_t>(packet.size());
  return out;
}

// Common body of both details calls. The packet is built and copied under the lock, so the table
// cannot change halfway. A closed handle, one of the other kind, or a null length gives null.
void* Details(const char* call, const void* handle, HandleKind kind,
              int32_t command, uint32_t upTime, uint32_t* length) {
  Table& t = Table::Get();
  void* out = nullptr;
  // Cleared before the handle is checked, so a refused call leaves the caller with length 0 and
  // not an old value.
  if (length != nullptr) *length = 0;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(handle, kind) && length != nullptr) {
      out = HandOut(qrx::rm::BuildDetails(t, command, upTime), length);
    }
  }
  // Success is judged by the pointer, so a failed malloc is journalled as -1 just like a refused
  // handle.
  JournalLine(call).Num("command", command).Num("result", out ? 0 : -1)
      .Write();
  return out;
}

}  // namespace

// Writes two fields and leaves the rest of the record as the caller had it; on -1 nothing is
// written.
extern "C" int RMGetStats(HRMTABLE hpt, int32_t* record) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hpt, HandleKind::kTable) && record != nullptr) {
      record[RM_STAT_PENDING_ENTRIES] = static_cast<int32_t>(t.pending.size());
      record[RM_STAT_RUN_ENTRIES] = static_cast<int32_t>(t.runs.size());
      rc = 0;
    }
  }
  JournalLine("RMGetStats").Num("result", rc).Write();
  return rc;
}

extern "C" int RM_RMGetStats(HRM hrm, int32_t* record) {
  Table& t = Table::Get();
  int rc = -1;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.IsLive(hrm, HandleKind::kManager) && record != nullptr) {
      record[RM_STAT_TRIGGERS] = static_cast<int32_t>(t.triggers.size());
      // Counts the triggers' own paused flags, apart from the global pause: with three triggers,
      // one flagged, and the global pause on, this field is 1 and the next is 1, not 3.
      record[RM_STAT_PAUSED] = t.PausedCount();
      record[RM_STAT_GLOBAL_PAUSE] = t.globalPause ? 1 : 0;
      record[RM_STAT_DELIVERED] = t.delivered;
      // Events the pump has moved to t.delivering are no longer in this count.
      record[RM_STAT_WAITING] = static_cast<int32_t>(t.held.size());
      record[RM_STAT_HELD_BACK] = static_cast<int32_t>(t.heldBack.size());
      rc = 0;
    }
  }
  JournalLine("RM_RMGetStats").Num("result", rc).Write();
  return rc;
}

extern "C" void* RMGetDetails(HRMTABLE hpt, int32_t command, uint32_t upTime,
                              uint32_t* length, int32_t /*zero*/) {
  return Details("RMGetDetails", hpt, HandleKind::kTable, command, upTime,
                 length);
}

// A null packet is allowed, since free ignores it.
extern "C" void RMFreeDetails(void* packet) {
  JournalLine("RMFreeDetails").Write();
  std::free(packet);
}

extern "C" void* RM_RMGetDetails(HRM hrm, int32_t /*pid*/, int32_t command,
                                 uint32_t upTime, uint32_t* length,
                                 int32_t /*zero*/) {
  return Details("RM_RMGetDetails", hrm, HandleKind::kManager, command, upTime,
                 length);
}

extern "C" void RM_RMFreeDetails(void* packet) {
  JournalLine("RM_RMFreeDetails").Write();
  std::free(packet);
}
