// Units of work: whether a card runs under syncpoint, the commit or back-out
// at the end of a card, and the move of backed-out messages to the input
// error queue in a unit of work of its own.
#include <cstring>

#include "adapter.h"
#include "conncache.h"
#include "getmessage.h"

using namespace kxs;

namespace kxs {

// Works out from the card's role whether its calls belong in a unit of work. An input or triggered
// card with rule 1 and onSuccess 0 gets 1; rule 2, or onSuccess 1, gives 0. An output card gets 0
// only for rule 0. An unknown role ends with kRcArgument and leaves *required unchanged, so
// callers must look at the return code first.
int IsTransactionRequired(VPIOBJ adapter, int* required) {
  if (adapter == nullptr || required == nullptr) return kRcArgument;
  TraceSettings t;
  t.Read(adapter);
  t.Entry("intt4kxsIsTransactionRequired");
  int role = 0, rule = 0, onSuccess = 0;
  int rc = GetInt(adapter, VPI_P_CONTEXT, &role);
  if (rc == 0) rule = IntOr(adapter, VPI_P_TXN_RULE), onSuccess = IntOr(adapter, VPI_P_ON_SUCCESS);
  if (rc == 0) {
    switch (role) {
      case kRoleInput:
      case kRoleTriggered: *required = !(rule == 2 || onSuccess == 1); break;
      case kRoleOutput: *required = rule != 0; break;
      case kRoleGetRule:
      case kRolePutRule: *required = 1; break;
      default: rc = kRcArgument;
    }
  }
  ReportResult(adapter, rc);
  ReportError(t, rc);
  t.Exit("intt4kxsIsTransactionRequired", rc);
  return rc;
}

// Keeps the identifiers by which TransferMessages later finds the message again, not its data. An
// exception while the list grows becomes kRcMemory and does not leave the function.
int AddMessageToErrorQueueList(QueueNode* node, const KXMD& md, const TraceSettings& t) {
  if (node == nullptr) return kRcArgument;
  t.Entry("intt4kxsAddMessageToErrorQueueList");
  MessageNode m;
  std::memcpy(m.msgId, md.MsgId, 24);
  std::memcpy(m.correlId, md.CorrelId, 24);
  std::memcpy(m.groupId, md.GroupId, 24);
  m.seq = md.MsgSeqNumber;
  try {
    node->errorList.push_back(m);
  } catch (...) {
    return kRcMemory;
  }
  t.Exit("intt4kxsAddMessageToErrorQueueList", 0);
  return 0;
}

}  // namespace kxs

