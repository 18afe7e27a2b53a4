// MailCoreInfo: the table of 23 mail operations one mail system provides,
// with the application part (options and message state of one call) that the
// protocol-neutral drivers and the option passes share. EMailRouter is the
// provider instance of the generic table: it forwards every operation to the
// table of the protocol family chosen by -proto.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "adapters/common/instance.h"
#include "adapters/common/log.h"
#include "adapters/common/tavriobuf.h"

enum { MAILCORE_VERSION = 9 };

// Address groups of the application part, in storage order.
enum { GROUP_TO = 0, GROUP_CC = 1, GROUP_BCC = 2, GROUP_FROM = 3, GROUP_COUNT = 4 };
// Address groups as the header operations number them.
enum { HDR_FROM = 0, HDR_TO = 1, HDR_CC = 2, HDR_BCC = 3 };
enum { GROUP_SLOTS = 100, ADDR_TEXT = 256 };

struct MailAddressGroup {
  char names[GROUP_SLOTS][ADDR_TEXT];
  char addrs[GROUP_SLOTS][ADDR_TEXT];
};

struct MailApplication {
  int32_t received;              // messages received into the card so far
  void* ids;                     // MsgIDSize bytes per message
  void* handles;                 // MsgHNDSize bytes per message
  MailAddressGroup groups[GROUP_COUNT];
  char addr[GROUP_SLOTS][ADDR_TEXT];  // top-level -addr, each a To recipient
  char bareWord[ADDR_TEXT];      // second bare-word value of the protocol table
  int32_t* receivedFlags;
  int32_t* committedFlags;
  int32_t andFlag;               // -and
  char* auditAddress;
  int64_t auditSize;
  time_t auditStart, auditEnd;
  int32_t auditRetry;
  char auditFrom[ADDR_TEXT];
  int32_t textJoined;            // the message text is the -text value and card data
  int32_t textOptionLength;      // length of its -text part
  // Why the current message cannot be read (an operation answered
  // MAIL_UNREADABLE), and its number on the server; "" otherwise.
  char unreadable[128];
  int32_t unreadableNumber;
  // The session holds deletions of messages whose data has not gone to the
  // caller yet: a call ending without handing it on must not commit them.
  int32_t marksNotHandedOn;
  // The number of the message whose removal the server just refused (it
  // answered, so the session is still in step); 0 otherwise.
  int32_t deleteRefused;
  // A QUIT closing a session shared with other cards, sent as the last of
  // them let go of it, was not confirmed by the server.
  int32_t quitUnconfirmed;
  // Milliseconds the host's logon call of a receiving card took: the first
  // receive call after it has that much less of its time bound, so that
  // the logon and the walk together keep to it. 0 once taken.
  int64_t logonSpentMs;
};

struct MailCoreInfo;

typedef int (*MciSizeFn)(void* self);
typedef int (*MciFlagsFn)(AdapterInstance* instance, MailCoreInfo* table);
typedef int (*MciLogonFn)(void* self, const char* user, const char* password);
typedef int (*MciPlainFn)(void* self);
typedef int (*MciFindFn)(void* self, int unreadOnly, int* found);
typedef int (*MciPtrFn)(void* self, void* out);
typedef int (*MciTextFn)(void* self, char* out, int size);
typedef int (*MciGroupFn)(void* self, int group);
typedef int (*MciNextAddrFn)(void* self, char* name, int nameSize, char* addr, int addrSize,
                             int* found);
typedef int (*MciGetTextFn)(void* self, int* count, tavriobuf* card);
typedef int (*MciGetAttFn)(void* self, int* count, tavriobuf* card, int keepLocal);
typedef int (*MciAddRcptFn)(void* self, int group, const char* name, const char* address);
typedef int (*MciSendFn)(void* self, const char* subject, const char* text,
                         const char* attachPath, const char* attachName, int receipt);
typedef int (*MciReuseFn)(void* self, void* other);

struct MailCoreInfo {
  uint32_t version;
  void* provider;
  uint32_t noFind;       // count of waiting messages unknown in advance
  uint32_t capability;   // bit 0: an originator cannot be specified
  MciSizeFn MsgIDSize;
  MciSizeFn MsgHNDSize;
  MciSizeFn DBEntTyp;
  MciFlagsFn Flags;
  MciLogonFn Logon;
  MciPlainFn FreeMemory;
  MciPlainFn Logoff;
  MciFindFn FindNextMessage;
  MciPtrFn GetMessageHnd;
  MciPtrFn GetMessageUID;
  MciPlainFn GetHeaderInit;
  MciTextFn GetSubjectHeader;
  MciTextFn GetDateHeader;
  MciGroupFn GetFirstAddrHeader;
  MciNextAddrFn GetNextAddrHeader;
  MciPlainFn GetHeaderTerm;
  MciGetTextFn GetMessageText;
  MciGetAttFn GetAttachments;
  MciPtrFn MarkMessageAsRead;
  MciPtrFn DeleteMessage;
  MciAddRcptFn AddRecipient;
  MciSendFn SendMessage;
  MciReuseFn QueryReuse;
  MailApplication app;
  int32_t sessionFlag;   // credentials given: the clean-up call logs off
};

