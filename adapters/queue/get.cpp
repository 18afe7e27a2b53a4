// Get: one message for an input card, a message reassembled from its
// segments, or a whole group, optionally led by its descriptor. Under
// syncpoint the get stays in the unit of work until the card ends, and what
// the end needs (error-queue records, listener entries) is recorded here.
#include <cstdlib>
#include <cstring>

#include "adapter.h"
#include "conncache.h"
#include "getmessage.h"

using namespace kxs;

namespace {

// An identifier property padded to 24 bytes; false when absent or all zero.
bool Identifier(VPIOBJ adapter, int prop, unsigned char out[24]) {
  std::string v = StrOr(adapter, prop);
  if (v.empty()) return false;
  Fill(out, 24, v);
  return !AllZero(out, 24);
}

size_t MdSize(const KXMD& md) { return md.Version == 2 ? KXMD_LENGTH_2 : KXMD_LENGTH_1; }

// After the first segment of a message, the next get matches all three of
// its identifiers, so that it takes the following segment of the same message.
constexpr KXLONG kMatchSameMessage = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID | KXMO_MATCH_GROUP_ID;

// What the card asks of a get, read once from its properties.
struct GetSettings {
  int onSuccess = 0, grpLatch = 0, xgrp = 0, grp2 = 0, hdr = 0, role = 0, mbs = 0, cvt = 0;
  bool cmsg = false, allMsg = false, allSeg = false;
  KXLONG wantEnc = KXENC_NATIVE, wantCcsid = 0;  // the conversion asked for, if any
};

// One call's state, handed from step to step.
struct GetCall {
  GetCall(VPIOBJ a, VPIOBJ conn, Frame* f) : adapter(a), connection(conn), fr(f) {}
  VPIOBJ adapter, connection;
  Frame* fr;
  QueueNode* node = nullptr;
  StatusInfo* info = nullptr;
  uint64_t refresh = 0;
  MsgKey key{};
  bool keyed = false;
  int gets = 0;
  KXHCONN h = 0;
  GetSettings s;
  KXMD md = KXMD_DEFAULT;
  KXGMO gmo = KXGMO_DEFAULT;
  KXLONG base = 0;  // the options every get after the first runs with
  std::vector<char> buf;
  KXLONG len = 0, cc = 0, reason = 0;  // of the last get
  std::string group, segments;         // a whole group, or a message in segments
  bool grouped = false, segmentedMsg = false;
};

GetSettings ReadSettings(VPIOBJ a) {
  GetSettings s;
  s.onSuccess = IntOr(a, VPI_P_ON_SUCCESS), s.grpLatch = IntOr(a, kGrpLatch), s.xgrp = IntOr(a, kXgrp);
  s.grp2 = IntOr(a, kGrp2), s.hdr = IntOr(a, kHdr), s.role = IntOr(a, VPI_P_CONTEXT), s.mbs = IntOr(a, kMbs);
  s.cmsg = !s.grp2 && IntOr(a, kCmsg);
  s.allMsg = s.grp2 || IntOr(a, kAllMsg);
  s.allSeg = s.grp2 || IntOr(a, kAllSeg);
  s.cvt = IntOr(a, kCvt);
  return s;
}

int AllocateBuffer(GetCall& c) {
  int mbs = c.s.mbs;
  if (mbs == 0) mbs = kDefaultMessageBufferSize;
  else c.fr->t().Detail("The initial message buffer size is %d bytes", mbs);
  try {
    c.buf.resize(size_t(mbs > 0 ? mbs : kDefaultMessageBufferSize));
  } catch (...) {
    return kRcMemory;
  }
  return 0;
}

// Whole messages, groups or segments, and the unit of work: under syncpoint
// the get stays in it; without, a card that keeps its messages only browses.
int SetGetOptions(GetCall& c) {
  const TraceSettings& t = c.fr->t();
  KXGMO& gmo = c.gmo;
  if (c.s.cmsg) gmo.Options |= KXGMO_COMPLETE_MSG;
  if (c.s.allMsg) gmo.Options |= KXGMO_ALL_MSGS_AVAILABLE | KXGMO_LOGICAL_ORDER, gmo.Version = 2;
  if (c.s.allSeg) gmo.Options |= KXGMO_ALL_SEGMENTS_AVAILABLE | KXGMO_LOGICAL_ORDER, gmo.Version = 2;
  int required = 0;
  int rc = IsTransactionRequired(c.adapter, &required);
  if (rc != 0) return rc;
  if (required) {
    t.Detail("Syncpoint required");
    gmo.Options |= KXGMO_SYNCPOINT;
  } else {
    t.Detail("Syncpoint not required");
    gmo.Options |= KXGMO_NO_SYNCPOINT;
    if (c.s.onSuccess == 1) gmo.Options |= KXGMO_BROWSE_NEXT;
  }
  gmo.MatchOptions = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID;
  return 0;
}

// A triggered card gets the message its listener reported: the next key of
// the event's message collection selects it.
int SelectReportedMessage(GetCall& c) {
  c.info = static_cast<StatusInfo*>(PtrOr(c.adapter, kStatusInfo));
  auto coll = static_cast<VPIMSGCOLL>(PtrOr(c.adapter, VPI_P_MSG_COLL));
  if (coll == nullptr) return kRcArgument;
  const void* id = nullptr;
  int n = 0;
  int rc = vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr);
  if (rc != 0) return rc;
  std::memcpy(&c.key, id, std::min(size_t(n), sizeof c.key));
  c.keyed = true;
  std::memcpy(c.md.MsgId, c.key.msgId, 24);
  std::memcpy(c.md.CorrelId, c.key.correlId, 24);
  std::memcpy(c.md.GroupId, c.key.groupId, 24);
  c.md.MsgSeqNumber = c.key.seq;
  c.md.Offset = c.key.offset;
  if (!AllZero(c.key.groupId, 24)) {
    c.gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
    if (c.key.seq != 0) c.gmo.MatchOptions |= KXMO_MATCH_MSG_SEQ_NUMBER;
    c.gmo.Version = 2;
  }
  c.refresh = c.key.node;
  return 0;
}