namespace {

// True only when the card has a map whose run trace file is exactly "HBX". EndTransaction then
// neither commits nor backs out and returns 0. Without a map the answer is false.
bool HostEnvironment(VPIOBJ adapter) {
  VPIOBJ map = MapOf(adapter);
  return map && StrOr(map, VPI_P_MAP_RUN_TRACE_FILE) == "HBX";
}

// Gets each recorded message again from the input queue and puts it, with
// all its context, to the error queue; one unit of work for the whole move.
int TransferMessages(VPIOBJ adapter, KXHCONN conn, KXHOBJ queue, KXHCONN errConn, KXHOBJ errQueue,
                     const std::vector<MessageNode>& records, Frame* fr) {
  if (adapter == nullptr || queue == 0 || errQueue == 0) return kRcArgument;
  TraceSettings t;
  t.Read(adapter);
  t.Entry("intt4kxsTransferMessages");
  int cmsg = IntOr(adapter, kCmsg), allSeg = IntOr(adapter, kAllSeg), cvt = IntOr(adapter, kCvt);
  KXGMO gmo = KXGMO_DEFAULT;
  // The gets run under syncpoint so that the KXBACK below can return the messages to the input
  // queue if a later get, put or commit fails.
  gmo.Options = KXGMO_SYNCPOINT | (cmsg ? KXGMO_COMPLETE_MSG : 0) | (cvt ? KXGMO_CONVERT : 0);
  gmo.MatchOptions = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID;
  KXMD md = KXMD_DEFAULT;
  md.Version = IntOr(adapter, kV2) ? 1 : 2;
  // kPkt counts thousands of bytes: 100 gives segments of 100000. Zero turns the splitting below
  // off.
  long segSize = long(IntOr(adapter, kPkt)) * 1000;
  KXPMO pmo = KXPMO_DEFAULT;
  pmo.Options = KXPMO_SYNCPOINT | KXPMO_SET_ALL_CONTEXT;
  int mbs = IntOr(adapter, kMbs);
  if (mbs != 0) t.Detail("The initial message buffer size is %d bytes", mbs);
  std::vector<char> buf(size_t(mbs > 0 ? mbs : kDefaultMessageBufferSize));
  int rc = 0;
  KXLONG cc = 0, reason = 0;
  for (const MessageNode& r : records) {
    std::memcpy(md.MsgId, r.msgId, 24);
    std::memcpy(md.CorrelId, r.correlId, 24);
    std::memcpy(md.GroupId, r.groupId, 24);
    md.MsgSeqNumber = r.seq;
    t.Message(4, md);
    std::string data;
    int segment = 1, tries = 0;
    KXLONG len = 0;
    // A get that finds the buffer too small enlarges it to the reported length and is repeated.
    // The count starts again at 0 after each segment, so a long segmented message does not use up
    // its repeats.
    while (tries <= 1) {
      GetMessage(conn, queue, &md, &gmo, KXLONG(buf.size()), buf.data(), &len, &cc, &reason);
      if (reason != 0) t.Detail("KXGET, CompCode = %d, ReasonCode = %d", int(cc), int(reason));
      if (reason == KXRC_TRUNCATED_MSG_FAILED) {
        if (cvt) md.Encoding = KXENC_NATIVE, md.CodedCharSetId = 0;
        buf.resize(size_t(len));
        ++tries;
        continue;
      }
      // Segments are joined in data until the one flagged as last arrives, so the put loop below
      // starts from the whole message.
      if (reason == 0 && (md.MsgFlags & KXMF_SEGMENT) && allSeg) {
        if (segment % 10 == 1) t.Detail("Segmented message # %d.", segment);
        data.append(buf.data(), size_t(len));
        if (!(md.MsgFlags & KXMF_LAST_SEGMENT)) {
          gmo.MatchOptions = 7;
          gmo.Version = 2;
          tries = 0;
          ++segment;
          continue;
        }
        t.Detail("Segmented message total: %d.", segment);
        break;
      }
      if (cc != KXCC_FAILED) data.assign(buf.data(), size_t(len));
      break;
    }
    if (cc == KXCC_FAILED) {
      t.Error("KXGET failed, CompCode = %d, ReasonCode = %d", int(cc), int(reason));
      rc = kErrGet;
      break;
    }
    // With kPkt 100 and 250000 bytes, a version 2 descriptor gives puts of 100000, 100000 and
    // 50000 bytes, the last flagged KXMF_LAST_SEGMENT. Other versions put everything at once.
    bool resegment = cmsg && segSize > 0 && long(data.size()) > segSize;
    size_t pos = 0;
    // The test comes after the put so that a message without data is still moved, by one put of
    // length 0.
    do {
      size_t n = data.size() - pos;
      if (resegment && md.Version == 2) {
        pmo.Options |= KXPMO_LOGICAL_ORDER;
        if (long(n) > segSize) n = size_t(segSize), md.MsgFlags = KXMF_SEGMENT;
        else md.MsgFlags = KXMF_LAST_SEGMENT;
      }
      KXPUT(errConn, errQueue, &md, &pmo, KXLONG(n), data.data() + pos, &cc, &reason);
      if (cc == KXCC_FAILED) {
        t.Error("KXPUT failed, CompCode = %d, ReasonCode = %d", int(cc), int(reason));
        rc = kErrPut;
        break;
      }
      t.Message(3, md);
      pos += n;
    } while (pos < data.size());
    if (rc != 0) break;
  }
  if (rc == 0) {
    KXCMIT(errConn, &cc, &reason);
    // The error side must hold the messages before the input side lets go
    // of them; a failed commit there keeps them on the input queue.
    if (cc == KXCC_FAILED) rc = kErrPut;
    else if (conn != errConn) KXCMIT(conn, &cc, &reason);
  }
  // The back-outs write to their own code variables, so cc and reason still describe the original
  // failure when they are handed to the frame below.
  if (rc != 0) {
    KXLONG c2, r2;
    KXBACK(conn, &c2, &r2);
    if (conn != errConn) KXBACK(errConn, &c2, &r2);
  }
  fr->Codes(cc, reason);
  ReportResult(adapter, rc);
  ReportError(t, rc);
  t.Exit("intt4kxsTransferMessages", rc);
  return rc;
}

// The listener's entries of the messages the unit of work took: a message
// taken off the queue (committed, or moved to the error queue) is processed;
// one whose get was backed out is on the queue again, given back to the
// listener to be reported again once its wait after the failure has passed.
void SettlePending(QueueNode* node, StatusInfo* info, bool processed, const TraceSettings& t) {
  // Every handle is marked in the listener's record whatever the outcome; only what follows
  // differs. The list is emptied afterwards so that the next unit of work does not settle the same
  // handles again.
  for (uint64_t h : node->pendingRefresh) {
    UpdateMsgStatusInfo(info, h, t);
    if (processed) {
      RefreshSetState(h, 1);
      RefreshForgetBackOff(h);
    } else {
      RefreshGiveBack(h);
    }
  }
  node->pendingRefresh.clear();
}

}  // namespace

// Makes no queue manager call: it only reads the trace settings and writes a trace line. The work
// itself joins a unit through the syncpoint options of later gets and puts.
KXS_EXPORT int t4kxsBeginTransaction(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsBeginTransaction", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  if (rc == 0 && !HostEnvironment(adapter)) fr.t().Detail("Kexline transaction implicitly started");
  return fr.End(rc);
}

