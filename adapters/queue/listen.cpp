// Listen: browses the queue for messages not reported yet and reports each
// one's key to the platform's message collection, for the run it triggers.
// Also the triggered card's record of which reported messages it processed.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "adapter.h"
#include "getmessage.h"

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

// The card's refresh setting: how often the browse starts again at the top
// of the queue (a positive value: every that many seconds; 0: never).
enum { kRefreshEveryCall = -1, kRefreshAtEndOfQueue = -2 };

// A listener browses outside any unit of work, and takes only a message's
// descriptor (a longer message is no failure); with a wait it waits for one.
constexpr KXLONG kBrowseNoWait = KXGMO_FAIL_IF_QUIESCING | KXGMO_ACCEPT_TRUNCATED_MSG | KXGMO_NO_SYNCPOINT;
constexpr KXLONG kBrowseWait = kBrowseNoWait | KXGMO_WAIT;
// A card that takes whole groups, or whole messages in segments, sees only
// complete ones, in their logical order.
constexpr KXLONG kCompleteGroupsInOrder = KXGMO_ALL_MSGS_AVAILABLE | KXGMO_LOGICAL_ORDER;
constexpr KXLONG kCompleteSegmentsInOrder = KXGMO_ALL_SEGMENTS_AVAILABLE | KXGMO_LOGICAL_ORDER;

// One call's state, handed from step to step. A step that ends the call
// returns its result; std::nullopt lets the call go on.
struct ListenCall {
  ListenCall(VPIOBJ adapter, VPIOBJ connection, Frame* f, char** out)
      : a(adapter), conn(connection), fr(f), extracted(out) {}
  VPIOBJ a, conn;
  Frame* fr;
  char** extracted;
  KXHCONN h = 0;
  QueueNode* node = nullptr;
  int refreshOpt = 0, xgrp = 0, grp2 = 0, wildProp = 0, partLen = 0;
  bool refresh = false, wholeGroup = false;
  RefreshList* list = nullptr;
  KXGMO gmo = KXGMO_DEFAULT;
  KXMD md = KXMD_DEFAULT;
  char small[4] = {};  // a browse reads only the descriptor
  KXLONG len = 0, cc = 0, reason = 0;
  uint64_t handle = 0;  // the listener's entry of the reported message
};

bool RefreshDue(const ListenCall& c) {
  if (c.refreshOpt == kRefreshEveryCall) return true;
  if (c.refreshOpt == kRefreshAtEndOfQueue) {
    bool due = IntOr(c.conn, kCEndOfQueue) == 1;
    SetInt(c.conn, kCEndOfQueue, 0);
    return due;
  }
  if (c.refreshOpt > 0) {
    int now = int(time(nullptr));
    if (now - IntOr(c.conn, kCRefreshTime) >= c.refreshOpt) {
      SetInt(c.conn, kCRefreshTime, now);
      return true;
    }
  }
  return false;
}

// Before the browse starts again, entries whose messages were processed are
// freed and entries already gone are dropped. An entry whose message a
// failed run gave back is freed (so that the browse reports the message
// again) only once the message's wait has passed; until then the browse
// passes over it, and the messages after it are reported as they come.
void DropProcessedEntries(RefreshList* list) {
  RefreshList kept;
  for (uint64_t hnd : *list) {
    int state = 0;
    if (RefreshGet(hnd, nullptr, &state) && state == 1 && !RefreshWaiting(hnd)) RefreshFree(hnd);
    else if (RefreshGet(hnd, nullptr, nullptr)) kept.push_back(hnd);
  }
  list->swap(kept);
}

// No wait, an unlimited one ("S"), or a wait of so many milliseconds.
void SetWait(ListenCall& c) {
  const TraceSettings& t = c.fr->t();
  std::string wait = StrOr(c.a, kWait);
  if (wait.empty()) {
    c.gmo.Options = kBrowseNoWait;
    if (!t.summary) t.Detail("KXGMO_NO_WAIT specified");
  } else if (wait == "S" || wait == "s") {
    c.gmo.Options = kBrowseWait;
    c.gmo.WaitInterval = KXWI_UNLIMITED;
    if (!t.summary) t.Detail("KXWI_UNLIMITED specified");
  } else {
    c.gmo.Options = kBrowseWait;
    c.gmo.WaitInterval = std::atoi(wait.c_str());
    if (!t.summary) t.Detail("wait of %d specified", int(c.gmo.WaitInterval));
  }
}

