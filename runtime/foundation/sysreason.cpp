// The per-thread system reason of a run's failure (see sysreason.h).
#include "runtime/foundation/sysreason.h"

#include <cstring>

namespace qrx::runtime {
namespace {

thread_local std::string tReason;
thread_local std::string tDetail;

}  // namespace

void ClearSystemReason() {
  tReason.clear();
  tDetail.clear();
}

void NoteSystemReason(const std::string& what, int err) {
  if (!tReason.empty() || err == 0) return;
  char buf[128];
  // The GNU form returns the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  tReason = what + ": " + text;
}

void NoteSystemReasonText(const std::string& text) {
  if (tReason.empty()) tReason = text;
}

std::string SystemReason() { return tReason; }

void NoteFunctionDetail(const std::string& text) {
  if (tDetail.empty()) tDetail = text;
}

std::string FunctionDetail() { return tDetail; }

}  // namespace qrx::runtime
