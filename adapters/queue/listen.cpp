// Listen: browses the queue for messages not reported yet and reports each
// one's key to the platform's message collection, for the run it triggers.
// Also the triggered card's record of which reported messages it processed.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "adapter.h"

using namespace kxs;

namespace {

RefreshValues ValuesOf(const KXMD& md, bool wholeGroup) {
  RefreshValues v{};
  std::memcpy(v.groupId, md.GroupId, 24);
  if (!wholeGroup) {
    std::memcpy(v.msgId, md.MsgId, 24);
    std::memcpy(v.correlId, md.CorrelId, 24);
    v.seq = md.MsgSeqNumber;
    v.offset = md.Offset;
  }
  return v;
}

int Listen(VPIOBJ a, VPIOBJ conn, Frame* fr, char** extracted) {
  const TraceSettings& t = fr->t();
  KXHCONN h = IntOr(conn, kCHandle);
  QueueNode* node = nullptr;
  int rc = ObtainQueueNode(a, conn, &node);
  if (rc != 0) return rc;
  if (node == nullptr) return kRcArgument;
  int refreshOpt = IntOr(a, kRefresh);
  bool refresh = false;
  auto* list = static_cast<RefreshList*>(PtrOr(conn, kCRefreshList));
  if (refreshOpt == -1) {
    refresh = true;
  } else if (refreshOpt == -2) {
    refresh = IntOr(conn, kCEndOfQueue) == 1;
    SetInt(conn, kCEndOfQueue, 0);
  } else if (refreshOpt > 0) {
    int now = int(time(nullptr));
    if (now - IntOr(conn, kCRefreshTime) >= refreshOpt) {
      refresh = true;
      SetInt(conn, kCRefreshTime, now);
    }
  }
  int xgrp = IntOr(a, kXgrp), grp2 = IntOr(a, kGrp2);
  if (refresh && list) {
    RefreshList kept;
    for (uint64_t hnd : *list) {
      int state = 0;
      if (RefreshGet(hnd, nullptr, &state) && state == 1) RefreshFree(hnd);
      else if (RefreshGet(hnd, nullptr, nullptr)) kept.push_back(hnd);
    }
    list->swap(kept);
  }
  KXGMO gmo = KXGMO_DEFAULT;
  std::string wait = StrOr(a, kWait);
  if (wait.empty()) {
    gmo.Options = 0x2044;
    if (!t.summary) t.Detail("KXGMO_NO_WAIT specified");
  } else if (wait == "S" || wait == "s") {
    gmo.Options = 0x2045;
    gmo.WaitInterval = KXWI_UNLIMITED;
    if (!t.summary) t.Detail("KXWI_UNLIMITED specified");
  } else {
    gmo.Options = 0x2045;
    gmo.WaitInterval = std::atoi(wait.c_str());
    if (!t.summary) t.Detail("wait of %d specified", int(gmo.WaitInterval));
  }
  bool allMsg = grp2 || IntOr(a, kAllMsg), allSeg = grp2 || IntOr(a, kAllSeg);
  if (!grp2 && IntOr(a, kCmsg)) gmo.Options |= KXGMO_COMPLETE_MSG;
  if (allMsg) gmo.Options |= 0x28000, gmo.Version = 2;
  if (allSeg) gmo.Options |= 0x48000, gmo.Version = 2;
  if (refresh) {
    gmo.Options |= KXGMO_BROWSE_FIRST;
    if (!t.summary) t.Detail("Repositioning cursor to the top of the queue");
  } else {
    gmo.Options |= KXGMO_BROWSE_NEXT;
  }
  KXMD md = KXMD_DEFAULT;
  md.Version = IntOr(a, kV2) ? 1 : 2;
  int wildProp = IntOr(a, kWildProp);
  if (wildProp != kMid) Fill(md.MsgId, 24, StrOr(a, kMid));
  if (wildProp != kCid) Fill(md.CorrelId, 24, StrOr(a, kCid));
  if (wildProp != kGrp) {
    std::string g = StrOr(a, kGrp);
    Fill(md.GroupId, 24, g);
    if (!g.empty()) gmo.MatchOptions |= KXMO_MATCH_GROUP_ID, gmo.Version = 2;
  }
  char small[4];
  KXLONG len = 0, cc = 0, reason = 0;
  KXGET(h, node->hobj, &md, &gmo, 4, small, &len, &cc, &reason);
  fr->Codes(cc, reason);
  if (cc == KXCC_FAILED && reason != KXRC_TRUNCATED_MSG_FAILED) {
    if (reason == KXRC_CONNECTION_BROKEN) return kRcConnection;
    if (reason == KXRC_NO_MSG_AVAILABLE || reason == KXRC_NO_MSG_UNDER_CURSOR) {
      if (refreshOpt == -2) {
        SetInt(conn, kCEndOfQueue, 1);
        if (!t.summary) t.Detail("End of queue reached. Cursor will be repositioned in the next iteration");
      }
      SetInt(a, kPropMsgAvailable, 0);
      if (!t.summary) t.Detail("No message found");
      return 0;
    }
    return kErrGet;
  }
  bool inGroup = md.MsgFlags & KXMF_MSG_IN_GROUP;
  if (xgrp && inGroup) {
    SetInt(a, kPropMsgAvailable, 0);
    return 0;
  }
  bool wholeGroup = grp2 && inGroup;
  if (wholeGroup) {
    KXMD saved = md;
    int count = 0;
    while (!(md.MsgFlags & KXMF_LAST_MSG_IN_GROUP)) {
      ++count;
      gmo.Options = (gmo.Options & ~KXGMO_BROWSE_FIRST) | KXGMO_BROWSE_NEXT;
      std::memset(md.MsgId, 0, 24);
      std::memset(md.CorrelId, 0, 24);
      md.MsgSeqNumber = 0;
      md.Offset = 0;
      KXGET(h, node->hobj, &md, &gmo, 4, small, &len, &cc, &reason);
      fr->Codes(cc, reason);
      if (cc == KXCC_FAILED && reason != KXRC_TRUNCATED_MSG_FAILED) {
        if (reason == KXRC_NO_MSG_AVAILABLE || reason == KXRC_NO_MSG_UNDER_CURSOR) {
          if (refreshOpt == -2) {
            SetInt(conn, kCEndOfQueue, 1);
            if (!t.summary)
              t.Detail("WARNING: End of queue reached during GROUP get. Cursor will be repositioned in the next iteration");
          }
          SetInt(a, kPropMsgAvailable, 0);
          t.Detail("WARNING: No message found during a GROUP get (group count=%d)", count);
          t.Message(4, saved);
          return 0;
        }
        t.Detail("WARNING: Could not get all messages during GROUP browse (KX ReasonCode = %d, group count = %d).",
                 int(reason), count);
        t.Message(4, saved);
        return reason == KXRC_CONNECTION_BROKEN ? int(kRcConnection) : int(kErrGet);
      }
    }
    md = saved;
    std::memset(md.MsgId, 0, 24);
    std::memset(md.CorrelId, 0, 24);
    md.MsgSeqNumber = 0;
    md.Offset = 0;
  }
  if (IntOr(a, kGrpLatch) == 1) {
    if (AllZero(md.GroupId, 24)) {
      SetInt(a, kPropMsgAvailable, 0);
      return 0;
    }
    SetInt(a, kGrpLatch, 0);
    SetBin(a, kGrp, md.GroupId, 24);
  }
  if (IntOr(a, kMidLatch) == 1) SetBin(a, kMid, md.MsgId, 24), SetInt(a, kMidLatch, 0);
  if (IntOr(a, kCidLatch) == 1) SetBin(a, kCid, md.CorrelId, 24), SetInt(a, kCidLatch, 0);
  uint64_t handle = 0;
  if (refreshOpt != 0) {
    RefreshValues v = ValuesOf(md, wholeGroup);
    if (list)
      for (uint64_t hnd : *list) {
        RefreshValues o;
        if (!RefreshGet(hnd, &o, nullptr)) continue;
        bool same = wholeGroup ? std::memcmp(o.groupId, v.groupId, 24) == 0
                               : std::memcmp(&o, &v, sizeof v) == 0;
        if (same) return 1;
      }
    handle = RefreshNew(v);
    if (handle == 0) return kRcMemory;
    if (list == nullptr) {
      list = new (std::nothrow) RefreshList;
      if (list == nullptr) {
        RefreshFree(handle);
        return kRcMemory;
      }
      SetPtr(conn, kCRefreshList, list);
    }
    list->push_back(handle);
  }
  int partLen = 0;
  if (wildProp != 0) {
    const unsigned char* id = wildProp == kMid ? md.MsgId
                              : wildProp == kCid ? md.CorrelId
                              : wildProp == kGrp ? md.GroupId : nullptr;
    if (id == nullptr) return kRcArgument;
    std::string text = IntOr(a, kWildHex) ? Hex(id) : std::string(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), 24));
    std::string pattern = StrOr(a, kWildPattern);
    if (IntOr(a, kWildHex)) {
      // The parser kept a "*" byte for each "*" pair: written out again in
      // hexadecimal with those bytes left as stars, the pattern matches the
      // identifier's hexadecimal text.
      std::string hex;
      for (unsigned char b : pattern) hex += b == '*' ? std::string("*") : Hex(&b, 1);
      pattern = hex;
    }
    if (vpiExtractWildcard(pattern.c_str(), text.data(), int(text.size()), extracted, &partLen) != 0)
      return 1;
  }
  auto coll = static_cast<VPIMSGCOLL>(PtrOr(a, kPropMsgColl));
  if (coll == nullptr) return kRcArgument;
  MsgKey key{};
  std::memcpy(key.msgId, md.MsgId, 24);
  std::memcpy(key.correlId, md.CorrelId, 24);
  std::memcpy(key.groupId, md.GroupId, 24);
  key.seq = md.MsgSeqNumber;
  key.offset = md.Offset;
  key.node = handle;
  bool star = StrOr(a, kQmn).find('*') != std::string::npos;
  if ((rc = vpiMsgCollNewMsg(coll, &key, int(sizeof key), star ? "*" : *extracted,
                             star ? 1 : (*extracted ? partLen : 0))) != 0)
    return rc;
  SetInt(a, kPropMsgAvailable, 1);
  t.Message(1, md);
  return 0;
}

}  // namespace

