// The line and message bounds of a receive (see recvlimits.h).
#include "recvlimits.h"

#include <stdlib.h>

#include "session.h"

namespace {

int64_t Setting(const char* name, int64_t fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = strtoll(v, &end, 10);
  return end != v && *end == '\0' && n > 0 ? static_cast<int64_t>(n) : fallback;
}

LogInfo* L(WSInfo* ws) { return ws->log != nullptr ? ws->log : ws->ownLog; }

int Stop(WSInfo* ws, const char* what, int64_t limit, const char* setting) {
  rmsg(L(ws), MAIL_TOO_LARGE, "%s over %lld bytes (%s): receive stopped.", what,
       static_cast<long long>(limit), setting);
  _Disconnect2(ws, 1, 0, 0);
  return 0;
}

}  // namespace

int64_t MailMaxLineBytes() { return Setting("QRX_MAIL_MAX_LINE_BYTES", int64_t{1} << 20); }
int64_t MailMaxMessageBytes() { return Setting("QRX_MAIL_MAX_MESSAGE_BYTES", int64_t{256} << 20); }

int LineTooLong(WSInfo* ws) {
  return Stop(ws, "Mail server line", MailMaxLineBytes(), "QRX_MAIL_MAX_LINE_BYTES");
}

int DataTooLarge(WSInfo* ws) {
  return Stop(ws, "Message or listing", MailMaxMessageBytes(), "QRX_MAIL_MAX_MESSAGE_BYTES");
}