// Any other card selects by the identifiers it names.
void SelectByCardIdentifiers(GetCall& c) {
  Identifier(c.adapter, kMid, c.md.MsgId);
  Identifier(c.adapter, kCid, c.md.CorrelId);
  if (Identifier(c.adapter, kGrp, c.md.GroupId)) c.gmo.MatchOptions |= KXMO_MATCH_GROUP_ID, c.gmo.Version = 2;
}

void RequestConversion(GetCall& c) {
  if (!c.s.cvt) return;
  const TraceSettings& t = c.fr->t();
  c.gmo.Options |= KXGMO_CONVERT;
  t.Detail("Message conversion requested");
  std::string ccsid = StrOr(c.adapter, kCcsid), enc = StrOr(c.adapter, kEnc);
  if (!ccsid.empty()) {
    c.md.CodedCharSetId = c.s.wantCcsid = std::atoi(ccsid.c_str());
    t.Detail("CodedCharSetId explicitly requested as: %d", int(c.s.wantCcsid));
  }
  if (!enc.empty()) {
    c.md.Encoding = c.s.wantEnc = std::atoi(enc.c_str());
    t.Detail("Encoding explicitly requested as: %d", int(c.s.wantEnc));
  }
}

// A card that latches onto a group, or leaves grouped messages alone, first
// browses the next message. True when that message is not for the card: the
// get then reports none. Else the get takes the message under the cursor.
bool ProbeSkipsMessage(GetCall& c) {
  KXMD probe = c.md;
  KXGMO pg = c.gmo;
  pg.Options = (c.base | KXGMO_BROWSE_NEXT | KXGMO_ACCEPT_TRUNCATED_MSG) & ~KXGMO_SYNCPOINT;
  GetMessage(c.h, c.node->hobj, &probe, &pg, KXLONG(c.buf.size()), c.buf.data(), &c.len, &c.cc, &c.reason);
  c.fr->Codes(c.cc, c.reason);
  bool inGroup = probe.MsgFlags & KXMF_MSG_IN_GROUP;
  if (c.reason == KXRC_NO_MSG_AVAILABLE || (c.s.grpLatch && c.cc != KXCC_FAILED && !inGroup) ||
      (c.s.xgrp && c.cc != KXCC_FAILED && inGroup)) {
    c.fr->Codes(0, 0);
    SetInt(c.adapter, VPI_P_MSG_AVAILABLE, 0);
    return true;
  }
  if (c.s.grpLatch && c.cc != KXCC_FAILED) {
    SetInt(c.adapter, kGrpLatch, 0);
    SetBin(c.adapter, kGrp, probe.GroupId, 24);
    std::memcpy(c.md.GroupId, probe.GroupId, 24);
    c.gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
    c.gmo.Version = 2;
  }
  // The message under the cursor is taken unless the card only browses
  // (keeps its messages); taking it by browse when the card removes its
  // messages would deliver it again on the next call.
  c.gmo.Options = (c.base & ~KXGMO_BROWSE_NEXT) |
                  ((c.base & KXGMO_BROWSE_NEXT) ? KXGMO_BROWSE_MSG_UNDER_CURSOR : KXGMO_MSG_UNDER_CURSOR);
  return false;
}