namespace {

// Action 0 commits and 1 backs out; another value is refused before any queue manager call.
// Results go through the frame, so Codes must be called before End for the reason to reach the
// error text.
int EndTransaction(VPIOBJ adapter, VPIOBJ connection, int action) {
  Frame fr("t4kxsEndTransaction", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  if (rc != 0) return fr.End(rc);
  if (HostEnvironment(adapter)) return fr.End(0);
  const TraceSettings& t = fr.t();
  KXHCONN h = IntOr(connection, kCHandle);
  std::string qmn = StrOr(adapter, kQmn);
  auto* info = static_cast<StatusInfo*>(PtrOr(adapter, kStatusInfo));
  auto* list = static_cast<QueueList*>(PtrOr(connection, kCQueues));
  KXLONG cc = 0, reason = 0;
  if (action == 0) {
    t.Detail("Committing unit of work");
    KXCMIT(h, &cc, &reason);
    fr.Codes(cc, reason);
    // Returning here leaves the error lists and pending handles as they were, since only a
    // successful commit shows that the messages are gone from the queue.
    if (cc == KXCC_FAILED) return fr.End(kErrCommit);
    if (list)
      for (QueueNode* n : *list) {
        n->errorList.clear();
        SettlePending(n, info, true, t);
      }
    return fr.End(0);
  }
  if (action != 1) return fr.End(kRcArgument);
  t.Detail("Rolling back unit of work");
  // The back-out has to come before the move: TransferMessages gets the messages again by their
  // identifiers, which requires them to be back on the input queue.
  KXBACK(h, &cc, &reason);
  // Saved because cc is overwritten by the connect and open calls below, while the final result
  // depends on the back-out.
  KXLONG backCc = cc;
  fr.Codes(cc, reason);
  if (list) {
    for (QueueNode* n : *list) {
      // With no error queue, or nothing recorded for it, the messages stay on the input queue and
      // their handles go back to the listener.
      if (n->errorQueue.empty() || n->errorList.empty()) {
        SettlePending(n, info, false, t);
        continue;
      }
      t.Detail("Moving messages to the input error queue");
      KXHCONN errConn = h;
      // A second connection is made only for a named manager other than the card's own. With qmn
      // "A", an errorQmgr of "A" or "" reuses h, and then one commit covers both the gets and the
      // puts.
      bool separate = !n->errorQmgr.empty() && n->errorQmgr != qmn;
      if (separate) {
        t.Detail("Connecting to the input error queue manager %s", n->errorQmgr.c_str());
        char name[48];
        Fill(name, 48, n->errorQmgr);
        KXCONN(name, &errConn, &cc, &reason);
        fr.Codes(cc, reason);
        if (cc == KXCC_FAILED) return fr.End(kErrErrorQueue);
      }
      KXOD od = KXOD_DEFAULT;
      Fill(od.ObjectName, 48, n->errorQueue);
      Fill(od.ObjectQMgrName, 48,
           ObjectQmgr(StrOr(adapter, kXeqn), separate ? n->errorQmgr : (n->errorQmgr.empty() ? qmn : n->errorQmgr)));
      t.Detail("Opening input error queue %s", n->errorQueue.c_str());
      KXHOBJ errQueue = 0;
      KXOPEN(errConn, &od, 0x2810, &errQueue, &cc, &reason);
      fr.Codes(cc, reason);
      if (cc == KXCC_FAILED) {
        if (separate) {
          t.Detail("Disconnecting from the input error queue manager");
          KXLONG c2, r2;
          KXDISC(&errConn, &c2, &r2);
        }
        return fr.End(kErrErrorQueue);
      }
      int transfer = TransferMessages(adapter, h, n->hobj, errConn, errQueue, n->errorList, &fr);
      n->errorList.clear();
      t.Detail("Closing input error queue %s", n->errorQueue.c_str());
      // The codes of closing and disconnecting are kept apart, so they do not replace those
      // TransferMessages gave the frame.
      KXLONG c2, r2;
      KXCLOSE(errConn, &errQueue, 0, &c2, &r2);
      if (separate) {
        t.Detail("Disconnecting from the input error queue manager %s", n->errorQmgr.c_str());
        KXDISC(&errConn, &c2, &r2);
      }
      if (transfer != 0) return fr.End(kErrErrorQueue);
      // Settled as processed although the unit was backed out, because the move has since taken
      // these messages off the input queue.
      SettlePending(n, info, true, t);
    }
  }
  return fr.End(backCc == KXCC_FAILED ? kErrRollback : 0);
}

}  // namespace

// A unit of work that ended without a failure leaves nothing pending on the
// connection: only then may it be kept for a later card (conncache.h).
KXS_EXPORT int t4kxsEndTransaction(VPIOBJ adapter, VPIOBJ connection, int action) {
  // The outcome is noted after failures too, with false, so that the connection is not kept. The
  // host environment also gives false, since no unit was ended here.
  int rc = EndTransaction(adapter, connection, action);
  if (adapter != nullptr && connection != nullptr)
    NoteUnitEnded(IntOr(connection, kCHandle), rc == 0 && !HostEnvironment(adapter));
  return rc;
}