void SetBrowseOptions(ListenCall& c) {
  const TraceSettings& t = c.fr->t();
  SetWait(c);
  bool allMsg = c.grp2 || IntOr(c.a, kAllMsg), allSeg = c.grp2 || IntOr(c.a, kAllSeg);
  if (!c.grp2 && IntOr(c.a, kCmsg)) c.gmo.Options |= KXGMO_COMPLETE_MSG;
  if (allMsg) c.gmo.Options |= kCompleteGroupsInOrder, c.gmo.Version = 2;
  if (allSeg) c.gmo.Options |= kCompleteSegmentsInOrder, c.gmo.Version = 2;
  if (c.refresh) {
    c.gmo.Options |= KXGMO_BROWSE_FIRST;
    if (!t.summary) t.Detail("Repositioning cursor to the top of the queue");
  } else {
    c.gmo.Options |= KXGMO_BROWSE_NEXT;
  }
}

// The identifiers the card names select, except the one its wildcard reads.
void SetSelection(ListenCall& c) {
  c.md.Version = IntOr(c.a, kV2) ? 1 : 2;
  c.wildProp = IntOr(c.a, kWildProp);
  if (c.wildProp != kMid) Fill(c.md.MsgId, 24, StrOr(c.a, kMid));
  if (c.wildProp != kCid) Fill(c.md.CorrelId, 24, StrOr(c.a, kCid));
  if (c.wildProp != kGrp) {
    std::string g = StrOr(c.a, kGrp);
    Fill(c.md.GroupId, 24, g);
    if (!g.empty()) c.gmo.MatchOptions |= KXMO_MATCH_GROUP_ID, c.gmo.Version = 2;
  }
}

// One browse; true when it failed (a truncated message is no failure).
bool BrowseFailed(ListenCall& c) {
  GetMessage(c.h, c.node->hobj, &c.md, &c.gmo, KXLONG(sizeof c.small), c.small, &c.len, &c.cc, &c.reason);
  c.fr->Codes(c.cc, c.reason);
  return c.cc == KXCC_FAILED && c.reason != KXRC_TRUNCATED_MSG_FAILED;
}

bool NoMessage(const ListenCall& c) {
  return c.reason == KXRC_NO_MSG_AVAILABLE || c.reason == KXRC_NO_MSG_UNDER_CURSOR;
}

// The browse found no message: a card that refreshes at the end of the
// queue starts again at the top on its next call.
void NoteEndOfQueue(ListenCall& c, const char* text) {
  if (c.refreshOpt == kRefreshAtEndOfQueue) {
    SetInt(c.conn, kCEndOfQueue, 1);
    if (!c.fr->t().summary) c.fr->t().Detail("%s", text);
  }
  SetInt(c.a, VPI_P_MSG_AVAILABLE, 0);
}

std::optional<int> BrowseNext(ListenCall& c) {
  if (!BrowseFailed(c)) return std::nullopt;
  if (c.reason == KXRC_CONNECTION_BROKEN) return kRcConnection;
  if (!NoMessage(c)) return kErrGet;
  NoteEndOfQueue(c, "End of queue reached. Cursor will be repositioned in the next iteration");
  if (!c.fr->t().summary) c.fr->t().Detail("No message found");
  return 0;
}

void ClearIdentifiers(KXMD& md) {
  std::memset(md.MsgId, 0, 24);
  std::memset(md.CorrelId, 0, 24);
  md.MsgSeqNumber = 0;
  md.Offset = 0;
}

int GroupBrowseFailed(ListenCall& c, const KXMD& first, int count) {
  const TraceSettings& t = c.fr->t();
  if (NoMessage(c)) {
    NoteEndOfQueue(c, "WARNING: End of queue reached during GROUP get. Cursor will be repositioned in the next iteration");
    t.Detail("WARNING: No message found during a GROUP get (group count=%d)", count);
    t.Message(4, first);
    return 0;
  }
  t.Detail("WARNING: Could not get all messages during GROUP browse (KX ReasonCode = %d, group count = %d).",
           int(c.reason), count);
  t.Message(4, first);
  return c.reason == KXRC_CONNECTION_BROKEN ? int(kRcConnection) : int(kErrGet);
}

// A card that takes whole groups reports a group once: the browse runs on
// to the group's last message, and the report names only the group.
std::optional<int> BrowseWholeGroup(ListenCall& c) {
  KXMD first = c.md;
  int count = 0;
  while (!(c.md.MsgFlags & KXMF_LAST_MSG_IN_GROUP)) {
    ++count;
    c.gmo.Options = (c.gmo.Options & ~KXGMO_BROWSE_FIRST) | KXGMO_BROWSE_NEXT;
    ClearIdentifiers(c.md);
    if (BrowseFailed(c)) return GroupBrowseFailed(c, first, count);
  }
  c.md = first;
  ClearIdentifiers(c.md);
  return std::nullopt;
}