KXS_EXPORT int t4kxsListen(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsListen", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  char* extracted = nullptr;
  if (rc == 0) rc = Listen(adapter, connection, &fr, &extracted);
  std::free(extracted);
  if (rc != 0) SetInt(adapter, kPropMsgAvailable, 0);
  return fr.End(rc);
}

namespace kxs {

int SetMsgStatusInfo(VPIOBJ adapter, const TraceSettings& t) {
  if (PtrOr(adapter, kStatusInfo) != nullptr) {
    t.Error("WARNING: The existing message status information is NOT empty.");
    return kRcArgument;
  }
  int role = 0;
  int rc = GetInt(adapter, kPropRole, &role);
  if (rc != 0 || role != kRoleTriggered) return rc;
  auto coll = static_cast<VPIMSGCOLL>(PtrOr(adapter, kPropMsgColl));
  if (coll == nullptr || vpiMsgCollGotoFirst(coll) != 0) return 0;
  int count = 0;
  if (vpiMsgCollGetCount(coll, &count) != 0) {
    t.Error("ERROR: Message collection count could not be retrieved.");
    return kRcCount;
  }
  auto* info = new (std::nothrow) StatusInfo;
  if (info == nullptr) {
    t.Error("ERROR: Memory allocaton failure for tracking the collection of %d messages.", count);
    return kRcMemory;
  }
  info->entries.resize(size_t(count));
  const void* id;
  int n, index = 0;
  while (vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr) == 0) {
    MsgKey key{};
    std::memcpy(&key, id, std::min(size_t(n), sizeof key));
    t.Detail("Refresh node, %p, at index %d with message-grp ID, %s-%s, will be processed.",
             reinterpret_cast<void*>(key.node), index, Hex(key.msgId).c_str(), Hex(key.groupId).c_str());
    if (index < count) info->entries[size_t(index)].node = key.node;
    else t.Error("WARNING: Message collection total, %d, differs from current index, %d.", count, index);
    ++index;
  }
  vpiMsgCollGotoFirst(coll);
  SetPtr(adapter, kStatusInfo, info);
  return 0;
}

