// Connections to a queue manager, the channel definition of a client
// connection, and the queues a connection keeps open for its cards.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "adapter.h"
#include "conncache.h"
#include "sysio/retry_pause.h"

using namespace kxs;

namespace kxs {

// Asks the queue manager itself for its name: opens the queue manager object for inquiry, reads
// one attribute and closes it again. The caller's 49 bytes are cleared first, so `name` is an
// empty string after a failure and ends in a zero even when the name fills all 48 characters.
int GetDefaultQueueManagerName(const TraceSettings& t, KXHCONN h, char name[49]) {
  t.Entry("intt4kxsGetDefaultQueueManagerName");
  if (name == nullptr) return kRcArgument;
  std::memset(name, 0, 49);
  KXOD od = KXOD_DEFAULT;
  od.ObjectType = KXOT_Q_MGR;
  KXHOBJ hobj = 0;
  KXLONG cc, reason;
  KXOPEN(h, &od, KXOO_INQUIRE, &hobj, &cc, &reason);
  int rc = cc == KXCC_FAILED ? kRcConnection : 0;
  if (rc == 0) {
    KXLONG selector = KXCA_Q_MGR_NAME;
    char text[48];
    // The answer is a fixed field of 48 characters with no terminator, so the name is cut at the
    // first blank or zero: "QM1" followed by 45 blanks gives n = 3.
    KXINQ(h, hobj, 1, &selector, 0, nullptr, 48, text, &cc, &reason);
    if (cc == KXCC_FAILED) rc = kRcConnection;
    else {
      size_t n = 0;
      while (n < 48 && text[n] != ' ' && text[n] != 0) ++n;
      std::memcpy(name, text, n);
    }
    // The close reuses `cc` and `reason`, but `rc` is already set, so a failed close does not lose
    // a name that was read.
    KXCLOSE(h, &hobj, 0, &cc, &reason);
  }
  t.Exit("intt4kxsGetDefaultQueueManagerName", rc);
  return rc;
}

}  // namespace kxs

