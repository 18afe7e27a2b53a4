// The line and message bounds of a receive (see recvlimits.h).
#include "recvlimits.h"

#include <stdlib.h>

#include <algorithm>
#include <string>

#include "session.h"

namespace {

using sysio::Setting;

// ws->log wins when it is set, as it may belong to another owner than ownLog.
LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

// The text is logged before the disconnect, and the 0 lets LineTooLong and DataTooLarge hand this
// result straight on.
int Stop(WSInfo* ws, const char* what, int64_t limit, const char* setting) {
  rmsg(L(ws), MAIL_TOO_LARGE, "%s over %lld bytes (%s): receive stopped.", what,
       static_cast<long long>(limit), setting);
  _Disconnect2(ws, 1, 0, 0);
  return 0;
}

}  // namespace

int64_t MailMaxLineBytes() { return Setting("QRX_MAIL_MAX_LINE_BYTES", int64_t{1} << 20); }
int64_t MailMaxMessageBytes() { return Setting("QRX_MAIL_MAX_MESSAGE_BYTES", int64_t{256} << 20); }

// A card's data can never pass INT32_MAX bytes: a larger setting is that.
int64_t MailMaxCardBytes() {
  return std::min<int64_t>(Setting("QRX_MAIL_MAX_CARD_BYTES", int64_t{512} << 20), INT32_MAX);
}
int64_t MailMaxCardMessages() { return Setting("QRX_MAIL_MAX_CARD_MESSAGES", 100000); }

std::string CardBytesOver(int64_t bytes) {
  const int64_t limit = MailMaxCardBytes();
  // Bytes are judged after the fact, so a card of exactly the limit still passes.
  if (bytes <= limit) return "";
  return "Card data over " + std::to_string(limit) + " bytes (QRX_MAIL_MAX_CARD_BYTES)";
}

std::string CardMessagesOver(int64_t taken) {
  const int64_t limit = MailMaxCardMessages();
  // Asked before the next message is taken, hence < where the byte check has <=. With a limit of
  // 100000, taken = 99999 lets message 100000 in and taken = 100000 refuses the one after it.
  if (taken < limit) return "";
  return "Card over " + std::to_string(limit) + " messages (QRX_MAIL_MAX_CARD_MESSAGES)";
}

int64_t MailMaxCardWalk() { return Setting("QRX_MAIL_MAX_CARD_WALK", 100000); }

std::string CardWalkOver(int64_t looked) {
  const int64_t limit = MailMaxCardWalk();
  if (looked < limit) return "";
  return "Walk stopped at " + std::to_string(limit) + " messages (QRX_MAIL_MAX_CARD_WALK)";
}

void CardTooLarge(WSInfo* ws, LogInfo* log, const std::string& why) {
  rmsg(log, MAIL_TOO_LARGE, "%s: receive stopped.", why.c_str());
  // A null `ws` still gets its record, since the log is passed in on its own.
  if (ws != nullptr) _Disconnect2(ws, 1, 0, 0);
}

// Kept within what the monotonic clock can add to now without overflow.
int64_t MailMaxReceiveSeconds() {
  // 1000000000 s is 10^18 ns, and an int64_t holds about 9.2 * 10^18, which leaves room for the
  // clock's own value.
  return std::min<int64_t>(Setting("QRX_MAIL_MAX_RECEIVE_SECONDS", 7200), 1000000000);
}

WSCallBound ArmReceiveBound(std::chrono::milliseconds spent) {
  const int64_t seconds = MailMaxReceiveSeconds();
  const std::chrono::milliseconds whole = std::chrono::seconds(seconds);
  // With 7200 s set and 5000 ms spent, 7195000 ms remain. A `spent` beyond the whole gives 0, not
  // a negative time. The text names the whole setting, not the remainder.
  return WSCallBound(std::max(std::chrono::milliseconds(0), whole - spent),
                     "Receive call over " + std::to_string(seconds) + " s (QRX_MAIL_MAX_RECEIVE_SECONDS)",
                     "QRX_MAIL_MAX_RECEIVE_SECONDS");
}

int64_t MailMaxMimeDepth() { return Setting("QRX_MAIL_MAX_MIME_DEPTH", 63); }

int64_t MailMaxReplyLines() { return Setting("QRX_MAIL_MAX_REPLY_LINES", 1000); }
int64_t MailMaxDataSeconds() { return Setting("QRX_MAIL_MAX_DATA_SECONDS", 3600); }

// The time limit is folded into milliseconds: 30 s and 500000 us make 30500 ms. Without
// selectTimeoutPtr the deadline keeps the default of ReplyLimits.
sysio::ReplyLimits MailReplyLimits(WSInfo* ws) {
  sysio::ReplyLimits l;
  l.maxLineBytes = static_cast<size_t>(MailMaxLineBytes());
  l.maxLines = static_cast<size_t>(MailMaxReplyLines());
  l.maxBytes = static_cast<size_t>(MailMaxMessageBytes());
  // The whole reply within the session's time limit (none: only the stop).
  if (ws->selectTimeoutPtr != nullptr)
    l.deadline = std::chrono::milliseconds(ws->selectTimeout.tv_sec * 1000 + ws->selectTimeout.tv_usec / 1000);
  l.lineSetting = "QRX_MAIL_MAX_LINE_BYTES";
  l.linesSetting = "QRX_MAIL_MAX_REPLY_LINES";
  l.bytesSetting = "QRX_MAIL_MAX_MESSAGE_BYTES";
  l.deadlineSetting = "-timeout";
  // Comes last, because it has to work on the finished deadline and its setting name.
  if (const WSCallBound* call = WSCallBound::Current()) call->Clamp(l);
  return l;
}

sysio::ReplyLimits MailDataLimits(WSInfo* ws) {
  sysio::ReplyLimits l = MailReplyLimits(ws);
  l.maxLines = 0;  // a message has as many lines as its bytes allow
  l.deadline = std::chrono::seconds(MailMaxDataSeconds());
  l.deadlineSetting = "QRX_MAIL_MAX_DATA_SECONDS";
  // The deadline set just above replaced the one MailReplyLimits had already clamped, so the
  // call's bound must be applied a second time.
  if (const WSCallBound* call = WSCallBound::Current()) call->Clamp(l);
  return l;
}

int ReplyEnded(WSInfo* ws, sysio::ReadStatus status, const sysio::ReplyBudget& budget) {
  using sysio::ReadStatus;
  const std::string why = budget.Explain(status);
  // Whatever is not a time-out or a stop is recorded below as a passed cap, so a kOk status must
  // not be passed in.
  if (status == ReadStatus::kTimeout || status == ReadStatus::kStopped) {
    emsg(L(ws), "Mail server reply ended: %s.", why.c_str());
    ws->timedOut = 1;
    _Disconnect2(ws, 1, 0, 0);
    return 0;
  }
  rmsg(L(ws), MAIL_TOO_LARGE, "Mail server reply ended: %s: receive stopped.", why.c_str());
  _Disconnect2(ws, 1, 0, 0);
  return 0;
}

int LineTooLong(WSInfo* ws) {
  return Stop(ws, "Mail server line", MailMaxLineBytes(), "QRX_MAIL_MAX_LINE_BYTES");
}

int DataTooLarge(WSInfo* ws) {
  return Stop(ws, "Message or listing", MailMaxMessageBytes(), "QRX_MAIL_MAX_MESSAGE_BYTES");
}

// The mode bits are not looked at; the text depends on the setting alone.
std::string OverBoundReason(unsigned) {
  return "a line over " + std::to_string(MailMaxLineBytes()) + " bytes (QRX_MAIL_MAX_LINE_BYTES)";
}