struct EMailRouter {
  int32_t loaded;
  MailCoreInfo nested;
  AdapterInstance* instance;
  MailCoreInfo* saved;
};

// Table providers: 1 when the table was filled, else 0; `message` gets a
// static text.
typedef int (*MailCoreProvider)(MailCoreInfo* table, LogInfo* log, const char** message);
int GetMailCoreInfo(MailCoreInfo* table, LogInfo* log, const char** message);
int GetMailCoreInfoINET(MailCoreInfo* table, LogInfo* log, const char** message);
int GetMailCoreInfoVIM(MailCoreInfo* table, LogInfo* log, const char** message);
int GetMailCoreInfoMAPI(MailCoreInfo* table, LogInfo* log, const char** message);
int GetMailCoreInfoQUIREN(MailCoreInfo* table, LogInfo* log, const char** message);

void mciCopyUser(MailCoreInfo* to, const MailCoreInfo* from);
void mciCopyApplication(MailCoreInfo* to, const MailCoreInfo* from);

// Protocol families.
enum MailFamily { FAMILY_INET = 0, FAMILY_VIM = 1, FAMILY_MAPI = 2, FAMILY_QUIREN = 3,
                  FAMILY_COUNT = 4 };
int FamilyStarted(MailFamily family);    // lazy start; 1 when available
int FamilyStartAll();                    // initlib's part: semaphores; 1 on success
int FamilyStopAll();                     // destroys the semaphores; 1 on success
int FamilyStopStarted();                 // stops the started families; 1 on success
int FamilyAvailable(MailFamily family);
int initlibINET();
int termlibINET();
int initlibVIM();
int termlibVIM();
int initlibMAPI();
int termlibMAPI();
int initlibQUIREN();
int termlibQUIREN();

// Mail instance (mailinst.cpp).
void DoFreeMem(AdapterInstance* instance);
// An instance on another's session points the session's log back at the
// owner's trace before its own trace goes.
void HandSessionBack(AdapterInstance* instance);
int t4email_BeginAudit(AdapterInstance* instance, int sending);
int t4email_WriteAuditRec(AdapterInstance* instance);
// Runs `attempt` under the retry rule; returns the last attempt's status.
template <typename Fn>
int MailRetry(AdapterInstance* instance, Fn attempt);
AdapterInstance* InstanceOf(const EXITPARAM* record);
// The instance a clean-up call settles (lpv, else the record's instance),
// with the call's record stored in it; null after answering 0 "OK" when the
// call has none.
AdapterInstance* CleanupInstance(EXITPARAM* record);
// A new instance for the call, its table filled by the provider; null with
// a code and text on failure. `direction` only chooses the wording of a
// provider failure that came without a message (ProviderFailureText).
AdapterInstance* NewMailInstance(EXITPARAM* record, int* code, const char** text,
                                 int direction = DIRECTION_RECEIVE);
// The answer text of a failed table provider: its own message, else the
// fallback of the receive side (and ParseMailCmd) or, worded apart, of the
// send side.
const char* ProviderFailureText(const char* message, int direction);
void CopyCallFields(AdapterInstance* instance, EXITPARAM* record);
// The instance of a driver call: the host-managed one with this call's
// fields, or a new one with its direction and first option pass (`flagsOk`
// tells whether the pass accepted the options). Null after answering the
// call when no instance can be made.
AdapterInstance* DriverInstance(EXITPARAM* record, int direction, int* flagsOk);
// Ends the instance's job with `code` (EOJ); when that releases the
// instance, the record forgets it first, so that the card's next call makes
// a new one instead of using freed memory.
void EndMailJob(AdapterInstance* instance, EXITPARAM* record, int code);

// The subject of a message sent without -subject.
extern const char kDefaultSubject[];
// A new temporary message file in the work directory, opened for reading
// and writing as the instance's first work file; 1 on success.
int OpenWorkFile(AdapterInstance* instance);
// The same for a message file that nobody needs to find by name: kept in
// memory unless the options keep local copies; 1 on success.
int OpenMessageFile(AdapterInstance* instance);
// The name an attachment goes out under: the -attach value, or the message
// file's base name with the value as extension when the value starts with
// ".", or the message file's name when the value is empty.
void AttachmentFileName(const AdapterInstance* instance, char* out, size_t size);

// Drivers (receive and send).
int mcGetMail(EXITPARAM* record);
int mcPutMail(EXITPARAM* record);

#include "mailretry.h"
