// The bounds of one statement (see limits.h).
#include "platform/dbutil/limits.h"

namespace dbu {

// Bounds a statement by time, rows and bytes. The limits are read once, on first use, with the
// struct's defaults as fallbacks; each StatementBudget then fixes its deadline when built and adds
// up the rows charged to it.
const StatementLimits& Limits() {
  static const StatementLimits limits = [] {
    StatementLimits l;
    l.deadline = std::chrono::seconds(sysio::Setting("QRX_DB_STATEMENT_TIMEOUT", l.deadline.count()));
    l.maxRows = static_cast<uint64_t>(sysio::Setting("QRX_DB_MAX_ROWS", static_cast<int64_t>(l.maxRows)));
    l.maxBytes = static_cast<uint64_t>(sysio::Setting("QRX_DB_MAX_RESULT_BYTES", static_cast<int64_t>(l.maxBytes)));
    return l;
  }();
  return limits;
}

StatementBudget::StatementBudget()
    : deadline_(sysio::Clock::now() + Limits().deadline), stop_(sysio::HostStop()) {}

std::string StatementBudget::EndedWhy() const {
  // Checked before the deadline, so a stop is the reported reason when both hold.
  if (Stopping()) return "the statement was cancelled: the server is stopping";
  if (Expired())
    return "the statement was cancelled: it took over " + std::to_string(Limits().deadline.count()) +
           " s (QRX_DB_STATEMENT_TIMEOUT)";
  return "";
}

bool StatementBudget::ChargeRow(size_t bytes, std::string& why) {
  // Counted before the test, so a result of exactly maxRows passes: with 1000000, row 1000001 is
  // the first refused.
  ++rows_;
  bytes_ += bytes;
  if (rows_ > Limits().maxRows) {
    why = "the result has over " + std::to_string(Limits().maxRows) + " rows (QRX_DB_MAX_ROWS)";
    return false;
  }
  if (bytes_ > Limits().maxBytes) {
    why = "the result holds over " + std::to_string(Limits().maxBytes) + " bytes (QRX_DB_MAX_RESULT_BYTES)";
    return false;
  }
  return true;
}

}  // namespace dbu
