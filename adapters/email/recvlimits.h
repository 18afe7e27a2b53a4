// Bounds on what a mail server can make the adapter read: one line (of a
// reply or of message data), the lines of one status reply, the data after
// one command (a message, a header look, a UIDL listing) and the time one
// reply or one transfer of data may take. A server that never ends a line,
// a reply or a message would otherwise hold the adapter without end. The
// bounds come from the environment and default generously; the time of a
// status reply is the session's own time limit (-timeout).
#pragma once

#include <stdint.h>

#include <string>

#include "adapters/common/wscallbound.h"
#include "adapters/common/wsock.h"
#include "sysio/peer_reader.h"

// The code of a receive cut off at a bound.
enum { MAIL_TOO_LARGE = -104 };

// QRX_MAIL_MAX_LINE_BYTES when it is a positive number, else 1 MiB.
int64_t MailMaxLineBytes();
// QRX_MAIL_MAX_MESSAGE_BYTES when it is a positive number, else 256 MiB.
int64_t MailMaxMessageBytes();

// QRX_MAIL_MAX_MIME_DEPTH when it is a positive number, else 63: how many
// levels of nested parts a message may have and still be read.
int64_t MailMaxMimeDepth();

// QRX_MAIL_MAX_REPLY_LINES when it is a positive number, else 1000.
int64_t MailMaxReplyLines();
// QRX_MAIL_MAX_DATA_SECONDS when it is a positive number, else 3600.
int64_t MailMaxDataSeconds();

// The limits of a status reply of `ws` (its time limit is the session's)
// and of the data after a command; either ends no later than the time
// bound of the call under way on this thread (wscallbound.h).
sysio::ReplyLimits MailReplyLimits(WSInfo* ws);
sysio::ReplyLimits MailDataLimits(WSInfo* ws);

// Ends a receive the reader stopped (`status` not kOk): a time-out or a stop
// is logged and marks the session timed out; a cap records MAIL_TOO_LARGE
// and closes the connection as below. Returns 0.
int ReplyEnded(WSInfo* ws, sysio::ReadStatus status, const sysio::ReplyBudget& budget);

// What one card may gather from the server, whatever the server claims:
// QRX_MAIL_MAX_CARD_BYTES (else 512 MiB) bytes of card data from one receive
// call (the whole card, or one burst of a card read in bursts), and
// QRX_MAIL_MAX_CARD_MESSAGES (else 100000) messages over the card's whole
// read, its bursts together (each stays booked for its deletion until the
// read ends). A count the server announces (STAT) never sizes anything.
int64_t MailMaxCardBytes();
int64_t MailMaxCardMessages();
// The reason a card holding `bytes` bytes, or about to take its message
// number `taken` + 1, passes its bound; "" while it stays within both.
std::string CardBytesOver(int64_t bytes);
std::string CardMessagesOver(int64_t taken);
// QRX_MAIL_MAX_CARD_WALK (else 100000): how many messages one receive call
// may look at, whether it takes them, a filter passes them over or they are
// left unread. Only taken messages count towards the message bound, so a
// server claiming endless messages that the card never takes would
// otherwise hold the call (and its list of messages left unread) without end.
int64_t MailMaxCardWalk();
// The reason a call about to look at its message number `looked` + 1 passes
// the walk bound; "" while it stays within it.
std::string CardWalkOver(int64_t looked);
// QRX_MAIL_MAX_RECEIVE_SECONDS (else 7200, at most 1000000000): how long one receive call (its
// logon, the walk over the messages and the commit that deletes what it
// took) may take as a whole. Each command's answer has its own time limit
// (-timeout), but a server answering every one just within it would hold
// the call for walk bound x commands x that limit.
int64_t MailMaxReceiveSeconds();
// The bound of one receive call, armed on its thread from now for the
// call's length less `spent`, the time the host's logon call for this read
// took already (the text of a call cut by it names the setting). Made in
// place: the caller keeps it as `const WSCallBound bound = ArmReceiveBound();`.
WSCallBound ArmReceiveBound(std::chrono::milliseconds spent = std::chrono::milliseconds(0));
// Ends a receive whose card passed a bound: records MAIL_TOO_LARGE with
// `why` in `log`, and closes the connection of `ws` (when there is one) at
// once, without QUIT, so that nothing the session marked is deleted.
void CardTooLarge(WSInfo* ws, LogInfo* log, const std::string& why);

// A message the card cannot read: it stays on the server, and the receive
// goes on with the next one (the session stays in step).
enum { MAIL_UNREADABLE = -106 };
// The warning of a receive that left such messages on the server; its text
// names each by its number and reason.
enum { MAIL_LEFT_UNREAD = 106 };

// Why data with a line over the line bound was not taken (the RECV_OVER_LINE
// bit of session.h a receive left in ws->recvMode), naming the bound and its setting.
std::string OverBoundReason(unsigned recvMode);

// Ends a receive that passed a bound: records MAIL_TOO_LARGE with a text
// naming the setting, and closes the connection at once, so that nothing
// more is read from it (no QUIT either: deletions of the session are not
// committed). Returns 0, the receive's result.
int LineTooLong(WSInfo* ws);
int DataTooLarge(WSInfo* ws);
