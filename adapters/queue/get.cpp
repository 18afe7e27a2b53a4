// Get: one message for an input card, a message reassembled from its
// segments, or a whole group, optionally led by its descriptor. Under
// syncpoint the get stays in the unit of work until the card ends, and what
// the end needs (error-queue records, listener entries) is recorded here.
#include <cstdlib>
#include <cstring>

#include "adapter.h"
#include "conncache.h"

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

struct GetCall {
  VPIOBJ adapter, connection;
  Frame* fr;
  QueueNode* node = nullptr;
  StatusInfo* info = nullptr;
  uint64_t refresh = 0;
  MsgKey key{};
  bool keyed = false;
  int gets = 0;
};

int Get(GetCall& c) {
  const TraceSettings& t = c.fr->t();
  VPIOBJ a = c.adapter;
  KXHCONN h = IntOr(c.connection, kCHandle);
  int rc = ObtainQueueNode(a, c.connection, &c.node);
  if (rc != 0) return rc;
  if (c.node == nullptr) return kRcArgument;
  int onSuccess = IntOr(a, kPropOnSuccess), grpLatch = IntOr(a, kGrpLatch), xgrp = IntOr(a, kXgrp);
  int grp2 = IntOr(a, kGrp2), hdr = IntOr(a, kHdr), role = IntOr(a, kPropRole), mbs = IntOr(a, kMbs);
  if (mbs == 0) mbs = 4196;
  else t.Detail("The initial message buffer size is %d bytes", mbs);
  std::vector<char> buf;
  try {
    buf.resize(size_t(mbs > 0 ? mbs : 4196));
  } catch (...) {
    return kRcMemory;
  }
  bool cmsg = !grp2 && IntOr(a, kCmsg), allMsg = grp2 || IntOr(a, kAllMsg),
       allSeg = grp2 || IntOr(a, kAllSeg);
  KXGMO gmo = KXGMO_DEFAULT;
  if (cmsg) gmo.Options |= KXGMO_COMPLETE_MSG;
  if (allMsg) gmo.Options |= KXGMO_ALL_MSGS_AVAILABLE | KXGMO_LOGICAL_ORDER, gmo.Version = 2;
  if (allSeg) gmo.Options |= KXGMO_ALL_SEGMENTS_AVAILABLE | KXGMO_LOGICAL_ORDER, gmo.Version = 2;
  int required = 0;
  if ((rc = IsTransactionRequired(a, &required)) != 0) return rc;
  if (required) {
    t.Detail("Syncpoint required");
    gmo.Options |= KXGMO_SYNCPOINT;
  } else {
    t.Detail("Syncpoint not required");
    gmo.Options |= KXGMO_NO_SYNCPOINT;
    if (onSuccess == 1) gmo.Options |= KXGMO_BROWSE_NEXT;
  }
  KXMD md = KXMD_DEFAULT;
  gmo.MatchOptions = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID;
  if (role == kRoleTriggered) {
    c.info = static_cast<StatusInfo*>(PtrOr(a, kStatusInfo));
    auto coll = static_cast<VPIMSGCOLL>(PtrOr(a, kPropMsgColl));
    if (coll == nullptr) return kRcArgument;
    const void* id = nullptr;
    int n = 0;
    if ((rc = vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr)) != 0) return rc;
    std::memcpy(&c.key, id, std::min(size_t(n), sizeof c.key));
    c.keyed = true;
    std::memcpy(md.MsgId, c.key.msgId, 24);
    std::memcpy(md.CorrelId, c.key.correlId, 24);
    std::memcpy(md.GroupId, c.key.groupId, 24);
    md.MsgSeqNumber = c.key.seq;
    md.Offset = c.key.offset;
    if (!AllZero(c.key.groupId, 24)) {
      gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
      if (c.key.seq != 0) gmo.MatchOptions |= KXMO_MATCH_MSG_SEQ_NUMBER;
      gmo.Version = 2;
    }
    c.refresh = c.key.node;
  } else {
    Identifier(a, kMid, md.MsgId);
    Identifier(a, kCid, md.CorrelId);
    if (Identifier(a, kGrp, md.GroupId)) gmo.MatchOptions |= KXMO_MATCH_GROUP_ID, gmo.Version = 2;
  }
  md.Version = IntOr(a, kV2) ? 1 : 2;
  int cvt = IntOr(a, kCvt);
  KXLONG wantEnc = KXENC_NATIVE, wantCcsid = 0;
  if (cvt) {
    gmo.Options |= KXGMO_CONVERT;
    t.Detail("Message conversion requested");
    std::string ccsid = StrOr(a, kCcsid), enc = StrOr(a, kEnc);
    if (!ccsid.empty()) {
      md.CodedCharSetId = wantCcsid = std::atoi(ccsid.c_str());
      t.Detail("CodedCharSetId explicitly requested as: %d", int(wantCcsid));
    }
    if (!enc.empty()) {
      md.Encoding = wantEnc = std::atoi(enc.c_str());
      t.Detail("Encoding explicitly requested as: %d", int(wantEnc));
    }
  }
  const KXLONG base = gmo.Options;
  KXLONG len = 0, cc = 0, reason = 0;
  if (role != kRoleTriggered && (grpLatch || xgrp)) {
    KXMD probe = md;
    KXGMO pg = gmo;
    pg.Options = (base | KXGMO_BROWSE_NEXT | KXGMO_ACCEPT_TRUNCATED_MSG) & ~KXGMO_SYNCPOINT;
    KXGET(h, c.node->hobj, &probe, &pg, KXLONG(buf.size()), buf.data(), &len, &cc, &reason);
    c.fr->Codes(cc, reason);
    bool inGroup = probe.MsgFlags & KXMF_MSG_IN_GROUP;
    if (reason == KXRC_NO_MSG_AVAILABLE || (grpLatch && cc != KXCC_FAILED && !inGroup) ||
        (xgrp && cc != KXCC_FAILED && inGroup)) {
      c.fr->Codes(0, 0);
      SetInt(a, kPropMsgAvailable, 0);
      return 0;
    }
    if (grpLatch && cc != KXCC_FAILED) {
      SetInt(a, kGrpLatch, 0);
      SetBin(a, kGrp, probe.GroupId, 24);
      std::memcpy(md.GroupId, probe.GroupId, 24);
      gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
      gmo.Version = 2;
    }
    // The message under the cursor is taken unless the card only browses
    // (keeps its messages); taking it by browse when the card removes its
    // messages would deliver it again on the next call.
    gmo.Options = (base & ~KXGMO_BROWSE_NEXT) |
                  ((base & KXGMO_BROWSE_NEXT) ? KXGMO_BROWSE_MSG_UNDER_CURSOR : KXGMO_MSG_UNDER_CURSOR);
  }
  std::string group, segments, data;
  bool grouped = false, segmentedMsg = false;
  int tries = 0, segment = 1;
  while (tries <= 1) {
    KXGET(h, c.node->hobj, &md, &gmo, KXLONG(buf.size()), buf.data(), &len, &cc, &reason);
    c.fr->Codes(cc, reason);
    if (reason == KXRC_TRUNCATED_MSG_FAILED) {
      if (cvt) md.Encoding = wantEnc, md.CodedCharSetId = wantCcsid;
      t.Detail("Buffer reallocation from %d to %d bytes", int(buf.size()), int(len));
      try {
        buf.resize(size_t(len));
      } catch (...) {
        return kRcMemory;
      }
      ++tries;
      continue;
    }
    gmo.Options = base;
    ++c.gets;
    if (reason == 0 && grp2 && (md.MsgFlags & KXMF_MSG_IN_GROUP)) {
      grouped = true;
      if (hdr) group.append(reinterpret_cast<const char*>(&md), MdSize(md));
      group.append(buf.data(), size_t(len));
      if (md.MsgFlags & KXMF_LAST_MSG_IN_GROUP) break;
      if (!c.node->errorQueue.empty() && (rc = AddMessageToErrorQueueList(c.node, md, t)) != 0)
        return rc;
      std::memset(md.MsgId, 0, 24);
      std::memset(md.CorrelId, 0, 24);
      gmo.MatchOptions |= KXMO_MATCH_GROUP_ID;
      gmo.Version = 2;
      tries = 0;
      continue;
    }
    if (reason == 0 && allSeg && (md.MsgFlags & KXMF_SEGMENT)) {
      segmentedMsg = true;
      if (segment % 10 == 1) t.Detail("Segmented message # %d.", segment);
      if (hdr && segment == 1) segments.append(reinterpret_cast<const char*>(&md), MdSize(md));
      segments.append(buf.data(), size_t(len));
      if (!(md.MsgFlags & KXMF_LAST_SEGMENT)) {
        gmo.MatchOptions |= 7;
        gmo.Version = 2;
        tries = 0;
        ++segment;
        continue;
      }
      t.Detail("Segmented message total: %d.", segment);
      break;
    }
    break;
  }
  if (reason == KXRC_NO_MSG_AVAILABLE || reason == KXRC_NO_MSG_UNDER_CURSOR) {
    t.Detail("Message not available (rc=%d, event=%d).", int(reason), c.info ? 1 : 0);
    SetInt(a, kPropMsgAvailable, 0);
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
  if (reason != 0) return kErrGet;
  t.Message(2, md);
  if (!c.node->errorQueue.empty() && (rc = AddMessageToErrorQueueList(c.node, md, t)) != 0) return rc;
  if (IntOr(a, kMidLatch)) SetBin(a, kMid, md.MsgId, 24), SetInt(a, kMidLatch, 0);
  if (IntOr(a, kCidLatch)) SetBin(a, kCid, md.CorrelId, 24), SetInt(a, kCidLatch, 0);
  if (role == kRoleTriggered && c.refresh != 0) {
    if (c.node->onSuccess == 2 && (base & KXGMO_SYNCPOINT)) {
      try {
        c.node->pendingRefresh.push_back(c.refresh);
      } catch (...) {
        return kRcMemory;
      }
    } else {
      UpdateMsgStatusInfo(c.info, c.refresh, t);
      RefreshSetState(c.refresh, c.node->onSuccess == 2 ? 1 : 2);
    }
  }
  VPIOBJ out = nullptr;
  if ((rc = vpiPropertyGetObject(a, kPropOutput, 0, &out)) != 0) return rc;
  if (grouped) data.swap(group);
  else if (segmentedMsg) data.swap(segments);
  else {
    if (hdr) data.assign(reinterpret_cast<const char*>(&md), MdSize(md));
    data.append(buf.data(), size_t(len));
  }
  if (!data.empty() && (rc = vpiStreamWrite(out, data.data(), uint32_t(data.size()))) != 0) return rc;
  SetInt(a, kPropMsgAvailable, 1);
  return 0;
}

}  // namespace

KXS_EXPORT int t4kxsGet(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsGet", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  NoteUnitWork(IntOr(connection, kCHandle));
  int rc = fr.Begin();
  GetCall call{adapter, connection, &fr};
  if (rc == 0) rc = Get(call);
  if (rc != 0) SetInt(adapter, kPropMsgAvailable, 0);
  return fr.End(rc);
}