// A message longer than the buffer: the buffer grows to its length and the
// get is repeated with the conversion asked for.
int GrowBuffer(GetCall& c) {
  if (c.s.cvt) c.md.Encoding = c.s.wantEnc, c.md.CodedCharSetId = c.s.wantCcsid;
  c.fr->t().Detail("Buffer reallocation from %d to %d bytes", int(c.buf.size()), int(c.len));
  try {
    c.buf.resize(size_t(c.len));
  } catch (...) {
    return kRcMemory;
  }
  return 0;
}

// Keeps one message of a group; true when it was the group's last.
bool KeepGroupMember(GetCall& c) {
  c.grouped = true;
  if (c.s.hdr) c.group.append(reinterpret_cast<const char*>(&c.md), MdSize(c.md));
  c.group.append(c.buf.data(), size_t(c.len));
  return c.md.MsgFlags & KXMF_LAST_MSG_IN_GROUP;
}

// Sets the next get on the group's next message; the member just taken is
// recorded for the error queue first.
int MoveToNextInGroup(GetCall& c) {
  int rc = 0;
  if (!c.node->errorQueue.empty() && (rc = AddMessageToErrorQueueList(c.node, c.md, c.fr->t())) != 0)
    return rc;
  std::memset(c.md.MsgId, 0, 24);
  std::memset(c.md.CorrelId, 0, 24);
  c.gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
  c.gmo.Version = 2;
  return 0;
}

// Keeps one segment of a message; true when it was the last, else the next
// get is set on the following segment.
bool KeepSegment(GetCall& c, int segment) {
  const TraceSettings& t = c.fr->t();
  c.segmentedMsg = true;
  if (segment % 10 == 1) t.Detail("Segmented message # %d.", segment);
  if (c.s.hdr && segment == 1) c.segments.append(reinterpret_cast<const char*>(&c.md), MdSize(c.md));
  c.segments.append(c.buf.data(), size_t(c.len));
  if (!(c.md.MsgFlags & KXMF_LAST_SEGMENT)) {
    c.gmo.MatchOptions |= kMatchSameMessage;
    c.gmo.Version = 2;
    return false;
  }
  t.Detail("Segmented message total: %d.", segment);
  return true;
}

// Gets the message, growing the buffer once when it is too small; a whole
// group, or a message in segments, is read on to its last part. The last
// get's codes are left in the call.
int ReadMessage(GetCall& c) {
  int tries = 0, segment = 1, rc = 0;
  while (tries <= 1) {
    GetMessage(c.h, c.node->hobj, &c.md, &c.gmo, KXLONG(c.buf.size()), c.buf.data(), &c.len, &c.cc, &c.reason);
    c.fr->Codes(c.cc, c.reason);
    if (c.reason == KXRC_TRUNCATED_MSG_FAILED) {
      if ((rc = GrowBuffer(c)) != 0) return rc;
      ++tries;
      continue;
    }
    c.gmo.Options = c.base;
    ++c.gets;
    if (c.reason == 0 && c.s.grp2 && (c.md.MsgFlags & KXMF_MSG_IN_GROUP)) {
      if (KeepGroupMember(c)) break;
      if ((rc = MoveToNextInGroup(c)) != 0) return rc;
      tries = 0;
      continue;
    }
    if (c.reason == 0 && c.s.allSeg && (c.md.MsgFlags & KXMF_SEGMENT)) {
      if (KeepSegment(c, segment)) break;
      tries = 0;
      ++segment;
      continue;
    }
    break;
  }
  return 0;
}

// No message to get is no failure, except for a triggered card: the message
// its listener reported is gone.
int ReportNoMessage(GetCall& c) {
  const TraceSettings& t = c.fr->t();
  t.Detail("Message not available (rc=%d, event=%d).", int(c.reason), c.info ? 1 : 0);
  SetInt(c.adapter, VPI_P_MSG_AVAILABLE, 0);
  c.fr->Codes(0, 0);
  if (c.info == nullptr) return 0;
  if (t.trace)
    vpiTracePrintf(t.trace,
                   "WARNING: Message-Group ID, %s-%s, with Refresh node, %p, could not be found on "
                   "the queue (GrpCnt=%d).",
                   Hex(c.key.msgId).c_str(), Hex(c.key.groupId).c_str(),
                   reinterpret_cast<void*>(c.refresh), c.gets);
  return kErrGet;
}

