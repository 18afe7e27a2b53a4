// Tracing and result reporting shared by every operation: trace settings of
// an adapter, detail and error lines, message dumps and the operation frame.
#include <algorithm>
#include <cstdio>
#include <string>

#include "adapter.h"

namespace kxs {

int TraceSettings::Read(VPIOBJ adapter) {
  trace = static_cast<VPITRACE>(PtrOr(adapter, VPI_P_TRACE_OBJECT));
  summary = IntOr(adapter, kSummary);
  errorsOnly = IntOr(adapter, kErrorsOnly);
  return 0;
}

namespace {

// A line is formatted whole, however long (a long command traced after a
// refusal, say): a cut line would hide what followed.
void Line(VPITRACE trace, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string line(static_cast<size_t>(n), '\0');
  vsnprintf(line.data(), line.size() + 1, fmt, ap);
  vpiTracePrintf(trace, "%s", line.c_str());
}

}  // namespace

void TraceSettings::Detail(const char* fmt, ...) const {
  if (trace == nullptr || errorsOnly) return;
  va_list ap;
  va_start(ap, fmt);
  Line(trace, fmt, ap);
  va_end(ap);
}

void TraceSettings::Error(const char* fmt, ...) const {
  if (trace == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  Line(trace, fmt, ap);
  va_end(ap);
}

void TraceSettings::Entry(const char* name) const {
  if (trace && !summary && !errorsOnly) vpiTraceEntry(trace, name);
}

void TraceSettings::Exit(const char* name, int rc) const {
  if (trace && !summary && !errorsOnly) vpiTraceExit(trace, name, rc);
}

void TraceSettings::Message(int kind, const KXMD& md) const {
  static const char* const kinds[] = {"Message found", "Message retrieved", "Message stored",
                                      "Message to be retrieved"};
  if (trace == nullptr || errorsOnly || kind < 1 || kind > 4) return;
  vpiTracePrintf(trace, "%s: \n\t\t\tMID [%s]\n\t\t\tCID [%s]\n\t\t\tGRP [%s]\n\t\t\tSeqNum[%ld] Offset[%ld]",
                 kinds[kind - 1], Hex(md.MsgId).c_str(), Hex(md.CorrelId).c_str(),
                 Hex(md.GroupId).c_str(), long(md.MsgSeqNumber), long(md.Offset));
}

void ReportResult(VPIOBJ obj, int rc) {
  if (obj == nullptr) return;
  SetInt(obj, VPI_P_RC, rc);
  if (const char* text = ErrorText(rc)) SetStr(obj, VPI_P_ERRTEXT, text);
}

void ReportError(const TraceSettings& t, int rc) {
  if (const char* text = ErrorText(rc)) t.Error("Adapter error rc = %d [%s]", rc, text);
}

namespace {

// The queue manager's reason for the failure an inner operation ended with
// (opening the queue inside a notification): the outer operation that ends
// with the same code gives it too. Kept for one outermost call on a thread.
struct InnerFailure {
  int rc = 0;
  KXLONG reason = 0;
  std::string said;  // the words that came with the reason
};
thread_local InnerFailure tInner;
thread_local int tFrameDepth = 0;

}  // namespace

Frame::Frame(const char* name, VPIOBJ adapter, VPIOBJ connection)
    : name_(name), adapter_(adapter), connection_(connection) {
  ++tFrameDepth;
}

Frame::~Frame() {
  if (--tFrameDepth == 0) tInner = {};
}

int Frame::Begin() {
  if (adapter_ == nullptr) return kRcArgument;
  int rc = t_.Read(adapter_);
  if (rc == 0 && entryExit) t_.Entry(name_);
  return rc;
}

namespace {

// Why a call that reached for the queue manager failed, from the reason the
// bindings gave: a watch shows this text, not only the adapter's code.
std::string ConnectionText(KXLONG reason) {
  const char* why = nullptr;
  switch (reason) {
    case KXRC_CONNECTION_BROKEN:
      why = "the queue manager daemon closed the connection (it ended, or refused the client: a full "
            "listener, a user holding its share of connections, an idle or unfinished request; its standard "
            "error says which)";
      break;
    case KXRC_QMGR_NOT_AVAILABLE: why = "no queue manager daemon answers"; break;
    case KXRC_UNKNOWN_QMGR: why = "the daemon has no queue manager of that name"; break;
    case KXRC_QMGR_STOPPING: why = "the queue manager is stopping"; break;
    case KXRC_CHANNEL_ERROR: why = "the channel definition cannot be used"; break;
    case KXRC_NOT_AUTHORIZED: why = "the queue manager daemon does not serve this user"; break;
    default: break;
  }
  std::string text = "the queue manager cannot be reached";
  if (why != nullptr) text += std::string(": ") + why;
  return text + " (reason " + std::to_string(reason) + ")";
}

// Reasons the bindings give of their own, with their words, when no
// daemon answered as it should.
bool BindingsSaid(KXLONG reason) { return reason == KXRC_CONNECTION_BROKEN || reason == KXRC_QMGR_NOT_AVAILABLE; }

}  // namespace

void Frame::Codes(KXLONG cc, KXLONG reason) {
  cc_ = cc;
  reason_ = reason;
  said_.clear();
  if (cc != KXCC_FAILED) return;
  char text[1024];
  const KXLONG length = KXREASONTEXT(text, sizeof text);
  if (length > 0) said_.assign(text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1));
}

int Frame::End(int rc) {
  ReportResult(adapter_, rc);
  ReportError(t_, rc);
  if (withConnection) ReportResult(connection_, rc);
  // A call the queue manager refused: its reason code goes with the
  // adapter's text, so a watch's warning and a run's report show it.
  std::string why;
  if (rc == kRcConnection && cc_ == KXCC_FAILED && BindingsSaid(reason_) && !said_.empty()) {
    // The bindings' own words (a daemon refused for its user, a wait past its
    // bound) say more than the code's usual cause, which would mislead here.
    why = "the queue manager cannot be reached: " + said_ + " (reason " + std::to_string(reason_) + ")";
    said_.clear();
  } else if (rc == kRcConnection && cc_ == KXCC_FAILED) {
    why = ConnectionText(reason_);
  } else if (rc < 0) {
    KXLONG reason = 0;
    if (cc_ == KXCC_FAILED) {
      reason = reason_;
    } else if (tInner.rc == rc) {
      reason = tInner.reason;
      said_ = tInner.said;
    }
    const char* text = ErrorText(rc);
    if (text != nullptr && reason != 0) {
      why = std::string(text) + " (reason " + std::to_string(reason) + ")";
      tInner = {rc, reason, said_};
    }
  }
  // The queue manager's own words come whole after the adapter's.
  if (!why.empty() && !said_.empty()) why += ": " + said_;
  if (!why.empty()) {
    if (adapter_ != nullptr) SetStr(adapter_, VPI_P_ERRTEXT, why);
    if (withConnection && connection_ != nullptr) SetStr(connection_, VPI_P_ERRTEXT, why);
  }
  if (cc_ == KXCC_FAILED) t_.Error("Kexline error (ReasonCode = %d)", int(reason_));
  else if (cc_ == KXCC_WARNING) t_.Error("Kexline warning (ReasonCode = %d)", int(reason_));
  if (entryExit) t_.Exit(name_, rc);
  return rc;
}

}  // namespace kxs