// The identifiers the card latches onto; a card latching onto a group
// reports no message outside one.
std::optional<int> LatchIdentifiers(ListenCall& c) {
  VPIOBJ a = c.a;
  if (IntOr(a, kGrpLatch) == 1) {
    if (AllZero(c.md.GroupId, 24)) {
      SetInt(a, VPI_P_MSG_AVAILABLE, 0);
      return 0;
    }
    SetInt(a, kGrpLatch, 0);
    SetBin(a, kGrp, c.md.GroupId, 24);
  }
  if (IntOr(a, kMidLatch) == 1) SetBin(a, kMid, c.md.MsgId, 24), SetInt(a, kMidLatch, 0);
  if (IntOr(a, kCidLatch) == 1) SetBin(a, kCid, c.md.CorrelId, 24), SetInt(a, kCidLatch, 0);
  return std::nullopt;
}

bool AlreadyReported(const RefreshList* list, const RefreshValues& v, bool wholeGroup) {
  if (list == nullptr) return false;
  for (uint64_t hnd : *list) {
    RefreshValues o;
    if (!RefreshGet(hnd, &o, nullptr)) continue;
    bool same = wholeGroup ? std::memcmp(o.groupId, v.groupId, 24) == 0 : std::memcmp(&o, &v, sizeof v) == 0;
    if (same) return true;
  }
  return false;
}

// Under a refresh setting every reported message gets a listener entry, so
// that a browse from the top does not report it again (1: reported before).
std::optional<int> AddListenerEntry(ListenCall& c) {
  if (c.refreshOpt == 0) return std::nullopt;
  RefreshValues v = ValuesOf(c.md, c.wholeGroup);
  if (AlreadyReported(c.list, v, c.wholeGroup)) return 1;
  c.handle = RefreshNew(v);
  if (c.handle == 0) return kRcMemory;
  if (c.list == nullptr) {
    c.list = new (std::nothrow) RefreshList;
    if (c.list == nullptr) {
      RefreshFree(c.handle);
      return kRcMemory;
    }
    SetPtr(c.conn, kCRefreshList, c.list);
  }
  c.list->push_back(c.handle);
  return std::nullopt;
}

std::string WildcardPattern(VPIOBJ a) {
  std::string pattern = StrOr(a, kWildPattern);
  if (!IntOr(a, kWildHex)) return pattern;
  // The parser kept a "*" byte for each "*" pair: written out again in
  // hexadecimal with those bytes left as stars, the pattern matches the
  // identifier's hexadecimal text.
  std::string hex;
  for (unsigned char b : pattern) hex += b == '*' ? std::string("*") : Hex(&b, 1);
  return hex;
}

// The part of an identifier the card's wildcard picks out, for the names of
// the run it triggers (1: the identifier does not match).
std::optional<int> ExtractWildcard(ListenCall& c) {
  if (c.wildProp == 0) return std::nullopt;
  const unsigned char* id = c.wildProp == kMid ? c.md.MsgId
                            : c.wildProp == kCid ? c.md.CorrelId
                            : c.wildProp == kGrp ? c.md.GroupId : nullptr;
  if (id == nullptr) return kRcArgument;
  std::string text = IntOr(c.a, kWildHex) ? Hex(id) : std::string(reinterpret_cast<const char*>(id), strnlen(reinterpret_cast<const char*>(id), 24));
  std::string pattern = WildcardPattern(c.a);
  if (vpiExtractWildcard(pattern.c_str(), text.data(), int(text.size()), c.extracted, &c.partLen) != 0)
    return 1;
  return std::nullopt;
}

// Reports the message's key to the event's message collection.
int ReportMessage(ListenCall& c) {
  auto coll = static_cast<VPIMSGCOLL>(PtrOr(c.a, VPI_P_MSG_COLL));
  if (coll == nullptr) return kRcArgument;
  MsgKey key{};
  std::memcpy(key.msgId, c.md.MsgId, 24);
  std::memcpy(key.correlId, c.md.CorrelId, 24);
  std::memcpy(key.groupId, c.md.GroupId, 24);
  key.seq = c.md.MsgSeqNumber;
  key.offset = c.md.Offset;
  key.node = c.handle;
  bool star = StrOr(c.a, kQmn).find('*') != std::string::npos;
  char* extracted = *c.extracted;
  int rc = vpiMsgCollNewMsg(coll, &key, int(sizeof key), star ? "*" : extracted,
                            star ? 1 : (extracted ? c.partLen : 0));
  if (rc != 0) return rc;
  SetInt(c.a, VPI_P_MSG_AVAILABLE, 1);
  c.fr->t().Message(1, c.md);
  return 0;
}