// The listener's entry of the message a triggered card took: settled now, or
// with the unit of work when the card ends.
int SettleReportedEntry(GetCall& c) {
  if (c.s.role != kRoleTriggered || c.refresh == 0) return 0;
  if (c.node->onSuccess == 2 && (c.base & KXGMO_SYNCPOINT)) {
    try {
      c.node->pendingRefresh.push_back(c.refresh);
    } catch (...) {
      return kRcMemory;
    }
    return 0;
  }
  UpdateMsgStatusInfo(c.info, c.refresh, c.fr->t());
  RefreshSetState(c.refresh, c.node->onSuccess == 2 ? 1 : 2);
  RefreshForgetBackOff(c.refresh);
  return 0;
}

// What a taken message leaves behind: its error-queue record, the
// identifiers the card latches onto, and the listener's entry.
int RecordTaken(GetCall& c) {
  VPIOBJ a = c.adapter;
  c.fr->t().Message(2, c.md);
  int rc = 0;
  if (!c.node->errorQueue.empty() && (rc = AddMessageToErrorQueueList(c.node, c.md, c.fr->t())) != 0)
    return rc;
  if (IntOr(a, kMidLatch)) SetBin(a, kMid, c.md.MsgId, 24), SetInt(a, kMidLatch, 0);
  if (IntOr(a, kCidLatch)) SetBin(a, kCid, c.md.CorrelId, 24), SetInt(a, kCidLatch, 0);
  return SettleReportedEntry(c);
}

// The card's data: the group or the segments as read, else the message,
// each led by its descriptor when the card asks for headers.
int WriteOutput(GetCall& c) {
  VPIOBJ out = nullptr;
  int rc = vpiPropertyGetObject(c.adapter, VPI_P_OUTPUT_STREAM, 0, &out);
  if (rc != 0) return rc;
  std::string data;
  if (c.grouped) data.swap(c.group);
  else if (c.segmentedMsg) data.swap(c.segments);
  else {
    if (c.s.hdr) data.assign(reinterpret_cast<const char*>(&c.md), MdSize(c.md));
    data.append(c.buf.data(), size_t(c.len));
  }
  if (!data.empty() && (rc = vpiStreamWrite(out, data.data(), uint32_t(data.size()))) != 0) return rc;
  SetInt(c.adapter, VPI_P_MSG_AVAILABLE, 1);
  return 0;
}

// Selects, reads and hands over one message (or group), in that order.
int Get(GetCall& c) {
  c.h = IntOr(c.connection, kCHandle);
  int rc = ObtainQueueNode(c.adapter, c.connection, &c.node);
  if (rc != 0) return rc;
  if (c.node == nullptr) return kRcArgument;
  c.s = ReadSettings(c.adapter);
  if ((rc = AllocateBuffer(c)) != 0 || (rc = SetGetOptions(c)) != 0) return rc;
  if (c.s.role == kRoleTriggered) rc = SelectReportedMessage(c);
  else SelectByCardIdentifiers(c);
  if (rc != 0) return rc;
  c.md.Version = IntOr(c.adapter, kV2) ? 1 : 2;
  RequestConversion(c);
  c.base = c.gmo.Options;
  if (c.s.role != kRoleTriggered && (c.s.grpLatch || c.s.xgrp) && ProbeSkipsMessage(c)) return 0;
  if ((rc = ReadMessage(c)) != 0) return rc;
  if (c.reason == KXRC_NO_MSG_AVAILABLE || c.reason == KXRC_NO_MSG_UNDER_CURSOR) return ReportNoMessage(c);
  if (c.reason != 0) return kErrGet;
  if ((rc = RecordTaken(c)) != 0) return rc;
  return WriteOutput(c);
}

}  // namespace

KXS_EXPORT int t4kxsGet(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsGet", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  NoteUnitWork(IntOr(connection, kCHandle));
  int rc = fr.Begin();
  GetCall call{adapter, connection, &fr};
  if (rc == 0) rc = Get(call);
  if (rc != 0) SetInt(adapter, VPI_P_MSG_AVAILABLE, 0);
  return fr.End(rc);
}