namespace {

// "channel/transport/connection" into a client channel definition.
int PopulateChannel(const TraceSettings& t, const std::string& qmgr, const std::string& text,
                    KXCD* cd) {
  // Splits at the first two slashes: "CH1/TCP/host(1414)" gives channel "CH1", transport "TCP" and
  // connection "host(1414)"; further slashes stay in the connection part. Without a second slash
  // the transport and connection fields keep their defaults, and without a first one so does the
  // channel name. The call still returns 0 then, so a malformed text shows up when the connect is
  // tried.
  t.Entry("intt4kxsPopulateChannelDataStructure");
  if (text.empty() || cd == nullptr) return kRcArgument;
  t.Detail("Channel data: %s", text.c_str());
  *cd = KXCD_DEFAULT;
  cd->ChannelType = KXCHT_CLNTCONN;
  // 100 * 1024 * 1024 bytes.
  cd->MaxMsgLength = 104857600;
  Fill(cd->QMgrName, 48, qmgr);
  size_t a = text.find('/');
  if (a != std::string::npos) {
    Fill(cd->ChannelName, 20, text.substr(0, a));
    size_t b = text.find('/', a + 1);
    if (b != std::string::npos) {
      std::string transport = text.substr(a + 1, b - a - 1), conn = text.substr(b + 1);
      static const struct {
        const char* name;
        KXLONG type;
      } kTransports[] = {{"TCP", KXXPT_TCP}, {"LU62", KXXPT_LU62}, {"NETBIOS", KXXPT_NETBIOS},
                         {"SPX", KXXPT_SPX}, {"DECNET", KXXPT_DECNET}};
      // The transport name is compared without regard to case. A name not in the table leaves the
      // default transport type in place.
      for (const auto& x : kTransports)
        if (strcasecmp(transport.c_str(), x.name) == 0) cd->TransportType = x.type;
      Fill(cd->ConnectionName, 264, conn);
      Fill(cd->ShortConnectionName, 20, conn);
    }
  }
  t.Exit("intt4kxsPopulateChannelDataStructure", 0);
  return 0;
}

// The list belongs to the connection object, which holds it as a plain pointer. It is null until
// OpenQueue adds the first node, so callers must test it.
QueueList* Queues(VPIOBJ connection) { return static_cast<QueueList*>(PtrOr(connection, kCQueues)); }

// One KXCONN (KXCONNX with a channel definition).
void ConnectOnce(const TraceSettings& t, const std::string& qmn, KXCNO* cno, KXHCONN* h, KXLONG* cc,
                 KXLONG* reason, int attempts) {
  // `attempts` goes to the trace and has no effect on the connect. A client channel can only be
  // passed through `cno`, hence the two calls.
  char name[48];
  Fill(name, 48, qmn);
  if (cno) KXCONNX(name, cno, h, cc, reason);
  else KXCONN(name, h, cc, reason);
  t.Detail("KXCONN, hQueueManager = %i QMN=<%s> size=%d lCC=%d RC=%d RET=%d", int(*h), qmn.c_str(), 48,
           int(*cc), int(*reason), attempts);
}

// A connection taken from the cache that turned out stale (its queue
// manager went away meanwhile) is replaced by a new one, as the card's own
// connect would have made; false when that connect fails too.
bool ReplaceStaleConnection(const TraceSettings& t, VPIOBJ connection, KXHCONN* h) {
  KXLONG cc = 0, reason = 0;
  t.Detail("The kept connection, hQueueManager = %i, is gone: connecting again", int(*h));
  // KXDISC gets the handle by address, so it works on a copy. Its result is not looked at, since
  // the connection is already known to be broken; `cc` and `reason` are overwritten by the connect
  // below.
  KXHCONN old = *h;
  ForgetConnection(*h);
  KXDISC(&old, &cc, &reason);
  // The place is read back from what t4kxsConnect stored on the connection, so the new connection
  // goes where the parked one led.
  std::string qmn = StrOr(connection, kCQmn), cd = StrOr(connection, kCChannel);
  KXCD channel;
  KXCNO cno = KXCNO_DEFAULT;
  if (!cd.empty()) {
    if (PopulateChannel(t, qmn, cd, &channel) != 0) return false;
    cno.Version = KXCNO_VERSION_5;
    // `cno` refers to `channel` by pointer, so `channel` is declared outside this block and lives
    // until the connect is done.
    cno.ClientConnPtr = &channel;
  }
  KXHCONN fresh = 0;
  ConnectOnce(t, qmn, cd.empty() ? nullptr : &cno, &fresh, &cc, &reason, 1);
  if (cc == KXCC_FAILED) {
    SetInt(connection, kCHandle, 0);
    return false;
  }
  *h = fresh;
  // Both the property and the caller's variable get the new handle: OpenQueue repeats its open
  // with the variable, and later calls read the property.
  SetInt(connection, kCHandle, fresh);
  return true;
}

// Does node serve the adapter's card under the reuse rules?
bool Matches(const QueueNode& n, const std::string& queue, int role, int card,
             const std::string& mapPath, int onSuccess, int hdr, const std::string& xqn) {
  // Names are compared by their first 48 characters, the length of the queue name field. For input
  // roles the map must be the same, and the card too unless both sides have onSuccess 2: cards 1
  // and 3 of one map then share a node, and with it one queue handle. Output roles ignore map and
  // card, but need equal header use and the same object queue manager.
  if (n.queueName.substr(0, 48) != queue.substr(0, 48) || n.role != role) return false;
  if (role == kRoleInput || role == kRoleTriggered || role == kRoleGetRule)
    return n.mapPath == mapPath && (n.cardNumber == card || (n.onSuccess == 2 && onSuccess == 2));
  if (role == kRoleOutput || role == kRolePutRule)
    return n.hdr == hdr && n.objectQmgr == xqn;
  return false;
}

// What decides whether an open queue can be shared, gathered from the adapter, its card and its
// map.
struct CardFacts {
  std::string queue, mapPath;
  int role = 0, card = 0, onSuccess = 0, hdr = 0;
};

// Only a missing role is an error, because matching and the open options depend on it. A card or
// map that cannot be had leaves card number 0 or an empty path.
int ReadFacts(VPIOBJ adapter, CardFacts* f) {
  f->queue = StrOr(adapter, kQn);
  int rc = GetInt(adapter, VPI_P_CONTEXT, &f->role);
  if (rc != 0) return rc;
  VPIOBJ card = nullptr;
  if (vpiAdaptGetCardObject(adapter, &card) == 0) f->card = IntOr(card, VPI_P_CARD_NUMBER);
  VPIOBJ map = MapOf(adapter);
  if (map) f->mapPath = StrOr(map, VPI_P_MAP_PATH);
  f->onSuccess = IntOr(adapter, VPI_P_ON_SUCCESS);
  f->hdr = IntOr(adapter, kHdr);
  return 0;
}

}  // namespace