// Browses for the next message the card has not reported yet and reports
// it; each step may end the call early with its result.
int Listen(VPIOBJ a, VPIOBJ conn, Frame* fr, char** extracted) {
  ListenCall c(a, conn, fr, extracted);
  c.h = IntOr(conn, kCHandle);
  int rc = ObtainQueueNode(a, conn, &c.node);
  if (rc != 0) return rc;
  if (c.node == nullptr) return kRcArgument;
  c.refreshOpt = IntOr(a, kRefresh);
  c.list = static_cast<RefreshList*>(PtrOr(conn, kCRefreshList));
  c.refresh = RefreshDue(c);
  c.xgrp = IntOr(a, kXgrp), c.grp2 = IntOr(a, kGrp2);
  if (c.refresh && c.list) DropProcessedEntries(c.list);
  SetBrowseOptions(c);
  SetSelection(c);
  if (auto end = BrowseNext(c)) return *end;
  bool inGroup = c.md.MsgFlags & KXMF_MSG_IN_GROUP;
  if (c.xgrp && inGroup) {
    SetInt(a, VPI_P_MSG_AVAILABLE, 0);
    return 0;
  }
  c.wholeGroup = c.grp2 && inGroup;
  if (c.wholeGroup)
    if (auto end = BrowseWholeGroup(c)) return *end;
  if (auto end = LatchIdentifiers(c)) return *end;
  if (auto end = AddListenerEntry(c)) return *end;
  if (auto end = ExtractWildcard(c)) return *end;
  return ReportMessage(c);
}

// A run that ended before its queue card opened never took the messages its
// event reported: the platform gives them back (vpiMsgCollGiveBack), and each
// is marked as a rolled-back one is, so that the listener's next refresh
// reports it again while the server runs. An id this library did not report
// (another library's, or a node since reused) is left alone.
void GivenBackByPlatform(const void* id, int idLength) {
  if (id == nullptr || idLength != static_cast<int>(sizeof(MsgKey))) return;
  MsgKey key;
  std::memcpy(&key, id, sizeof key);
  RefreshValues v{};
  if (key.node == 0 || !RefreshGet(key.node, &v, nullptr)) return;
  // A whole group's entry keeps only the group's id.
  static const unsigned char kNone[sizeof v.msgId] = {};
  bool group = std::memcmp(v.msgId, kNone, sizeof kNone) == 0;
  if (group ? std::memcmp(v.groupId, key.groupId, sizeof key.groupId) != 0
            : std::memcmp(v.msgId, key.msgId, sizeof key.msgId) != 0)
    return;
  RefreshGiveBack(key.node);
}

// Registered while the library is loaded.
struct GiveBackRegistration {
  GiveBackRegistration() { vpiMsgCollAddGiveBack(GivenBackByPlatform); }
  ~GiveBackRegistration() { vpiMsgCollRemoveGiveBack(GivenBackByPlatform); }
  GiveBackRegistration(const GiveBackRegistration&) = delete;
  GiveBackRegistration& operator=(const GiveBackRegistration&) = delete;
} gGiveBackRegistration;

}  // namespace

KXS_EXPORT int t4kxsListen(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsListen", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  char* extracted = nullptr;
  if (rc == 0) rc = Listen(adapter, connection, &fr, &extracted);
  std::free(extracted);
  if (rc != 0) SetInt(adapter, VPI_P_MSG_AVAILABLE, 0);
  return fr.End(rc);
}

namespace kxs {

int SetMsgStatusInfo(VPIOBJ adapter, const TraceSettings& t) {
  if (PtrOr(adapter, kStatusInfo) != nullptr) {
    t.Error("WARNING: The existing message status information is NOT empty.");
    return kRcArgument;
  }
  int role = 0;
  int rc = GetInt(adapter, VPI_P_CONTEXT, &role);
  if (rc != 0 || role != kRoleTriggered) return rc;
  auto coll = static_cast<VPIMSGCOLL>(PtrOr(adapter, VPI_P_MSG_COLL));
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
    // Not taken by the run (it ended before it reached the message). After
    // a run that ended well it comes again at the next refresh; after a
    // failed run it waits first, as a backed-out message does, so that a
    // run failing at every try is not raised again at every poll.
    if (info->runFailed) RefreshGiveBack(e.node);
    else RefreshSetState(e.node, 1);
  }
}

}  // namespace kxs
