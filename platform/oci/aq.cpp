// Advanced Queuing of the OCI stand-in: the AQ descriptors and their
// attributes, enqueue and dequeue over the store's messages table, and
// subscriptions whose callbacks run on a thread of their own after commit.
#include <atomic>
#include <cstring>

#include "base/text.h"
#include "platform/oci/internal.h"
#include "platform/oci_test.h"

namespace ocis {
namespace {

// Owns one prepared statement, so that each early return in the dequeue and each round of the
// notifier finalizes it. Copying is off because two owners would finalize it twice. Finalizing
// null does nothing, so a statement that was never prepared is fine.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s); }
  // Ends the statement before its scope does; the null keeps the destructor from finalizing it
  // again.
  void Reset() {
    sqlite3_finalize(s);
    s = nullptr;
  }
};

// The descriptor behind p as a T, or null. The caller's type is compared first, so the memory is
// read as a T only when the caller claims that type; then the object's own magic and dtype must
// agree. Get and set try one T after another with it until one fits.
template <class T>
T* AsDesc(const void* p, ub4 type) {
  auto* d = static_cast<T*>(const_cast<void*>(p));
  return type == T::kDtype && d && d->magic == kAqMagic && d->dtype == type ? d : nullptr;
}

// A size of 0 means the text ends at its NUL: "ABC" with size 2 gives "AB", with size 0 "ABC".
// Null gives an empty string.
std::string Text(const void* value, ub4 size) {
  const char* p = static_cast<const char*>(value);
  if (!p) return {};
  return std::string(p, size ? size : strlen(p));
}

// The attribute value is passed by address, and null reads as 0. Unsigned attributes cast the
// result.
sb4 Int(const void* value) { return value ? *static_cast<const sb4*>(value) : 0; }

// Hands out a pointer into the descriptor's own string, not a copy: it holds until that attribute
// changes or the descriptor is freed. The length is optional.
void GiveText(const std::string& s, void* value, ub4* size) {
  *static_cast<const char**>(value) = s.c_str();
  if (size) *size = static_cast<ub4>(s.size());
}

// Two upper-case digits for each byte, high half first: the byte 0x1F becomes "1F". Message ids
// are text in the store and raw bytes at the interface; this and Unhex convert between them.
std::string Hex(const ub1* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The inverse of Hex: "1F0A" gives the two bytes 1F and 0A. An odd last digit is dropped. The text
// must be hex digits, since std::stoi throws on a pair it cannot read.
std::string Unhex(const std::string& h) {
  std::string out;
  // Written as i + 1 < size because size - 1 would wrap around on an empty string.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Parsing stops at the first field that does not fit, so "2024-03-05" gives midnight of that day,
// and null or empty text gives day 1 of month 1 of year 1.
OCIDate DateOf(const char* text) {
  OCIDate d{};
  int y = 1, mo = 1, da = 1, h = 0, mi = 0, se = 0;
  // Fields that cannot be read keep the defaults above.
  if (text) (void)sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &da, &h, &mi, &se);
  d.year = static_cast<sb2>(y);
  d.month = static_cast<ub1>(mo);
  d.day = static_cast<ub1>(da);
  d.hour = static_cast<ub1>(h);
  d.minute = static_cast<ub1>(mi);
  d.second = static_cast<ub1>(se);
  return d;
}

// A NULL column reads as "", so the result can go straight into a std::string. The pointer belongs
// to the statement and dies with its next step or its end, so callers copy it.
const char* Col(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// Columns of a message row as the dequeue and the notifier read them.
const char* kMsgCols =
    "m.rowid, m.msgid, m.priority, m.delay, m.expiration, m.enq_time, m.correlation,"
    " m.exception_queue, m.sender_name, m.sender_address, m.payload";

// The indexes follow the order of kMsgCols and must change with it. Columns 0, 1 and 10 (rowid,
// msgid, payload) are left to the callers. State and attempts are constants: both queries select
// only rows with state 0, and no attempt count is read.
void FillProps(sqlite3_stmt* s, OCIAQMsgProperties* p) {
  p->priority = sqlite3_column_int(s, 2);
  p->delay = sqlite3_column_int(s, 3);
  p->expiration = sqlite3_column_int(s, 4);
  p->enqTime = DateOf(Col(s, 5));
  p->correlation = Col(s, 6);
  p->exceptionQueue = Col(s, 7);
  p->ownSender.name = Col(s, 8);
  p->ownSender.address = Col(s, 9);
  // From here SENDER_ID answers with ownSender, and an enqueue with these properties sends no
  // sender, until a sender is set again.
  p->senderFromDeq = true;
  p->state = OCI_MSG_READY;
  p->attempts = 0;
}

// The condition that a message is for the consumer :c (multi-consumer
// queues): addressed to it and still pending, or addressed to nobody in
// particular and not yet removed by it.
const char* kConsumerCond =
    " AND (EXISTS(SELECT 1 FROM recipients r WHERE r.msgid=m.msgid AND r.consumer=:c"
    " AND r.state=0) OR (NOT EXISTS(SELECT 1 FROM recipients r WHERE r.msgid=m.msgid"
    " AND r.consumer='' AND r.state=1) AND NOT EXISTS(SELECT 1 FROM recipients r WHERE"
    " r.msgid=m.msgid AND r.consumer=:c)))";

// Failures a test asked for: reads of one attribute from notification
// descriptors that fail, and how many of them are left.
std::atomic<ub4> gFailNotifyAttr{0};
std::atomic<int> gFailNotifyCount{0};

// Takes one of the failures left if attr is the chosen one. With a count of 2, two reads fail and
// the third succeeds.
bool TakeNotifyFailure(ub4 attr) {
  if (gFailNotifyAttr.load() != attr) return false;
  int left = gFailNotifyCount.load();
  // A failed exchange reloads left, so the loop tries again with the current count. It stops at 0,
  // which keeps concurrent readers from taking more failures than were asked for.
  while (left > 0 && !gFailNotifyCount.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Reuses the raw the caller passed in; only a null one is replaced by a new raw, which is
// registered as an instance.
void SetRaw(OCIRaw** out, const std::string& bytes) {
  if (!*out) {
    *out = NewRaw();
    Register(*out, InstKind::Raw);
  }
  RawAssign(*out, bytes.data(), bytes.size());
}

}  // namespace

// False, with out untouched, means that the type is not an AQ descriptor. What is allocated here
// goes back through AqDescriptorFree with the same type.
bool AqDescriptorAlloc(ub4 type, void** out) {
  switch (type) {
    case OCI_DTYPE_AQENQ_OPTIONS:
      *out = new OCIAQEnqOptions;
      return true;
    case OCI_DTYPE_AQDEQ_OPTIONS:
      *out = new OCIAQDeqOptions;
      return true;
    case OCI_DTYPE_AQMSG_PROPERTIES:
      *out = new OCIAQMsgProperties;
      return true;
    case OCI_DTYPE_AQAGENT:
      *out = new OCIAQAgent;
      return true;
    case OCI_DTYPE_AQNFY_DESCRIPTOR:
      *out = new OCIAQNfyDescriptor;
      return true;
    default:
      return false;
  }
}

namespace {
// Deletes through the real type, because deleting a void pointer would not run the destructors of
// the strings inside.
template <class T>
sword FreeDesc(void* desc) {
  T* d = AsDesc<T>(desc, T::kDtype);
  if (!d) return OCI_INVALID_HANDLE;
  d->magic = 0;
  delete d;
  return OCI_SUCCESS;
}
}  // namespace

// The type counts twice: the switch picks T by the caller's word, then FreeDesc checks it against
// the object. An agent passed as message properties is refused and not freed.
sword AqDescriptorFree(void* desc, ub4 type) {
  switch (type) {
    case OCI_DTYPE_AQENQ_OPTIONS: return FreeDesc<OCIAQEnqOptions>(desc);
    case OCI_DTYPE_AQDEQ_OPTIONS: return FreeDesc<OCIAQDeqOptions>(desc);
    case OCI_DTYPE_AQMSG_PROPERTIES: return FreeDesc<OCIAQMsgProperties>(desc);
    case OCI_DTYPE_AQAGENT: return FreeDesc<OCIAQAgent>(desc);
    case OCI_DTYPE_AQNFY_DESCRIPTOR: return FreeDesc<OCIAQNfyDescriptor>(desc);
    default: return OCI_INVALID_HANDLE;
  }
}

// A subscription is picked by type alone; descriptors go through AsDesc. A known target with an
// attribute not listed falls through to error 24315, while an unknown or mismatched target returns
// OCI_INVALID_HANDLE with err unchanged. Notification descriptors have no branch here, so they are
// read-only.
sword AqAttrSet(void* trg, ub4 type, void* value, ub4 size, ub4 attr, OCIError* err) {
  if (type == OCI_HTYPE_SUBSCRIPTION) {
    auto* s = static_cast<OCISubscription*>(trg);
    switch (attr) {
      case OCI_ATTR_SUBSCR_NAME:
        s->name = Text(value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_SUBSCR_CALLBACK:
        // The value is the function itself, not the address of a variable holding it. The context
        // below is likewise kept as the bare pointer and handed back to the callback.
        s->callback = reinterpret_cast<OCISubscriptionNotify>(value);
        return OCI_SUCCESS;
      case OCI_ATTR_SUBSCR_CTX:
        s->ctx = value;
        return OCI_SUCCESS;
      case OCI_ATTR_SUBSCR_NAMESPACE:
        s->nameSpace = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
      case OCI_ATTR_SUBSCR_RECPTPROTO:
        s->proto = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
      case OCI_ATTR_SUBSCR_RECPTPRES:
        s->pres = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
    }
  } else if (auto* e = AsDesc<OCIAQEnqOptions>(trg, type)) {
    if (attr == OCI_ATTR_VISIBILITY) {
      e->visibility = static_cast<ub4>(Int(value));
      return OCI_SUCCESS;
    }
  } else if (auto* d = AsDesc<OCIAQDeqOptions>(trg, type)) {
    switch (attr) {
      case OCI_ATTR_CONSUMER_NAME:
        // Upper-cased here and at registration, so a dequeue and a subscription look for a
        // consumer under the same spelling. Reading the attribute returns the upper-case form.
        d->consumer = base::Upper(Text(value, size));
        return OCI_SUCCESS;
      case OCI_ATTR_CORRELATION:
        d->correlation = Text(value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_VISIBILITY:
        d->visibility = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
      case OCI_ATTR_DEQ_MODE:
        d->mode = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
      case OCI_ATTR_NAVIGATION:
        d->navigation = static_cast<ub4>(Int(value));
        return OCI_SUCCESS;
      case OCI_ATTR_WAIT:
        d->wait = Int(value);
        return OCI_SUCCESS;
      case OCI_ATTR_DEQ_MSGID: {
        auto* raw = static_cast<OCIRaw*>(value);
        // Kept as hex, the form in which the query compares it with the msgid column. A null raw
        // clears it, and the dequeue selects by position again.
        d->msgid = raw ? Hex(raw->buf, raw->len) : std::string();
        return OCI_SUCCESS;
      }
    }
  } else if (auto* m = AsDesc<OCIAQMsgProperties>(trg, type)) {
    switch (attr) {
      case OCI_ATTR_PRIORITY:
        m->priority = Int(value);
        return OCI_SUCCESS;
      case OCI_ATTR_DELAY:
        m->delay = Int(value);
        return OCI_SUCCESS;
      case OCI_ATTR_EXPIRATION:
        m->expiration = Int(value);
        return OCI_SUCCESS;
      case OCI_ATTR_CORRELATION:
        m->correlation = Text(value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_EXCEPTION_QUEUE:
        m->exceptionQueue = Text(value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_SENDER_ID: {
        auto* a = AsDesc<OCIAQAgent>(value, OCI_DTYPE_AQAGENT);
        // Null is allowed and clears the sender; only a pointer that is not an agent is refused,
        // before anything has changed.
        if (value && !a) return Fail(err, 25200, "invalid value %s", "SENDER_ID");
        // The pointer is kept, not a copy: the agent must live until the last enqueue that uses
        // these properties, which reads its name and address then.
        m->sender = a;
        m->senderFromDeq = false;
        return OCI_SUCCESS;
      }
      // Here size counts the agents, not bytes. Only their names are copied, so the agents may be
      // freed afterwards. The list is built aside and moved in at the end: a bad entry leaves the
      // old list in place, and a size of 0 empties it.
      case OCI_ATTR_RECIPIENT_LIST: {
        auto** list = static_cast<OCIAQAgent**>(value);
        std::vector<std::string> names;
        for (ub4 i = 0; i < size; ++i) {
          auto* a = list ? AsDesc<OCIAQAgent>(list[i], OCI_DTYPE_AQAGENT) : nullptr;
          if (!a) return Fail(err, 25200, "invalid value %s", "RECIPIENT_LIST");
          names.push_back(a->name);
        }
        m->recipients = std::move(names);
        return OCI_SUCCESS;
      }
    }
  } else if (auto* a = AsDesc<OCIAQAgent>(trg, type)) {
    if (attr == OCI_ATTR_AGENT_NAME) {
      a->name = Text(value, size);
      return OCI_SUCCESS;
    }
    if (attr == OCI_ATTR_AGENT_ADDRESS) {
      a->address = Text(value, size);
      return OCI_SUCCESS;
    }
  } else {
    return OCI_INVALID_HANDLE;
  }
  return Fail(err, 24315, "illegal attribute type");
}

// What value points to depends on the attribute: an integer, a date, or a pointer that is filled
// in. Size is written for text attributes only. Pointers given out lead into the descriptor or to
// an agent set earlier, so the caller must not free them through this result.
sword AqAttrGet(const void* trg, ub4 type, void* value, ub4* size, ub4 attr, OCIError* err) {
  if (auto* d = AsDesc<OCIAQDeqOptions>(trg, type)) {
    switch (attr) {
      case OCI_ATTR_CONSUMER_NAME:
        GiveText(d->consumer, value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_CORRELATION:
        GiveText(d->correlation, value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_VISIBILITY:
        *static_cast<ub4*>(value) = d->visibility;
        return OCI_SUCCESS;
      case OCI_ATTR_DEQ_MODE:
        *static_cast<ub4*>(value) = d->mode;
        return OCI_SUCCESS;
      case OCI_ATTR_NAVIGATION:
        *static_cast<ub4*>(value) = d->navigation;
        return OCI_SUCCESS;
      case OCI_ATTR_WAIT:
        *static_cast<sb4*>(value) = d->wait;
        return OCI_SUCCESS;
    }
  } else if (auto* e = AsDesc<OCIAQEnqOptions>(trg, type)) {
    if (attr == OCI_ATTR_VISIBILITY) {
      *static_cast<ub4*>(value) = e->visibility;
      return OCI_SUCCESS;
    }
  } else if (auto* m = AsDesc<OCIAQMsgProperties>(trg, type)) {
    switch (attr) {
      case OCI_ATTR_PRIORITY:
        *static_cast<sb4*>(value) = m->priority;
        return OCI_SUCCESS;
      case OCI_ATTR_DELAY:
        *static_cast<sb4*>(value) = m->delay;
        return OCI_SUCCESS;
      case OCI_ATTR_EXPIRATION:
        *static_cast<sb4*>(value) = m->expiration;
        return OCI_SUCCESS;
      case OCI_ATTR_ATTEMPTS:
        *static_cast<sb4*>(value) = m->attempts;
        return OCI_SUCCESS;
      case OCI_ATTR_MSG_STATE:
        *static_cast<ub4*>(value) = m->state;
        return OCI_SUCCESS;
      case OCI_ATTR_CORRELATION:
        GiveText(m->correlation, value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_EXCEPTION_QUEUE:
        GiveText(m->exceptionQueue, value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_ENQ_TIME:
        *static_cast<OCIDate*>(value) = m->enqTime;
        return OCI_SUCCESS;
      case OCI_ATTR_SENDER_ID:
        // The sender of the message last dequeued, or the one set; null when
        // neither exists.
        *static_cast<OCIAQAgent**>(value) =
            m->senderFromDeq ? const_cast<OCIAQAgent*>(&m->ownSender) : m->sender;
        return OCI_SUCCESS;
    }
  } else if (auto* a = AsDesc<OCIAQAgent>(trg, type)) {
    if (attr == OCI_ATTR_AGENT_NAME) {
      GiveText(a->name, value, size);
      return OCI_SUCCESS;
    }
    if (attr == OCI_ATTR_AGENT_ADDRESS) {
      GiveText(a->address, value, size);
      return OCI_SUCCESS;
    }
  } else if (auto* n = AsDesc<OCIAQNfyDescriptor>(trg, type)) {
    // Comes before the switch, so the callback meets an injected failure as an ordinary OCI error,
    // and each matching read uses one up.
    if (TakeNotifyFailure(attr)) return Fail(err, 24300, "bad value for mode (injected by a test)");
    switch (attr) {
      // This raw and the properties below live in the notifier's stack frame, so a callback must
      // copy what it wants to keep.
      case OCI_ATTR_NFY_MSGID:
        *static_cast<OCIRaw**>(value) = n->msgid;
        return OCI_SUCCESS;
      case OCI_ATTR_MSG_PROP:
        *static_cast<OCIAQMsgProperties**>(value) = const_cast<OCIAQMsgProperties*>(&n->props);
        return OCI_SUCCESS;
      case OCI_ATTR_QUEUE_NAME:
        GiveText(n->queue, value, size);
        return OCI_SUCCESS;
      case OCI_ATTR_CONSUMER_NAME:
        GiveText(n->consumer, value, size);
        return OCI_SUCCESS;
    }
  } else {
    return OCI_INVALID_HANDLE;
  }
  return Fail(err, 24315, "illegal attribute type");
}

// ---- Subscriptions ------------------------------------------------------------

namespace {

// Delivers the messages committed on the subscription's queue since its
// watermark. Reads through a connection of its own, so it sees only what
// other sessions (of any process) have committed.
void Notifier(OCISubscription* s) {
  // The thread's whole life: open the store, then every 20 ms select the rows above the watermark
  // and call back for each, until stop is set.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(s->store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually gives out a handle even when opening fails, and that handle must be closed
    // too.
    sqlite3_close_v2(db);
    return;
  }
  // A locked store is waited for up to a second instead of failing the read at once.
  sqlite3_busy_timeout(db, 1000);
  std::string sql = std::string("SELECT ") + kMsgCols +
                    " FROM messages m WHERE m.queue=:q AND m.rowid>:w AND m.state=0";
  // The :c parameter exists only with this condition, so it is bound under the same test below.
  if (s->multiple) sql += kConsumerCond;
  // Needed by the watermark: were row 7 delivered before row 5 and the round cut short, the next
  // round would start above 7 and miss 5.
  sql += " ORDER BY m.rowid";
  for (;;) {
    {
      std::unique_lock<std::mutex> l(s->mu);
      // Both the poll interval and the way out: the predicate ends the wait as soon as stop is
      // set. The lock is dropped before the query, so Stop never waits for a read to get it.
      s->cv.wait_for(l, std::chrono::milliseconds(20), [s] { return s->stop; });
      if (s->stop) break;
    }
    // Prepared anew and finalized in each round, so the read ends and the next round sees later
    // commits. A failed prepare is simply tried again after the next wait.
    Stmt st;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) continue;
    sqlite3_bind_text(st.s, sqlite3_bind_parameter_index(st.s, ":q"), s->queue.c_str(), -1,
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(st.s, sqlite3_bind_parameter_index(st.s, ":w"), s->watermark);
    if (s->multiple)
      sqlite3_bind_text(st.s, sqlite3_bind_parameter_index(st.s, ":c"), s->consumer.c_str(), -1,
                        SQLITE_TRANSIENT);
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      // Moved before the callback, so a row is reported at most once in a registration. No lock is
      // needed: registration sets it before it starts this thread.
      s->watermark = sqlite3_column_int64(st.s, 0);
      OCIAQNfyDescriptor d;
      d.queue = s->queue;
      d.consumer = s->consumer;
      OCIRaw id{};
      std::string bytes = Unhex(Col(st.s, 1));
      id.len = static_cast<ub4>(bytes.size());
      id.cap = id.len;
      // Borrows the bytes of the local string, which outlives the callback below but not this pass
      // of the loop.
      id.buf = reinterpret_cast<ub1*>(bytes.data());
      d.msgid = &id;
      FillProps(st.s, &d.props);
      {
        // A last look before the callback. The lock must be released again by then, because a
        // callback may unregister its own subscription, and Stop takes the same mutex. The break
        // leaves only the row loop; the wait above then ends the thread.
        std::lock_guard<std::mutex> l(s->mu);
        if (s->stop) break;
      }
      // No payload is passed: the callback gets the message id in the descriptor and has to
      // dequeue the message to read it.
      if (s->callback) s->callback(s->ctx, s, nullptr, 0, &d, 0);
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace

}  // namespace ocis

using namespace ocis;

// Called from another thread, it returns once a running callback has finished, and no further one
// follows. Called from the callback it only sets the flag, since a thread cannot join itself, and
// the thread ends after the callback returns. A second call does nothing more.
void OCISubscription::Stop() {
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

extern "C" {

// Copies the properties into a MsgMeta, stores the message through StoreMessageEx and, if the call
// owns its transaction, ends it. The properties are not changed, so they can serve for further
// messages.
sword OCIAQEnq(OCISvcCtx* svchp, OCIError* errhp, OraText* queue_name, OCIAQEnqOptions* enqopt,
               OCIAQMsgProperties* msgprop, OCIType* payload_tdo, void** payload,
               void** payload_ind, OCIRaw** msgid, ub4) {
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  auto* eo = AsDesc<OCIAQEnqOptions>(enqopt, OCI_DTYPE_AQENQ_OPTIONS);
  auto* mp = AsDesc<OCIAQMsgProperties>(msgprop, OCI_DTYPE_AQMSG_PROPERTIES);
  if (!eo || !mp || !queue_name || !payload_tdo || !payload) return OCI_INVALID_HANDLE;
  MsgMeta meta;
  meta.priority = mp->priority;
  meta.delay = mp->delay;
  meta.expiration = mp->expiration;
  meta.correlation = mp->correlation;
  meta.exceptionQueue = mp->exceptionQueue;
  // Only a sender set by the caller counts. Properties filled by a dequeue can thus be reused
  // without passing on the earlier message's sender.
  if (mp->sender && !mp->senderFromDeq) {
    meta.senderName = mp->sender->name;
    meta.senderAddress = mp->sender->address;
  }
  meta.recipients = mp->recipients;
  void* data = *payload;
  void* ind = payload_ind ? *payload_ind : nullptr;
  // A raw payload has no indicator of its own in the store call: a null indicator is turned into
  // null data, then dropped. For object types it goes along with the data.
  if (payload_tdo->raw && ind && *static_cast<OCIInd*>(ind) == OCI_IND_NULL) data = nullptr;
  if (payload_tdo->raw) ind = nullptr;
  // Immediate visibility commits here only if no transaction is open; otherwise the commit would
  // also make the caller's earlier work final.
  bool ownTxn = eo->visibility == OCI_ENQ_IMMEDIATE && !svchp->inTxn;
  char id[33];
  sword rc = StoreMessageEx(svchp, errhp, reinterpret_cast<const char*>(queue_name), payload_tdo,
                            data, ind, &meta, id);
  // A failed commit replaces rc and so also leads to the rollback below, whose own result is
  // ignored to keep the first error.
  if (rc == OCI_SUCCESS && ownTxn) rc = EndTxn(svchp, errhp, true);
  if (rc != OCI_SUCCESS) {
    if (ownTxn) EndTxn(svchp, errhp, false);
    return rc;
  }
  if (msgid) SetRaw(msgid, Unhex(id));
  return OCI_SUCCESS;
}

// Selects the first matching message, notes its place as the cursor, fills the properties and
// payload, and for a removal marks it taken in the same transaction. A browse only reads, and
// moves the cursor.
sword OCIAQDeq(OCISvcCtx* svchp, OCIError* errhp, OraText* queue_name, OCIAQDeqOptions* deqopt,
               OCIAQMsgProperties* msgprop, OCIType* payload_tdo, void** payload,
               void** payload_ind, OCIRaw** msgid, ub4) {
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  auto* d = AsDesc<OCIAQDeqOptions>(deqopt, OCI_DTYPE_AQDEQ_OPTIONS);
  auto* mp = AsDesc<OCIAQMsgProperties>(msgprop, OCI_DTYPE_AQMSG_PROPERTIES);
  if (!d || !mp || !queue_name || !payload_tdo || !payload) return OCI_INVALID_HANDLE;
  Database* db = svchp->srv->db;
  std::string q;
  const QueueDecl* qd =
      FindQueue(db, svchp->ses->user, reinterpret_cast<const char*>(queue_name), &q);
  if (!qd) return Fail(errhp, 24010, "QUEUE %s does not exist", q.c_str());
  const QueueTableDecl* qt = QueueTableOf(db, qd);
  if (!qt || PayloadTypeOf(db, qt) != payload_tdo)
    return Fail(errhp, 25215, "user_data type and queue type do not match");
  if (qt->multiple && d->consumer.empty())
    return Fail(errhp, 25231, "cannot dequeue because CONSUMER_NAME not specified");
  if (d->wait != OCI_DEQ_NO_WAIT)
    return Fail(errhp, 25200, "invalid value %s (only NO_WAIT is served)", "WAIT");
  // Any other mode leaves the message as it is and opens no write transaction.
  bool remove = d->mode == OCI_DEQ_REMOVE || d->mode == OCI_DEQ_REMOVE_NODATA;
  if (d->navigation == OCI_DEQ_FIRST_MSG) d->haveCursor = false;

  // Times are in seconds, and expiration counts from the end of the delay. A message enqueued at
  // 100 with delay 10 and expiration 60 can be taken from 110 up to 169. A negative expiration
  // never ends.
  std::string sql = std::string("SELECT ") + kMsgCols +
                    " FROM messages m WHERE m.queue=:q AND m.state=0"
                    " AND (m.delay<=0 OR CAST(strftime('%s',m.enq_time) AS INTEGER)+m.delay<="
                    "CAST(strftime('%s','now') AS INTEGER))"
                    " AND (m.expiration<0 OR CAST(strftime('%s',m.enq_time) AS INTEGER)+m.delay+"
                    "m.expiration>CAST(strftime('%s','now') AS INTEGER))";
  if (!d->msgid.empty()) sql += " AND m.msgid=:id";
  // LIKE lets the caller use % and _ as wildcards in the correlation.
  if (!d->correlation.empty()) sql += " AND m.correlation LIKE :corr";
  if (qt->multiple) sql += kConsumerCond;
  // Continues after the message last returned: after priority 1, row 9, come the later rows of
  // priority 1, then the higher numbers. It must mirror the ORDER BY below. A dequeue by id
  // ignores the cursor.
  if (d->haveCursor && d->msgid.empty())
    sql += " AND (m.priority>:p OR (m.priority=:p AND m.rowid>:r))";
  sql += " ORDER BY m.priority, m.rowid LIMIT 1";
  // A removal is a write: it belongs to the transaction (and waits for
  // another writer) before it reads, so two sessions never take one message.
  bool ownTxn = remove && d->visibility == OCI_DEQ_IMMEDIATE && !svchp->inTxn;
  if (remove)
    if (sword rc = BeginWrite(svchp, errhp)) return rc;
  // Commits or rolls back only a transaction that this call owns; the caller's own is left open.
  // Once BeginWrite has succeeded, each return must go through here, or an owned transaction would
  // stay open.
  auto finish = [&](sword rc) {
    if (ownTxn) EndTxn(svchp, errhp, rc == OCI_SUCCESS);
    return rc;
  };
  Stmt st;
  if (sqlite3_prepare_v2(svchp->store, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK)
    return finish(Fail(errhp, 1115, "IO error reading block from file (dequeue: %s)",
                       sqlite3_errmsg(svchp->store)));
  // Optional clauses leave some names out of the statement; their index is 0 and they are skipped.
  auto bind = [&](const char* name, const std::string& v) {
    int i = sqlite3_bind_parameter_index(st.s, name);
    if (i) sqlite3_bind_text(st.s, i, v.c_str(), -1, SQLITE_TRANSIENT);
  };
  bind(":q", q);
  bind(":id", d->msgid);
  bind(":corr", d->correlation);
  bind(":c", d->consumer);
  if (int i = sqlite3_bind_parameter_index(st.s, ":p"))
    sqlite3_bind_int64(st.s, i, d->cursorPriority);
  if (int i = sqlite3_bind_parameter_index(st.s, ":r")) sqlite3_bind_int64(st.s, i, d->cursorRow);
  int step = sqlite3_step(st.s);
  // No row is the normal answer of an empty queue, kept apart from a failed read below by its own
  // error number.
  if (step == SQLITE_DONE)
    return finish(
        Fail(errhp, 25228, "timeout or end-of-fetch during message dequeue from %s", q.c_str()));
  if (step != SQLITE_ROW)
    return finish(Fail(errhp, 1115, "IO error reading block from file (dequeue: %s)",
                       sqlite3_errmsg(svchp->store)));
  int64_t row = sqlite3_column_int64(st.s, 0);
  std::string hex = Col(st.s, 1);
  // Set before the payload is decoded, so the next dequeue moves on even if this payload turns out
  // to be damaged.
  d->haveCursor = true;
  d->cursorPriority = sqlite3_column_int64(st.s, 2);
  d->cursorRow = row;
  FillProps(st.s, mp);
  // With OCI_DEQ_REMOVE_NODATA the caller's payload and indicator stay untouched.
  if (d->mode != OCI_DEQ_REMOVE_NODATA) {
    if (sqlite3_column_type(st.s, 10) == SQLITE_NULL) {
      // A null payload: the indicator says so; an instance is kept as is.
      if (payload_tdo->raw) {
        if (payload_ind && *payload_ind) **reinterpret_cast<OCIInd**>(payload_ind) = OCI_IND_NULL;
      } else if (payload_ind && *payload_ind) {
        *static_cast<OCIInd*>(*payload_ind) = OCI_IND_NULL;
      }
    } else {
      void* indOut = nullptr;
      // The blob belongs to the statement, so it has to be decoded before the Reset below.
      if (!DecodePayload(svchp, payload_tdo, sqlite3_column_blob(st.s, 10),
                         static_cast<size_t>(sqlite3_column_bytes(st.s, 10)), payload, &indOut))
        return finish(Fail(errhp, 600,
                           "internal error code, arguments: [stored payload of %s is damaged]",
                           hex.c_str()));
      if (payload_tdo->raw) {
        if (payload_ind && *payload_ind)
          **reinterpret_cast<OCIInd**>(payload_ind) = OCI_IND_NOTNULL;
      } else if (payload_ind) {
        *payload_ind = indOut;
      }
    }
  }
  st.Reset();  // the read ends before the removal writes
  // A single-consumer message is itself set to state 2. With several consumers only this
  // consumer's recipients row is: if the message was addressed to it, the insert finds the row and
  // the update sets it; if to nobody, the insert adds a row already in state 2. The others can
  // still take the message.
  if (remove) {
    const char* upd =
        qt->multiple
            ? "INSERT INTO recipients SELECT ?1, ?2, 2 WHERE NOT EXISTS(SELECT 1 FROM recipients"
              " WHERE msgid=?1 AND consumer=?2); UPDATE recipients SET state=2 WHERE msgid=?1 AND "
              "consumer=?2"
            : "UPDATE messages SET state=2 WHERE msgid=?1";
    // One statement at a time (sqlite3_prepare takes the first).
    const char* rest = upd;
    // After each statement tail points at the text behind it, and the loop ends when that is
    // empty. Numbered parameters let both statements take the same bindings.
    while (rest && *rest) {
      Stmt u;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(svchp->store, rest, -1, &u.s, &tail) != SQLITE_OK || !u.s) break;
      sqlite3_bind_text(u.s, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
      if (qt->multiple) sqlite3_bind_text(u.s, 2, d->consumer.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(u.s) != SQLITE_DONE)
        return finish(Fail(errhp, 1115, "IO error writing block to file (dequeue: %s)",
                           sqlite3_errmsg(svchp->store)));
      rest = tail;
    }
  }
  if (msgid) SetRaw(msgid, Unhex(hex));
  return finish(OCI_SUCCESS);
}

// Handles the entries in order and returns at the first error; those before it stay registered and
// running.
sword OCISubscriptionRegister(OCISvcCtx* svchp, OCISubscription** subscrhpp, ub2 count,
                              OCIError* errhp, ub4) {
  ClearErr(errhp);
  if (sword rc = CheckSvc(svchp, errhp)) return rc;
  if (!subscrhpp) return OCI_INVALID_HANDLE;
  for (ub2 i = 0; i < count; ++i) {
    OCISubscription* s = subscrhpp[i];
    if (!ValidHandle(s, OCI_HTYPE_SUBSCRIPTION)) return OCI_INVALID_HANDLE;
    if (s->nameSpace != OCI_SUBSCR_NAMESPACE_AQ)
      return Fail(errhp, 24904, "invalid namespace for subscription %s", s->name.c_str());
    std::string name = s->name, consumer;
    // "Q1:app" means queue Q1 and consumer APP; without a colon the whole name is the queue.
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      consumer = base::Upper(name.substr(colon + 1));
      name = name.substr(0, colon);
    }
    Database* db = svchp->srv->db;
    std::string q;
    const QueueDecl* qd = FindQueue(db, svchp->ses->user, name, &q);
    if (!qd) return Fail(errhp, 24010, "QUEUE %s does not exist", q.c_str());
    const QueueTableDecl* qt = QueueTableOf(db, qd);
    bool multiple = qt && qt->multiple;
    if (multiple && consumer.empty())
      return Fail(errhp, 25256, "consumer must be specified with a multi-consumer queue %s",
                  q.c_str());
    if (!multiple && !consumer.empty())
      return Fail(errhp, 25257, "consumer cannot be specified with a single-consumer queue %s",
                  q.c_str());
    // The old thread must be gone first: it reads the fields set below, and assigning to a
    // std::thread that is still joinable ends the process.
    if (s->thread.joinable()) s->Stop();
    // Only messages committed after the registration are reported.
    Stmt st;
    // The highest rowid of the whole table, whatever the queue, since all queues share the
    // numbering. An empty table gives 0.
    int64_t mark = 0;
    if (sqlite3_prepare_v2(svchp->store, "SELECT coalesce(max(rowid),0) FROM messages", -1, &st.s,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st.s) == SQLITE_ROW)
      mark = sqlite3_column_int64(st.s, 0);
    s->store = db->storePath;
    s->queue = q;
    s->consumer = consumer;
    s->multiple = multiple;
    s->watermark = mark;
    s->stop = false;
    // Started last, so the thread finds its fields complete without a lock. It holds the bare
    // pointer, so the subscription must be stopped before it is freed.
    s->thread = std::thread(Notifier, s);
  }
  return OCI_SUCCESS;
}

// The count is cleared first and set last, so a notifier reading in between cannot apply the old
// count to the new attribute. A count of 0 or less turns the failures off.
void ocisTestFailNotifyAttr(ub4 attr, int count) {
  gFailNotifyCount = 0;
  gFailNotifyAttr = attr;
  gFailNotifyCount = count > 0 ? count : 0;
}

// Ends the notifications but keeps the handle, which can be registered again and then starts from
// a new watermark.
sword OCISubscriptionUnRegister(OCISvcCtx*, OCISubscription* subscrhp, OCIError* errhp, ub4) {
  ClearErr(errhp);
  if (!ValidHandle(subscrhp, OCI_HTYPE_SUBSCRIPTION)) return OCI_INVALID_HANDLE;
  subscrhp->Stop();
  return OCI_SUCCESS;
}

}  // extern "C"