namespace kxs {

// Looks up the node that OpenQueue made or reused earlier; it opens nothing. Finding none still
// returns 0 with `*out` null, so callers must test the pointer, as Get does. For output roles the
// object queue manager comes from the connection, where OpenQueue left it.
int ObtainQueueNode(VPIOBJ adapter, VPIOBJ connection, QueueNode** out) {
  if (adapter == nullptr || connection == nullptr || out == nullptr) return kRcArgument;
  TraceSettings t;
  t.Read(adapter);
  t.Entry("intt4kxsObtainQueueNode");
  *out = nullptr;
  CardFacts f;
  int rc = ReadFacts(adapter, &f);
  if (rc == 0) {
    std::string xqn = StrOr(connection, kCXqn);
    if (QueueList* list = Queues(connection))
      for (QueueNode* n : *list)
        if (Matches(*n, f.queue, f.role, f.card, f.mapPath, f.onSuccess, f.hdr, xqn)) {
          *out = n;
          break;
        }
    if (*out) t.Detail("Queue node found: %.48s", (*out)->queueName.c_str());
    else t.Detail("Queue node not found");
  }
  ReportResult(adapter, rc);
  ReportResult(connection, rc);
  t.Exit("intt4kxsObtainQueueNode", rc);
  return rc;
}

// Gives the adapter's card an open queue on this connection: a matching node if there is one, else
// a newly opened queue added to the list. `forListener` changes the open options, but plays no
// part in the matching.
int OpenQueue(VPIOBJ adapter, VPIOBJ connection, int forListener) {
  Frame fr("intt4kxsOpenQueue", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  if (rc != 0) return fr.End(rc);
  const TraceSettings& t = fr.t();
  KXHCONN h = IntOr(connection, kCHandle);
  std::string qmn = StrOr(adapter, kQmn), xqn = StrOr(adapter, kXqn);
  CardFacts f;
  t.Detail("Obtaining handle for the queue %s", StrOr(adapter, kQn).c_str());
  if ((rc = ReadFacts(adapter, &f)) != 0) return fr.End(rc);
  QueueList* list = Queues(connection);
  if (list == nullptr || list->empty()) {
    t.Detail("Queue %s is the first queue on the connection", f.queue.c_str());
  } else {
    for (QueueNode* n : *list)
      if (Matches(*n, f.queue, f.role, f.card, f.mapPath, f.onSuccess, f.hdr, xqn)) {
        bool output = f.role == kRoleOutput || f.role == kRolePutRule;
        t.Detail(output ? "Reusing output queue %s" : "Reusing input queue %s", f.queue.c_str());
        // ObtainQueueNode compares this property with the node's object queue manager, so it must
        // be set on reuse too; a value left by another card would make the lookup miss this node.
        SetStr(connection, kCXqn, output && !xqn.empty() ? xqn : "");
        return fr.End(0);
      }
  }
  std::string eqmn = StrOr(adapter, kEqmn), eqn = StrOr(adapter, kEqn);
  // For these cards Get browses the next message before it takes one, so the handle must allow
  // both.
  bool browseToo = IntOr(adapter, kGrpLatch) || IntOr(adapter, kXgrp);
  t.Detail("Opening queue %s", f.queue.c_str());
  KXLONG options = 0;
  std::string kxoo = StrOr(adapter, kKxoo);
  int32_t explicitOptions = 0;
  // The property holds the options as four raw bytes in the machine's own order, not as digits. If
  // it is shorter than that or zero, the role decides.
  if (kxoo.size() >= 4) std::memcpy(&explicitOptions, kxoo.data(), 4);
  if (explicitOptions != 0) {
    // Explicit options replace the role's choice, and a listener's bits are added to them: 0x2002
    // becomes 0x2002 | 0x2008 = 0x200A.
    options = explicitOptions | (forListener ? 0x2008 : 0);
  } else {
    // 0x200A joins the bits of 0x2002 and 0x2008. An input card with onSuccess 1 gets it when an
    // error queue is named, other input cards when `browseToo` is set. An unknown role ends here,
    // before anything is opened.
    switch (f.role) {
      case kRoleOutput:
      case kRolePutRule: options = f.hdr ? 0x2810 : 0x2010; break;
      case kRoleInput:
        if (f.onSuccess == 1) options = eqn.empty() ? 0x2008 : 0x200A;
        else options = browseToo ? 0x200A : 0x2002;
        break;
      case kRoleTriggered:
        if (forListener) options = 0x2008;
        else if (f.onSuccess == 1) options = eqn.empty() ? 0x2008 : 0x200A;
        else options = 0x2002;
        break;
      case kRoleGetRule: options = browseToo ? 0x200A : 0x2002; break;
      default: return fr.End(kRcArgument);
    }
  }
  KXOD od = KXOD_DEFAULT;
  Fill(od.ObjectName, 48, f.queue);
  SetStr(connection, kCXqn, xqn);
  std::string cqmn = StrOr(adapter, kCqmn);
  // The adapter's kXqn comes first, then kCqmn unless empty or a single blank, then the name
  // derived from the connection's queue manager. The failure mark is cleared before the try and
  // set again below if the open fails; t4kxsValidateConnection reads it to decide on another try.
  if (!xqn.empty()) {
    Fill(od.ObjectQMgrName, 48, xqn);
    SetInt(connection, kCXqnFailed, 0);
  } else if (!cqmn.empty() && cqmn != " ") {
    Fill(od.ObjectQMgrName, 48, cqmn);
  } else {
    Fill(od.ObjectQMgrName, 48, ObjectQmgr("", qmn));
  }
  KXHOBJ hobj = 0;
  KXLONG cc, reason;
  KXOPEN(h, &od, options, &hobj, &cc, &reason);
  // A parked connection may have died unnoticed, so its first open gets one second chance. This
  // holds only while no queue is open on the connection: existing nodes carry handles of the old
  // one, which a new connection could not use. The replacement stands last in the condition, so it
  // runs only if all the other tests pass.
  if (cc == KXCC_FAILED && reason == KXRC_CONNECTION_BROKEN && IsUnprovenReuse(h) &&
      (list == nullptr || list->empty()) && ReplaceStaleConnection(t, connection, &h))
    KXOPEN(h, &od, options, &hobj, &cc, &reason);
  // From here on a broken connection counts as a real failure and is no longer replaced.
  if (cc != KXCC_FAILED) NoteConnectionAnswered(h);
  fr.Codes(cc, reason);
  if (cc == KXCC_FAILED) {
    if (!xqn.empty()) {
      SetStr(connection, kCXqn, "");
      SetInt(connection, kCXqnFailed, 1);
    }
    return fr.End(kErrOpen);
  }
  t.Detail("Queue %s was opened successfully", f.queue.c_str());
  auto* node = new (std::nothrow) QueueNode;
  if (node == nullptr) return fr.End(kRcMemory);
  // The node keeps the values Matches compares, so a later card can find it, and the error queue
  // names that Get consults. The list owns it until t4kxsDisconnect or the next t4kxsConnect
  // deletes it.
  node->queueName = f.queue;
  node->hobj = hobj;
  node->role = f.role;
  node->cardNumber = f.card;
  node->mapPath = f.mapPath;
  node->onSuccess = f.onSuccess;
  node->hdr = f.hdr;
  node->objectQmgr = xqn;
  node->errorQmgr = eqmn;
  node->errorQueue = eqn;
  if (list == nullptr) {
    list = new QueueList;
    SetPtr(connection, kCQueues, list);
  }
  list->push_back(node);
  return fr.End(0);
}

}  // namespace kxs

// Resets the connection's state, takes a parked connection or makes a new one, and stores on the
// connection object what later calls need. A connection with listening on is then notified. If any
// of this fails, the messages in the adapter's collection are marked for reporting again.
KXS_EXPORT int t4kxsConnect(VPIOBJ connection, VPIOBJ adapter) {
  Frame fr("t4kxsConnect", adapter, connection);
  if (connection == nullptr || adapter == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  if (rc != 0) return fr.End(rc);
  const TraceSettings& t = fr.t();
  // t4kxsDisconnect gets no adapter, so it rebuilds its trace from these copies. The first adapter
  // that traces sets them; later ones leave them alone.
  if (StrOr(connection, kCTraceFile).empty() && t.trace) {
    SetStr(connection, kCTraceFile, StrOr(adapter, kTraceFile));
    SetInt(connection, kCSummary, t.summary);
    SetInt(connection, kCErrorsOnly, t.errorsOnly);
  }
  std::string qmn = StrOr(adapter, kQmn);
  SetStr(connection, kCCqmn, StrOr(adapter, kCqmn));
  SetStr(connection, kCXqn, "");
  SetInt(connection, kCXqnFailed, 0);
  int attempts = 1, wait = 0;
  if (IntOr(adapter, VPI_P_RETRY) != 0) {
    attempts = IntOr(adapter, VPI_P_RETRY_COUNT);
    wait = IntOr(adapter, VPI_P_RETRY_INTERVAL);
  }
  // A new connection starts a new listener list; the old one's nodes go
  // (a triggered run still holding one of them finds it gone).
  if (auto* old = static_cast<RefreshList*>(PtrOr(connection, kCRefreshList))) {
    for (uint64_t h : *old) RefreshFree(h);
    delete old;
  }
  SetPtr(connection, kCRefreshList, nullptr);
  SetInt(connection, kCRefreshTime, int(time(nullptr)));
  SetInt(connection, kCEndOfQueue, 0);
  std::string cd = StrOr(adapter, kCd);
  KXCD channel;
  KXCNO cno = KXCNO_DEFAULT;
  if (!cd.empty()) {
    t.Detail("Connecting using channel data structure");
    SetStr(connection, kCChannel, cd);
    if ((rc = PopulateChannel(t, qmn, cd, &channel)) != 0) return fr.End(rc);
    cno.Version = KXCNO_VERSION_5;
    cno.ClientConnPtr = &channel;
  }
  // Starting as failed lets the loop below run; a parked connection sets `cc` to OK and skips it.
  // Whether that connection still works is not tested here: OpenQueue finds out and replaces it if
  // need be.
  KXLONG cc = KXCC_FAILED, reason = 0;
  KXHCONN h = TakeParkedConnection(ConnectionPlace(qmn, cd));
  if (h != 0) {
    cc = KXCC_OK;
    t.Detail("Reusing the connection to the queue manager %s kept from an earlier card, hQueueManager = %i",
             qmn.c_str(), int(h));
  }
  while (cc == KXCC_FAILED && attempts > 0) {
    // With 3 attempts the connect runs with 3, 2 and 1 left, pausing after the first two failures
    // but not after the last.
    ConnectOnce(t, qmn, cd.empty() ? nullptr : &cno, &h, &cc, &reason, attempts);
    fr.Codes(cc, reason);
    --attempts;
    // A stop of the server ends the tries: the connection fails.
    if (cc == KXCC_FAILED && attempts > 0 && !sysio::PauseBeforeRetrySeconds(wait)) {
      t.Detail("No further try to connect: %s", sysio::kStopEndedRetries);
      break;
    }
  }
  if (cc == KXCC_FAILED) {
    rc = kRcConnection;
  } else {
    if (qmn.empty()) {
      t.Detail("Connected successfully to the default queue manager");
      char def[49];
      // The name is wanted for the trace alone, so failing to get it does not fail the connect.
      if (GetDefaultQueueManagerName(t, h, def) == 0)
        t.Detail("The name of the default queue manager is %s", def);
      else t.Detail("Default queue manager name could not be obtained");
    } else {
      t.Detail("Connected successfully to the queue manager %s", qmn.c_str());
    }
    // The name is stored as asked for, even when empty, and not as the queue manager reported it.
    // t4kxsDisconnect builds the parking place from it, which must equal the place the next
    // connect looks under.
    SetStr(connection, kCQmn, qmn);
    SetInt(connection, kCHandle, h);
    if (QueueList* stale = Queues(connection)) {
      for (QueueNode* n : *stale) delete n;  // their handles ended with the old connection
      delete stale;
    }
    // The list was just deleted; with a null pointer the next OpenQueue starts a new one.
    SetPtr(connection, kCQueues, nullptr);
    SetInt(connection, kCZero, 0);
    SetInt(connection, kCKey, IntOr(adapter, VPI_P_SCOPE));
    VPIOBJ card = nullptr;
    if (vpiAdaptGetCardObject(adapter, &card) == 0) SetInt(connection, kCCardBit, IntOr(card, VPI_P_CARD_MODE));
    SetInt(connection, kCTxRule, IntOr(adapter, VPI_P_TXN_RULE));
    int required = 0;
    SetInt(connection, kCSyncOwner, IsTransactionRequired(adapter, &required) == 0 && required);
  }
  fr.entryExit = false;
  fr.End(rc);
  // A failed notification turns a successful connect into a failure, so the messages are then
  // handled below as well.
  if (rc == 0 && IntOr(connection, kCListening) == 1) rc = t4kxsOnNotify(adapter, 5, 0, connection);
  if (rc != 0) {
    // The reported messages will be reported again after the next refresh.
    if (auto coll = static_cast<VPIMSGCOLL>(PtrOr(adapter, VPI_P_MSG_COLL))) {
      vpiMsgCollGotoFirst(coll);
      const void* id;
      int n;
      while (vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr) == 0) {
        // An identifier of another size is no MsgKey and is passed over. The others are copied
        // out, as the collection hands back untyped bytes.
        if (n != int(sizeof(MsgKey))) continue;
        MsgKey key;
        std::memcpy(&key, id, sizeof key);
        t.Detail("Message ID to be reprocessed upon queue refresh: [%s]", Hex(key.msgId).c_str());
        if (key.node) RefreshSetState(key.node, 1);
      }
      // Get takes its key with the same "next" call, so the position goes back to the start after
      // this walk.
      vpiMsgCollGotoFirst(coll);
    }
  }
  t.Exit("t4kxsConnect", rc);
  return rc;
}

// Closes the queues, then parks or ends the connection. Under a global transaction it does
// neither: the nodes are freed, but the queue handles and the connection are left open and the
// stored handle stays.
KXS_EXPORT int t4kxsDisconnect(VPIOBJ connection) {
  if (connection == nullptr) return kRcArgument;
  TraceSettings t;
  std::string file = StrOr(connection, kCTraceFile);
  if (!file.empty()) vpiTraceCreateEx(&t.trace, file.c_str(), 1, 0x7fffffff);
  t.summary = IntOr(connection, kCSummary);
  t.errorsOnly = IntOr(connection, kCErrorsOnly);
  t.Entry("t4kxsDisconnect");
  KXHCONN h = IntOr(connection, kCHandle);
  std::string qmn = StrOr(connection, kCQmn);
  int global = IntOr(connection, kCGlobal);
  KXLONG cc = 0, reason = 0;
  int rc = 0;
  bool closed = true;  // every queue handle closed
  if (QueueList* list = Queues(connection)) {
    for (QueueNode* n : *list) {
      if (n->hobj != 0 && global == 0) {
        KXCLOSE(h, &n->hobj, 0, &cc, &reason);
        // One queue left open rules out parking, since its handle would go on into the next run.
        // It does not change the return code.
        if (cc == KXCC_FAILED) closed = false;
        t.Detail(cc == KXCC_FAILED ? "Queue %.48s could not be closed" : "Queue %.48s was successfully closed",
                 n->queueName.c_str());
      }
      delete n;
    }
    delete list;
    SetPtr(connection, kCQueues, nullptr);
  }
  if (global == 0) {
    // A connection whose unit of work ended cleanly is kept for the next
    // card that connects to the same place; its queues were closed above.
    if (h != 0 && closed && ParkConnection(ConnectionPlace(qmn, StrOr(connection, kCChannel)), h)) {
      t.Detail("Connection to the queue manager %s kept for reuse", qmn.c_str());
      // The handle now belongs to the cache. Clearing the property keeps this connection object
      // from using it, and h = 0 skips the disconnect below.
      SetInt(connection, kCHandle, 0);
      h = 0;
    }
    if (h != 0) {
      // Comes before KXDISC, which gets `h` by address, so the cache is still told the right
      // number.
      ForgetConnection(h);
      t.Detail("KXDISC, hQueueManager = %i", int(h));
      KXDISC(&h, &cc, &reason);
      if (cc == KXCC_FAILED) {
        rc = kErrDisconnect;
        t.Error("Could not disconnect from the queue manager %s", qmn.c_str());
      } else {
        t.Detail("Disconnected from the queue manager %s", qmn.c_str());
        SetInt(connection, kCHandle, 0);
      }
    }
  } else {
    t.Detail("Global transaction usage");
    ForgetConnection(h);
  }
  ReportResult(connection, rc);
  ReportError(t, rc);
  // The codes are those of the last call made: KXDISC if it ran, else the last KXCLOSE. With
  // neither they are still 0 and nothing is reported.
  if (cc == KXCC_FAILED) t.Error("Kexline error (ReasonCode = %d)", int(reason));
  else if (cc == KXCC_WARNING) t.Error("Kexline warning (ReasonCode = %d)", int(reason));
  t.Exit("t4kxsDisconnect", rc);
  vpiTraceDestroy(t.trace);
  return rc;
}

// Tests the connection by opening the queue manager object and closing it again, which needs an
// answer from the queue manager but touches no queue or message.
KXS_EXPORT int t4kxsValidateConnection(VPIOBJ adapter, VPIOBJ connection) {
  Frame fr("t4kxsValidateConnection", adapter, connection);
  if (adapter == nullptr || connection == nullptr) return fr.End(kRcArgument);
  int rc = fr.Begin();
  if (rc != 0) return fr.End(rc);
  KXHCONN h = IntOr(connection, kCHandle);
  KXOD od = KXOD_DEFAULT;
  od.ObjectType = KXOT_Q_MGR;
  KXHOBJ hobj = 0;
  KXLONG cc, reason;
  KXOPEN(h, &od, KXOO_INQUIRE, &hobj, &cc, &reason);
  fr.Codes(cc, reason);
  if (cc == KXCC_FAILED) return fr.End(kRcConnection);
  KXCLOSE(h, &hobj, 0, &cc, &reason);
  fr.Codes(cc, reason);
  if (cc == KXCC_FAILED) return fr.End(kRcConnection);
  // An earlier open through the adapter's kXqn failed, so a working connection is not enough: the
  // queue must open now. OpenQueue clears the mark itself when it tries again.
  if (IntOr(connection, kCXqnFailed) == 1 && OpenQueue(adapter, connection, 0) != 0)
    return fr.End(kRcConnection);
  return fr.End(0);
}