void UpdateMsgStatusInfo(StatusInfo* info, uint64_t node, const TraceSettings& t) {
  if (info == nullptr || info->entries.empty() || node == 0) return;
  int marked = -1;
  for (size_t i = 0; i < info->entries.size(); ++i) {
    auto& e = info->entries[i];
    if (e.node != node) continue;
    if (e.processed) {
      t.Error("ERROR: Refresh node, %p, is being processed twice, which will lead to memory corruption.",
              reinterpret_cast<void*>(node));
      continue;
    }
    e.processed = 1;
    marked = int(i);
    break;
  }
  if (marked < 0) {
    RefreshValues v{};
    RefreshGet(node, &v, nullptr);
    t.Error("WARNING: No refresh node marked as processed for Msg ID: %s", Hex(v.msgId).c_str());
  } else {
    t.Detail("Refresh node, %p, at index %d marked as processed.", reinterpret_cast<void*>(node), marked);
  }
}

void ClearMsgStatusInfo(StatusInfo* info, const TraceSettings& t) {
  if (info == nullptr) return;
  for (size_t i = 0; i < info->entries.size(); ++i) {
    auto& e = info->entries[i];
    if (e.processed) continue;
    e.processed = 1;
    if (e.node == 0) continue;
    RefreshValues v{};
    // A node the listener has freed meanwhile is simply gone.
    if (!RefreshGet(e.node, &v, nullptr)) continue;
    t.Detail("Refresh node, %p, at index %d with message-grp ID, %s-%s, marked for re-processing.",
             reinterpret_cast<void*>(e.node), int(i), Hex(v.msgId).c_str(), Hex(v.groupId).c_str());
    RefreshSetState(e.node, 1);
  }
}

}  // namespace kxs
