// Bounds on what a mail server can make the adapter read: one line (of a
// reply or of message data) and the data after one command (a message, a
// header look, a UIDL listing). A server that never ends a line or a message
// would otherwise grow the adapter without end. Both bounds come from the
// environment and default generously.
#pragma once

#include <stdint.h>

#include "adapters/common/wsock.h"

// The code of a receive cut off at a bound.
enum { MAIL_TOO_LARGE = -104 };

// QRX_MAIL_MAX_LINE_BYTES when it is a positive number, else 1 MiB.
int64_t MailMaxLineBytes();
// QRX_MAIL_MAX_MESSAGE_BYTES when it is a positive number, else 256 MiB.
int64_t MailMaxMessageBytes();

// Ends a receive that passed a bound: records MAIL_TOO_LARGE with a text
// naming the setting, and closes the connection at once, so that nothing
// more is read from it (no QUIT either: deletions of the session are not
// committed). Returns 0, the receive's result.
int LineTooLong(WSInfo* ws);
int DataTooLarge(WSInfo* ws);
