// Message-queue adapter: the records, property ids and helpers that its
// operations share. Every operation keeps its state in numbered properties of
// the platform objects it is given; the queue list of a connection, the
// error-queue records and the pending listener entries hang off those
// properties. The listener's refresh nodes are the one exception: they live
// in a process-wide table (refresh.cpp) so that a triggered run never follows
// a node the listener has freed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kx.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"

#define KXS_EXPORT extern "C" __attribute__((visibility("default")))

namespace kxs {


// Adapter properties.
enum {
  kQmn = 1000, kQn, kCd, kEqmn, kEqn, kKxoo, kHdr, kDh, kMid, kCid, kGrp, kGrpLatch, kFormat,
  kRefresh, kCqmn, kXqn, kXeqn, kPkt, kCvt, kCmsg, kAllMsg, kAllSeg, kMbs, kV2, kXgrp, kGrp2,
  kMidLatch, kCidLatch, kTraceFile, kWildProp, kWildHex, kWildPattern, kSummary, kErrorsOnly,
  kCcsid, kEnc, kPer, kStatusInfo, kWait,
  kAdapterPropCount = 39
};

// Connection properties. kCSyncOwner is this adapter's own addition: 1 when
// the card that made the connection runs under syncpoint, so that no other
// card shares (and settles) its unit of work.
enum {
  kCQmn = 1000, kCHandle, kCChannel, kCQueues, kCKey, kCCardBit, kCTxRule, kCGlobal, kCTraceFile,
  kCRefreshList, kCRefreshTime, kCEndOfQueue, kCZero, kCXqn, kCXqnFailed, kCListening, kCCqmn,
  kCSummary, kCErrorsOnly, kCSyncOwner,
  kConnectionPropCount = 20
};

enum { kRoleInput = 14, kRoleTriggered = 15, kRoleOutput = 16, kRoleGetRule = 17, kRolePutRule = 18 };

// Adapter error codes.
enum {
  kErrTrace = -1001, kErrCommand = -1002, kErrOpen = -1003, kErrPut = -1004, kErrGet = -1005,
  kErrDisconnect = -1006, kErrRollback = -1008, kErrCommit = -1009, kErrFormat = -1011,
  kErrErrorQueue = -1013,
};
enum { kRcMemory = -10, kRcConnection = -13, kRcArgument = -20, kRcCount = -3 };

// The first receive buffer of a get when the card names no size; a longer
// message grows it. Traces show this figure, so it keeps its odd value.
constexpr int kDefaultMessageBufferSize = 4196;

extern const int t4kxsAdapterProperties[kAdapterPropCount];
extern const int t4kxsConnectionProperties[kConnectionPropCount];
const char* ErrorText(int code);  // null above -1001 or below -1017

// ---- Records -----------------------------------------------------------------

// The key Listen stores per reported message (88 bytes). The last field
// carries a refresh-node handle of refresh.cpp, not an address.
struct MsgKey {
  unsigned char msgId[24];
  unsigned char correlId[24];
  unsigned char groupId[24];
  int32_t seq;
  int32_t offset;
  uint64_t node;
};
static_assert(sizeof(MsgKey) == 88, "message key is 88 bytes");
static_assert(offsetof(MsgKey, node) == 80, "node handle at 80");

// One message a get under syncpoint took from a queue with an error queue.
struct MessageNode {
  unsigned char msgId[24];
  unsigned char correlId[24];
  unsigned char groupId[24];
  int32_t seq;
};

// One opened queue of a connection.
struct QueueNode {
  std::string queueName;  // as given, at most 48 characters
  KXHOBJ hobj = 0;
  int role = 0;
  int cardNumber = 0;
  std::string mapPath;
  int onSuccess = 0;
  int hdr = 0;
  std::string objectQmgr;  // the "-XQN" name it was opened under
  std::string errorQmgr, errorQueue;
  std::vector<MessageNode> errorList;
  std::vector<uint64_t> pendingRefresh;
};
using QueueList = std::vector<QueueNode*>;

// The triggered card's record of the messages it must process.
struct StatusInfo {
  struct Entry {
    int processed = 0;
    uint64_t node = 0;
  };
  std::vector<Entry> entries;
  // The platform said the run failed (MapAbort): what the card gives back
  // at its stop waits as a backed-out message does.
  bool runFailed = false;
};

// ---- Refresh nodes (refresh.cpp) ------------------------------------------------
// A table of the listener's reported messages, locked, with handles that
// carry a generation: a handle whose node was freed is refused.
struct RefreshValues {
  unsigned char msgId[24], correlId[24], groupId[24];
  int32_t seq, offset;
};
uint64_t RefreshNew(const RefreshValues& v);     // 0 when out of memory
bool RefreshGet(uint64_t h, RefreshValues* v, int* state);
bool RefreshSetState(uint64_t h, int state);      // false: the node is gone
void RefreshFree(uint64_t h);
// A failed run gave the node's message back: it is to be reported again
// (state 1), but only once its wait has passed, which grows with each
// failure of that message (false: the node is gone).
bool RefreshGiveBack(uint64_t h);
// The node's message was processed: its failures are forgotten.
void RefreshForgetBackOff(uint64_t h);
// True while the node's message waits after a failure.
bool RefreshWaiting(uint64_t h);
// The listener's list on a connection: handles in reporting order.
using RefreshList = std::vector<uint64_t>;

// ---- Property helpers -----------------------------------------------------------
int GetInt(VPIOBJ o, int id, int* v);
int IntOr(VPIOBJ o, int id, int fallback = 0);  // failed read: fallback
int GetStr(VPIOBJ o, int id, std::string* v);   // text or binary
std::string StrOr(VPIOBJ o, int id);
int SetInt(VPIOBJ o, int id, int v);
int SetStr(VPIOBJ o, int id, const std::string& v);
int SetBin(VPIOBJ o, int id, const void* p, size_t n);
void* PtrOr(VPIOBJ o, int id);
int SetPtr(VPIOBJ o, int id, void* p);
// The map object of an adapter (card's owner); null when there is none.
VPIOBJ MapOf(VPIOBJ adapter);
std::string Hex(const unsigned char* id, size_t n = 24);
bool AllZero(const unsigned char* p, size_t n);
// Copies value into a fixed field, zero- or blank-padded.
void Fill(void* field, size_t width, const std::string& value, char pad = 0);
std::string Field(const char* field, size_t width);  // up to NUL, trailing blanks kept

// ---- Trace and the operation frame (trace.cpp) ------------------------------------
struct TraceSettings {
  VPITRACE trace = nullptr;
  int summary = 0, errorsOnly = 0;
  int Read(VPIOBJ adapter);
  void Detail(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Error(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Entry(const char* name) const;
  void Exit(const char* name, int rc) const;
  void Message(int kind, const KXMD& md) const;
};

// An operation's frame: entry record, then at End the result on the adapter
// (and connection), the error line and text, the completion-code line of the
// last queue-product call and the exit record.
class Frame {
 public:
  Frame(const char* name, VPIOBJ adapter, VPIOBJ connection);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  int Begin();  // reads the trace settings, writes the entry record
  int End(int rc);
  const TraceSettings& t() const { return t_; }
  // The codes of the last queue-product call, and with a failure the
  // queue manager's own words on it, which End adds to the adapter's text.
  void Codes(KXLONG cc, KXLONG reason);
  KXLONG cc() const { return cc_; }
  KXLONG reason() const { return reason_; }
  bool withConnection = true;
  bool entryExit = true;

 private:
  const char* name_;
  VPIOBJ adapter_, connection_;
  TraceSettings t_;
  KXLONG cc_ = 0, reason_ = 0;
  std::string said_;
};
void ReportResult(VPIOBJ obj, int rc);
void ReportError(const TraceSettings& t, int rc);

// ---- Shared operations ------------------------------------------------------------
int ObtainQueueNode(VPIOBJ adapter, VPIOBJ connection, QueueNode** out);
int OpenQueue(VPIOBJ adapter, VPIOBJ connection, int forListener);
int IsTransactionRequired(VPIOBJ adapter, int* required);
int GetDefaultQueueManagerName(const TraceSettings& t, KXHCONN h, char name[49]);
int ConvertIDToHID(const unsigned char* id, char* out);
int ConvertHIDToID(const char* hex, unsigned char* out);
int AddMessageToErrorQueueList(QueueNode* node, const KXMD& md, const TraceSettings& t);
int SetMsgStatusInfo(VPIOBJ adapter, const TraceSettings& t);
void UpdateMsgStatusInfo(StatusInfo* info, uint64_t node, const TraceSettings& t);
void ClearMsgStatusInfo(StatusInfo* info, const TraceSettings& t);
// The object-queue-manager name an open uses: explicit, else the queue
// manager in use unless empty or starting with "*".
std::string ObjectQmgr(const std::string& explicitName, const std::string& inUse);

}  // namespace kxs

// The exported operations.
KXS_EXPORT int t4kxsInitializeLibrary(void);
KXS_EXPORT int t4kxsDestroyLibrary(void);
KXS_EXPORT int t4kxsCreateAdapterInstance(VPIOBJ* adapter, VPIOBJ card);
KXS_EXPORT int t4kxsDestroyAdapterInstance(VPIOBJ adapter);
KXS_EXPORT int t4kxsCreateConnectionInstance(VPIOBJ* connection);
KXS_EXPORT int t4kxsDestroyConnectionInstance(VPIOBJ connection);
KXS_EXPORT int t4kxsCompareWatches(VPIOBJ adapter, VPIOBJ other, int* out);
KXS_EXPORT int t4kxsCompareResources(void* a, void* b, void* c);
KXS_EXPORT int t4kxsGet(VPIOBJ adapter, VPIOBJ connection);
KXS_EXPORT int t4kxsPut(VPIOBJ adapter, VPIOBJ connection);
KXS_EXPORT int t4kxsBeginTransaction(VPIOBJ adapter, VPIOBJ connection);
KXS_EXPORT int t4kxsEndTransaction(VPIOBJ adapter, VPIOBJ connection, int action);
KXS_EXPORT int t4kxsListen(VPIOBJ adapter, VPIOBJ connection);
KXS_EXPORT int t4kxsValidateProperties(VPIOBJ adapter);
KXS_EXPORT int t4kxsValidateConnection(VPIOBJ adapter, VPIOBJ connection);
KXS_EXPORT int t4kxsCompareConnection(VPIOBJ adapter, VPIOBJ connection, int* verdict);
KXS_EXPORT int t4kxsOnNotify(VPIOBJ adapter, int code, int value, VPIOBJ connection);
KXS_EXPORT int t4kxsConnect(VPIOBJ connection, VPIOBJ adapter);
KXS_EXPORT int t4kxsDisconnect(VPIOBJ connection);
KXS_EXPORT int t4kxsCombinedListen(VPIOBJ a, VPIOBJ b);
