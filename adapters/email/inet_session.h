// InetSession: per-instance state of the INET provider. A single zero-filled
// block serves both directions, POP3 receiving and SMTP sending.
#pragma once

#include <stdint.h>

#include "adapters/common/instance.h"
#include "adapters/common/tavriobuf.h"

// A name or address slot holds what an option value holds (255 characters),
// so that nothing an option passed is cut on its way to the message.
enum { SMTP_RECIPIENTS = 300, SMTP_NAME = 256 };

struct InetSession {
  // POP3 side
  int32_t multLogin;
  int32_t loginMethods[2];          // 1 APOP, 2 USER/PASS, 0 empty
  char secret[512];
  char greeting[1024];
  unsigned char digest[16];
  char digestHex[33];
  char server[128];
  int32_t ownMessage;               // the session's own message counter
  int32_t* currentMessage;          // own counter, or the shared session's
  int32_t messageCount;             // from STAT
  char uid[1024];
  int32_t raw;                      // -raw (both sides)
  AdapterInstance* instance;        // owner (both sides)
  int32_t uidlLoaded;
  tavriobuf uidlListing;
  int32_t uidlRestart;
  int32_t retrieved;
  int32_t deleted;
  int32_t headerLoaded;
  tavriobuf header;
  int32_t addrGroup;
  int32_t addrOccurrence;
  int32_t loggedIn;
  int32_t timeoutSeconds;           // server time limit (0: none)
  // The session whose connection and maildrop this one uses after taking
  // over another card's session (null: its own). The message count and the
  // deleted switch are that session's, so every card sees one maildrop.
  InetSession* maildrop;
  // The messages (by number) that a card on this maildrop has taken into
  // its data, one bit each (malloc'd; null: none yet). Every card on the
  // maildrop walks it from its first message with a counter of its own and
  // passes over these, so that a card with other filters still sees a
  // message that another card only looked at.
  uint8_t* taken;
  int32_t takenBytes;
  // Its card logged off while other cards still held the session: the last
  // of them to log off closes it (and answers for its QUIT) in its stead.
  int32_t logoffAsked;
  // SMTP side
  int32_t verifyRecipients;
  int32_t noDate;
  int32_t hasOriginator, hasRecipients;
  char originatorName[SMTP_NAME];
  char recipientNames[SMTP_RECIPIENTS][SMTP_NAME];
  char originatorAddress[SMTP_NAME];
  char recipientAddresses[SMTP_RECIPIENTS][SMTP_NAME];
  char gateway[128];
  int32_t served[SMTP_RECIPIENTS];
  int32_t recipientCount;
  char boundary[72];
  char contentType[72];
  int32_t kindCounts[4];
  int32_t prepared;
  int32_t connectionOpen;
  int32_t awaitingConnect;
  int32_t* sharedOpen;
  char currentHost[SMTP_NAME];      // a domain of any address slot fits whole
  int32_t keepOpen;
  int32_t priority;                 // 0 normal, 1 low, 2 high
  // SMTP side: the message state between sends of one instance
  char preparedFile[260];           // message file `prepared` refers to
  int32_t checkFailed;              // the prepared file failed its check
  int32_t messageSent;              // the next registration starts a new message
  // Sharing (both sides): the session whose context this one uses (null: its
  // own), how many sessions use this one's, and whether this session's
  // instance has ended while others still use it (it then lives on for them).
  InetSession* sharedFrom;
  int32_t holders;
  int32_t ownerGone;
};

// The maildrop's record of taken messages (pop3.cpp): marks one, tells
// whether one is marked, and lets go of the record (before the block goes).
void MarkTaken(InetSession* drop, int32_t number);
bool IsTaken(const InetSession* drop, int32_t number);
void ForgetTaken(InetSession* drop);

// Sharing (sharing.cpp). `sharer` starts using `owner`'s context.
void HoldSession(InetSession* sharer, InetSession* owner);
// The session at the end of the sharing chain whose last user is `s`, once
// every other instance on it has ended; null while another still uses it.
InetSession* OrphanedRoot(InetSession* s);
// The same once every other card on the chain has ended or logged off
// (logoffAsked); null while another still uses it.
InetSession* RootDoneWith(InetSession* s);
// Lets go of `s` as its instance ends; 1 when the caller frees it now, 0
// when other sessions still use it (it is freed by the last of them).
int ReleaseSession(InetSession* s);

// POP3 side (pop3.cpp).
int POP3Flags(AdapterInstance* instance, struct MailCoreInfo* table);
int POP3Logon(void* session, const char* user, const char* password);
int POP3Logoff(void* session);
int POP3FreeMemory(void* session);
int POP3FindNextMessage(void* session, int unreadOnly, int* found);
int POP3GetMessageHnd(void* session, void* handle);
int POP3GetMessageUID(void* session, void* id);
int POP3GetHeaderInit(void* session);
int POP3GetSubjectHeader(void* session, char* out, int size);
int POP3GetDateHeader(void* session, char* out, int size);
int POP3GetFirstAddrHeader(void* session, int group);
int POP3GetNextAddrHeader(void* session, char* name, int nameSize, char* addr, int addrSize,
                          int* found);
int POP3GetHeaderTerm(void* session);
int POP3GetMessageText(void* session, int* count, tavriobuf* card);
int POP3GetAttachments(void* session, int* count, tavriobuf* card, int keepLocal);
int POP3MarkMessageAsRead(void* session, void* handle);
int POP3DeleteMessage(void* session, void* handle);
int POP3MsgIDSize(void* session);
int POP3MsgHNDSize(void* session);
int POP3DBEntTyp(void* session);
int POP3QueryReuse(void* session, void* other);
// The session holding the connection and maildrop state `session` uses.
InetSession* Pop3Maildrop(InetSession* session);

// SMTP side (smtp.cpp).
int SMTPFlags(AdapterInstance* instance, struct MailCoreInfo* table);
int SMTPAddRecipient(void* session, int kind, const char* name, const char* address);
int SMTPLogon(void* session);
int SMTPLogoff(void* session);
int SMTPQueryReuse(void* first, void* second);
int SMTPSendMessage(void* session, const char* subject, const char* text,
                    const char* attachPath, const char* attachName, int receipt);

// The mail server time limit when -timeout is not given, settled once per
// process per side from QRX_/QRIX_MAIL_SERVER_TIMEOUT_IN_SECS (else 120).
int DefaultMailTimeout();
