// The SQLite store behind each declared database: schema, transactions per
// service context, and the binary form in which payload objects are kept.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>

#include "platform/oci/internal.h"
#include "platform/oci_test.h"

namespace ocis {
namespace {

// Keeps messages, their recipients and their LOB values in a SQLite file, and turns payload
// objects into bytes and back. OpenStore prepares one connection per service context; a write then
// goes through BeginWrite, which takes the gate shared by this process and after it SQLite's write
// lock, and EndTxn gives both up. StoreMessageEx finds the queue, encodes the payload by walking
// its declared type and inserts the rows; LoadPayload and DecodePayload walk the same type over
// the stored bytes. Those bytes carry no type tags, so the encoding and decoding functions must
// change together.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queue_tables(owner TEXT, name TEXT, payload_type TEXT,"
    " multiple_consumers INTEGER, PRIMARY KEY(owner, name));"
    "CREATE TABLE IF NOT EXISTS queues(owner TEXT, name TEXT, queue_table TEXT,"
    " queue_type TEXT, PRIMARY KEY(owner, name));"
    "CREATE TABLE IF NOT EXISTS messages(msgid TEXT PRIMARY KEY, queue TEXT, queue_table TEXT,"
    " state INTEGER, priority INTEGER DEFAULT 1, delay INTEGER DEFAULT 0,"
    " expiration INTEGER DEFAULT -1, enq_time TEXT, correlation TEXT, exception_queue TEXT,"
    " sender_name TEXT, sender_address TEXT, payload BLOB);"
    "CREATE TABLE IF NOT EXISTS recipients(msgid TEXT, consumer TEXT, state INTEGER);"
    "CREATE TABLE IF NOT EXISTS lobs(id INTEGER PRIMARY KEY, data BLOB);";

// SQLite keeps the error of the latest call on a connection, so this has to run before a ROLLBACK
// or close replaces it. Lock conflicts become ORA-00054, other failures ORA-01115; a null db
// counts as a plain error with the text "no store".
sword DbFail(OCIError* err, sqlite3* db, const char* what) {
  int ec = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  if (ec == SQLITE_BUSY || ec == SQLITE_LOCKED)
    return Fail(err, 54, "resource busy and acquire with NOWAIT specified or timeout expired (%s)", what);
  return Fail(err, 1115, "IO error reading block from file (%s: %s)", what,
              db ? sqlite3_errmsg(db) : "no store");
}

// Finalizes the statement on whichever return path is taken. Finalizing null does nothing, so a
// failed prepare needs no special case. A copy would finalize the same statement twice.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// ---- Binary form of values ---------------------------------------------------
struct Writer {
  std::string out;
  bool overflow = false;  // a number too wide for its column
  void U8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  // Integers are appended in the host's own byte order and without padding; Reader copies them
  // back the same way.
  void I16(int16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
  void U32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
  void I64(int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
  // A four-byte length goes first, so "abc" takes 4 + 3 = 7 bytes.
  void Bytes(const void* p, size_t n) {
    U32(static_cast<uint32_t>(n));
    out.append(static_cast<const char*>(p), n);
  }
};

// Reads what Writer wrote, from p up to end. A read past the end gives zero or an empty string and
// leaves p where it is, so callers may decode on and test ok once when they are done.
struct Reader {
  const char* p;
  const char* end;
  bool ok = true;
  // Nothing sets ok back to true: after one short read the later ones fail too, even if enough
  // bytes are left for them. Otherwise decoding would go on from the wrong position.
  bool Need(size_t n) {
    if (static_cast<size_t>(end - p) < n) ok = false;
    return ok;
  }
  uint8_t U8() { if (!Need(1)) return 0; return static_cast<uint8_t>(*p++); }
  int16_t I16() { int16_t v = 0; if (Need(2)) { memcpy(&v, p, 2); p += 2; } return v; }
  uint32_t U32() { uint32_t v = 0; if (Need(4)) { memcpy(&v, p, 4); p += 4; } return v; }
  int64_t I64() { int64_t v = 0; if (Need(8)) { memcpy(&v, p, 8); p += 8; } return v; }
  // The length comes from the stored bytes, so it is checked against what is left before a string
  // of that size is made.
  std::string Bytes() {
    uint32_t n = U32();
    if (!Need(n)) return {};
    std::string s(p, n);
    p += n;
    return s;
  }
};

bool EncodeObj(OCISvcCtx* svc, Writer& w, const ObjBody* o);
bool EncodeColl(OCISvcCtx* svc, Writer& w, const OCIColl* c);

// Row ids that SQLite assigns here start at 1, which leaves id 0 free to mean a LOB that has no
// row yet. The id is read back per connection, so inserts by other sessions cannot disturb it.
bool NewLobRow(OCISvcCtx* svc, const std::string& data, int64_t* id) {
  Stmt st;
  if (sqlite3_prepare_v2(svc->store, "INSERT INTO lobs(data) VALUES(?)", -1, &st.s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_blob(st.s, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return false;
  *id = sqlite3_last_insert_rowid(svc->store);
  return true;
}

// Appends one value in the layout of its declared kind. It returns false either for a number that
// does not fit, with w.overflow set, or for a LOB that could not be read or stored; EncodeFail
// tells the two apart by that flag. Absent strings and raws are written with length 0, so that the
// fields after them keep their place.
bool EncodeValue(OCISvcCtx* svc, Writer& w, const Slot& s, const TypeDecl& sp) {
  switch (sp.kind) {
    case Kind::Number: {
      // Stored as the column's precision and scale allow.
      OCINumber n = s.num;
      // Works on the copy n, so the caller's object keeps its own number whatever is done to fit
      // the column.
      if (!ConstrainNumber(&n, sp.precision, sp.scale)) {
        w.overflow = true;
        return false;
      }
      w.out.append(reinterpret_cast<const char*>(&n), sizeof n);
      return true;
    }
    case Kind::Float: case Kind::Double:
      w.out.append(reinterpret_cast<const char*>(&s.num), sizeof s.num);
      return true;
    case Kind::Date: w.out.append(reinterpret_cast<const char*>(&s.date), sizeof s.date); return true;
    case Kind::Char: case Kind::Varchar: case Kind::Long:
      w.Bytes(s.str ? s.str->buf : "", s.str ? s.str->len : 0);
      return true;
    case Kind::Raw: w.Bytes(s.raw ? s.raw->buf : nullptr, s.raw ? s.raw->len : 0); return true;
    case Kind::Clob: case Kind::Blob: {
      // A LOB that has a row is stored by its id, so the payload refers to that same row and not
      // to a copy. With id 0, or with no locator, the contents go into a new row first. The new id
      // goes into the bytes but not into the locator, so encoding the same object again makes
      // another row.
      int64_t id = s.lob ? s.lob->id : 0;
      if (id == 0) {
        bool ok = true;
        std::string data = s.lob ? LobContents(svc, s.lob, &ok) : std::string();
        if (!ok || !NewLobRow(svc, data, &id)) return false;
      }
      w.I64(id);
      return true;
    }
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz: {
      const OCIDateTime& d = *s.dt;
      // Takes 8 + 5 + 4 + 2 = 19 bytes: the year, five single-byte fields, the nanoseconds and the
      // zone offset in minutes.
      w.I64(d.year); w.U8(d.month); w.U8(d.day); w.U8(d.hour); w.U8(d.minute); w.U8(d.second);
      w.U32(d.nanos); w.I16(static_cast<int16_t>(d.tzMinutes));
      return true;
    }
    case Kind::IntervalYM: case Kind::IntervalDS:
      // One number stands for either form of interval. Which one it is does not get stored;
      // decoding relies on the ym flag of the slot it fills.
      w.I64(s.iv->ym ? s.iv->months : s.iv->nanos);
      return true;
    case Kind::Object: return EncodeObj(svc, w, s.obj);
    case Kind::Coll: return EncodeColl(svc, w, s.coll);
    default: return true;  // REF and BFILE hold nothing here
  }
}

// Writes the indicators together first and then the values in attribute order, null ones included.
// No counts are stored, so the bytes can be read back only with a type that has the same
// attributes in the same order.
bool EncodeObj(OCISvcCtx* svc, Writer& w, const ObjBody* o) {
  for (OCIInd i : o->ind) w.I16(i);
  for (size_t i = 0; i < o->slots.size(); ++i)
    if (!EncodeValue(svc, w, o->slots[i], o->type->attrs[i].decl)) return false;
  return true;
}

// The layout is the collection's own indicator, the element count, then an indicator and a value
// per element. For the strings "a" and "bc" that makes 2 + 4 + (2 + 4 + 1) + (2 + 4 + 2) = 21
// bytes.
bool EncodeColl(OCISvcCtx* svc, Writer& w, const OCIColl* c) {
  w.I16(c->atomic);
  w.U32(static_cast<uint32_t>(c->elems.size()));
  for (auto& e : c->elems) {
    w.I16(e->ind);
    if (!EncodeValue(svc, w, e->slot, c->type->elem)) return false;
  }
  return true;
}

struct DecodeCtx {
  OCISvcCtx* svc;
  // True when the payload is read for update, so that its LOB locators are marked as locked by the
  // current transaction.
  bool lock;
};

void DecodeObj(const DecodeCtx& dc, Reader& r, ObjBody* o);
void DecodeColl(const DecodeCtx& dc, Reader& r, OCIColl* c);

// The counterpart of EncodeValue, which must read the same fields in the same order. The slot has
// to be set up for its type beforehand, because strings, LOBs, timestamps and intervals are
// written through the pointers it already holds.
void DecodeValue(const DecodeCtx& dc, Reader& r, Slot& s, const TypeDecl& sp) {
  switch (sp.kind) {
    case Kind::Number: case Kind::Float: case Kind::Double:
      // The value is copied whole or not at all; when too few bytes are left, the slot keeps what
      // it had.
      if (r.Need(sizeof s.num)) { memcpy(&s.num, r.p, sizeof s.num); r.p += sizeof s.num; }
      break;
    case Kind::Date:
      if (r.Need(sizeof s.date)) { memcpy(&s.date, r.p, sizeof s.date); r.p += sizeof s.date; }
      break;
    case Kind::Char: case Kind::Varchar: case Kind::Long: {
      std::string b = r.Bytes();
      StringAssign(s.str, b.data(), b.size());
      break;
    }
    case Kind::Raw: {
      std::string b = r.Bytes();
      RawAssign(s.raw, b.data(), b.size());
      break;
    }
    case Kind::Clob: case Kind::Blob:
      // The payload holds just the row id. The contents stay in the lobs table until LobContents
      // asks for them.
      s.lob->id = r.I64();
      if (dc.lock) {
        s.lob->lockedBy = dc.svc;
        // The lock is tied to the serial of this moment. BeginWrite and EndTxn both raise the
        // serial, so the mark no longer matches once the transaction is over; for the same reason
        // the transaction must be begun before decoding.
        s.lob->serial = dc.svc->serial;
      }
      break;
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz: {
      OCIDateTime& d = *s.dt;
      d.year = static_cast<int>(r.I64()); d.month = r.U8(); d.day = r.U8(); d.hour = r.U8();
      d.minute = r.U8(); d.second = r.U8(); d.nanos = r.U32(); d.tzMinutes = r.I16();
      break;
    }
    case Kind::IntervalYM: case Kind::IntervalDS:
      (s.iv->ym ? s.iv->months : s.iv->nanos) = r.I64();
      break;
    case Kind::Object: DecodeObj(dc, r, s.obj); break;
    case Kind::Coll: DecodeColl(dc, r, s.coll); break;
    default: break;
  }
}

// The indicator loop needs no test of its own, since a failed read gives 0; the value loop stops
// at the first short read.
void DecodeObj(const DecodeCtx& dc, Reader& r, ObjBody* o) {
  for (auto& i : o->ind) i = r.I16();
  for (size_t i = 0; i < o->slots.size() && r.ok; ++i) DecodeValue(dc, r, o->slots[i], o->type->attrs[i].decl);
}

// Appends to c->elems, so the collection passed in should be empty.
void DecodeColl(const DecodeCtx& dc, Reader& r, OCIColl* c) {
  c->atomic = r.I16();
  uint32_t n = r.U32();
  // The count comes from the stored bytes. Testing r.ok in each round ends the loop soon after the
  // data runs out, however large the count is.
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    auto e = std::make_unique<CollElem>();
    e->ind = r.I16();
    InitSlot(e->slot, c->type->elem);
    DecodeValue(dc, r, e->slot, c->type->elem);
    c->elems.push_back(std::move(e));
  }
}

// Compares names exactly, without folding case. The result points into db->queueTables and is good
// only as long as that list is left unchanged.
const QueueTableDecl* FindQueueTable(const Database* db, const std::string& owner,
                                     const std::string& name) {
  for (auto& qt : db->queueTables)
    if (qt.owner == owner && qt.name == name) return &qt;
  return nullptr;
}

// Gives null when the queue table names an object type that the database does not declare, so
// callers have to allow for that.
const OCIType* PayloadType(const Database* db, const QueueTableDecl* qt) {
  return qt->payload == "SYS.RAW" ? RawType() : db->FindType(qt->payload);
}

// The data dictionary views over the declared queues: the session user's
// own (user_queue_tables, user_queues) and, for a user declared "dba", the
// database-wide ones (dba_queue_tables, dba_queues; "sys." is dropped from
// statement texts). Temporary views: they belong to this connection.
sword DictionaryViews(OCISvcCtx* svc, OCIError* err) {
  // The name is spliced into the view text, because SQLite allows no bound parameters in a view.
  // Doubling the quotes keeps the literal whole: O'NEIL becomes O''NEIL.
  std::string user;
  for (char c : svc->ses->user) {
    user += c;
    if (c == '\'') user += '\'';
  }
  // The queues table holds "SCOTT.RQT" as the queue table, while the views show the bare name: the
  // dot is at position 6, so substr starts at 7 and gives "RQT".
  std::string sql =
      "CREATE TEMP VIEW IF NOT EXISTS dba_queue_tables AS SELECT owner, name AS queue_table,"
      " CASE payload_type WHEN 'SYS.RAW' THEN 'RAW' ELSE 'OBJECT' END AS type,"
      " CASE payload_type WHEN 'SYS.RAW' THEN NULL ELSE payload_type END AS object_type,"
      " CASE multiple_consumers WHEN 1 THEN 'MULTIPLE' ELSE 'SINGLE' END AS recipients"
      " FROM queue_tables;"
      "CREATE TEMP VIEW IF NOT EXISTS dba_queues AS SELECT owner, name,"
      " substr(queue_table, instr(queue_table, '.') + 1) AS queue_table, queue_type FROM queues;"
      "CREATE TEMP VIEW IF NOT EXISTS user_queue_tables AS SELECT queue_table, type, object_type,"
      " recipients FROM dba_queue_tables WHERE owner = '" + user + "';"
      "CREATE TEMP VIEW IF NOT EXISTS user_queues AS SELECT name, queue_table, queue_type"
      " FROM dba_queues WHERE owner = '" + user + "';";
  if (sqlite3_exec(svc->store, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return DbFail(err, svc->store, "dictionary views");
  return OCI_SUCCESS;
}

// Checks (write false: true when every declaration is stored as declared)
// or writes (write true: true when all were written) the declared queue
// tables and queues.
bool WriteDeclarations(OCISvcCtx* svc, const Database* db, bool write) {
  // Runs one statement for one declaration. Both texts take the same four parameters, so a single
  // binding loop serves the check and the insert.
  auto row = [&](const char* check, const char* insert, const std::string& a,
                 const std::string& b, const std::string& c, const std::string& d) {
    Stmt st;
    if (sqlite3_prepare_v2(svc->store, write ? insert : check, -1, &st.s, nullptr) != SQLITE_OK)
      return false;
    const std::string* v[] = {&a, &b, &c, &d};
    // The values are bound as text. The "1" or "0" for multiple_consumers still matches, because
    // SQLite converts it to a number for an INTEGER column, in the comparison as well as in the
    // insert.
    for (int i = 0; i < 4; ++i) sqlite3_bind_text(st.s, i + 1, v[i]->c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st.s);
    return write ? rc == SQLITE_DONE : rc == SQLITE_ROW;
  };
  // The first declaration that fails ends the run with false. In check mode that means at least
  // one row is absent or differs; in write mode the caller has to roll back the rows written so
  // far.
  for (auto& qt : db->queueTables)
    if (!row("SELECT 1 FROM queue_tables WHERE owner=?1 AND name=?2 AND payload_type=?3"
             " AND multiple_consumers=?4",
             "INSERT OR REPLACE INTO queue_tables VALUES(?1,?2,?3,?4)", qt.owner, qt.name,
             qt.payload, qt.multiple ? "1" : "0"))
      return false;
  for (auto& q : db->queues)
    if (!row("SELECT 1 FROM queues WHERE owner=?1 AND name=?2 AND queue_table=?3 AND queue_type=?4",
             "INSERT OR REPLACE INTO queues VALUES(?1,?2,?3,?4)", q.owner, q.name, q.table,
             q.exception ? "EXCEPTION_QUEUE" : "NORMAL_QUEUE"))
      return false;
  return true;
}

// Writers of one store file within this process wait here, in turn, before
// they take SQLite's write lock: SQLite's own busy wait sleeps between tries
// in steps that grow to 100 ms and lets no one in first, so that under load
// a writer could wait out the busy time while others went ahead. Here the
// writer that ends hands the gate to the longest waiting one at once.
// Writers of other processes still meet at SQLite's lock. A wait ends as
// SQLite's would: busy after the same time.
constexpr auto kWriterWait = std::chrono::milliseconds(10000);

}  // namespace

// One gate per store path, shared by the service contexts that use it. The mutex guards the other
// members and the admitted flag of the waiters, and is held only briefly; taken is what lasts
// through a transaction. Waiters are queued only while the gate is taken.
struct WriterGate {
  // Lives on the stack of the waiting thread, so it has to be out of the deque before that thread
  // returns: a handover pops it, and a timeout erases it.
  struct Waiter {
    std::condition_variable cv;
    // Set under the mutex by the writer that leaves, which tells a real handover from a spurious
    // wakeup.
    bool admitted = false;
  };
  std::mutex mu;
  bool taken = false;
  std::deque<Waiter*> waiting;  // oldest first
};

namespace {

// Gates are found by the text of the path, so two spellings of one file would get two gates, and
// their writers would meet at SQLite's lock instead. The mutex here guards the map and is separate
// from the one inside a gate.
WriterGate* GateOf(const std::string& path) {
  static std::mutex mu;
  // Never freed: service contexts of any thread may still point at a gate
  // while the process ends.
  static auto* gates = new std::map<std::string, std::unique_ptr<WriterGate>>;
  std::lock_guard<std::mutex> lock(mu);
  auto& g = (*gates)[path];
  if (!g) g = std::make_unique<WriterGate>();
  return g.get();
}

// True means the gate is held for this service context and must be given up through
// LeaveWriterGate. No thread is recorded as the holder, so another thread may do that.
bool EnterWriterGate(OCISvcCtx* svc) {
  WriterGate* g = svc->gate;
  std::unique_lock<std::mutex> lock(g->mu);
  if (!g->taken) {
    g->taken = true;
    return true;
  }
  WriterGate::Waiter me;
  g->waiting.push_back(&me);
  // The wait releases the mutex and takes it again before returning. The flag is tested once more
  // at the deadline, so a handover that comes just in time counts as success and the gate is not
  // lost.
  if (me.cv.wait_for(lock, kWriterWait, [&me] { return me.admitted; })) return true;
  // The mutex is held and admitted is false, so nobody has popped this entry and the search is
  // sure to find it.
  g->waiting.erase(std::find(g->waiting.begin(), g->waiting.end(), &me));
  return false;
}

}  // namespace

// Returns at once for a service context that has no gate because no store was opened. Otherwise
// the caller must hold the gate, as nothing here checks that it does.
void LeaveWriterGate(OCISvcCtx* svc) {
  WriterGate* g = svc->gate;
  if (!g) return;
  std::lock_guard<std::mutex> lock(g->mu);
  if (g->waiting.empty()) {
    g->taken = false;
    return;
  }
  // Handed over: the gate stays taken by the next writer.
  WriterGate::Waiter* next = g->waiting.front();
  g->waiting.pop_front();
  next->admitted = true;
  // Notified while the mutex is held: once it is free, the waiter may return and take its
  // condition variable with it.
  next->cv.notify_one();
}

// Does nothing when the connection is open already. The order matters: the tables must exist
// before the declarations are checked against them, and the gate is set before a transaction can
// ask for it.
sword OpenStore(OCISvcCtx* svc, OCIError* err) {
  if (svc->store) return OCI_SUCCESS;
  Database* db = svc->srv->db;
  if (sqlite3_open_v2(db->storePath.c_str(), &svc->store,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually leaves a handle even when opening fails. The message is read from it first,
    // then it is closed and cleared so that a later call tries again.
    sword rc = DbFail(err, svc->store, "open");
    sqlite3_close_v2(svc->store);
    svc->store = nullptr;
    return rc;
  }
  // The same ten seconds as kWriterWait, in milliseconds, for locks held by other processes.
  sqlite3_busy_timeout(svc->store, 10000);
  svc->gate = GateOf(db->storePath);
  // With a write-ahead log, readers go on reading the last committed state while a writer is
  // active. The result is not checked, so a store that cannot switch stays in its present mode.
  sqlite3_exec(svc->store, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (sqlite3_exec(svc->store, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return DbFail(err, svc->store, "schema");
  if (sword rc = DictionaryViews(svc, err)) return rc;
  // The declared queue tables and queues, as the dictionary views show them.
  // Written only when the store does not hold them yet, so that a logon
  // does not wait for another session's write transaction.
  if (!WriteDeclarations(svc, db, false)) {
    // Takes the write lock at once, without passing the gate, so another writer is waited for
    // through SQLite's busy timeout.
    if (sqlite3_exec(svc->store, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return DbFail(err, svc->store, "declare queues");
    bool ok = WriteDeclarations(svc, db, true);
    if (!ok || sqlite3_exec(svc->store, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sword rc = DbFail(err, svc->store, "declare queues");
      sqlite3_exec(svc->store, "ROLLBACK", nullptr, nullptr, nullptr);
      return rc;
    }
  }
  return OCI_SUCCESS;
}

// Called before each write; within an open transaction it returns at once, so several writes share
// one transaction. The gate is taken before SQLite's lock and given back if BEGIN fails, or later
// writers would wait for nothing.
sword BeginWrite(OCISvcCtx* svc, OCIError* err) {
  if (svc->inTxn) return OCI_SUCCESS;
  if (!svc->store) return DbFail(err, nullptr, "begin");
  if (!EnterWriterGate(svc))
    return Fail(err, 54, "resource busy and acquire with NOWAIT specified or timeout expired (%s)", "begin");
  if (sqlite3_exec(svc->store, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sword rc = DbFail(err, svc->store, "begin");
    LeaveWriterGate(svc);
    return rc;
  }
  svc->inTxn = true;
  // A new serial tells LOB locks of this transaction from older marks by the same service context.
  ++svc->serial;
  return OCI_SUCCESS;
}

// Without an open transaction this succeeds and leaves the gate alone, which keeps it from opening
// a gate that another writer holds.
sword EndTxn(OCISvcCtx* svc, OCIError* err, bool commit) {
  if (!svc->inTxn) return OCI_SUCCESS;
  svc->inTxn = false;
  ++svc->serial;  // locks of the ended transaction lapse
  if (sqlite3_exec(svc->store, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sword rc = DbFail(err, svc->store, commit ? "commit" : "rollback");
    // A failed COMMIT can leave the transaction open, so it is rolled back before the gate passes
    // on; the next writer would otherwise still find the store locked.
    sqlite3_exec(svc->store, "ROLLBACK", nullptr, nullptr, nullptr);
    LeaveWriterGate(svc);
    return rc;
  }
  LeaveWriterGate(svc);
  return OCI_SUCCESS;
}

// A locator with id 0 carries its contents itself and needs no connection, so svc may be null for
// it. Otherwise the row is read; a missing row clears ok, while an empty value is a success.
std::string LobContents(OCISvcCtx* svc, const OCILobLocator* loc, bool* ok) {
  *ok = true;
  if (loc->id == 0) return loc->data;
  Stmt st;
  if (!svc || !svc->store ||
      sqlite3_prepare_v2(svc->store, "SELECT data FROM lobs WHERE id=?", -1, &st.s, nullptr) != SQLITE_OK) {
    *ok = false;
    return {};
  }
  sqlite3_bind_int64(st.s, 1, loc->id);
  if (sqlite3_step(st.s) != SQLITE_ROW) {
    *ok = false;
    return {};
  }
  // SQLite gives a null pointer for a blob of length zero, which is why null is taken as empty.
  // The bytes are copied because they go away with the statement.
  const void* p = sqlite3_column_blob(st.s, 0);
  int n = sqlite3_column_bytes(st.s, 0);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

// Replaces the whole value in the row the locator names. It begins no transaction itself, so
// without an open one SQLite commits the update at once.
sword StoreLob(OCISvcCtx* svc, OCIError* err, OCILobLocator* loc, const std::string& data) {
  Stmt st;
  if (sqlite3_prepare_v2(svc->store, "UPDATE lobs SET data=? WHERE id=?", -1, &st.s, nullptr) != SQLITE_OK)
    return DbFail(err, svc->store, "lob write");
  sqlite3_bind_blob(st.s, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.s, 2, loc->id);
  if (sqlite3_step(st.s) != SQLITE_DONE) return DbFail(err, svc->store, "lob write");
  return OCI_SUCCESS;
}

sword LoadPayload(OCISvcCtx* svc, OCIError* err, const OCIStmt* stmt, const OCIType* want,
                  void** instance, void** ind) {
  Database* db = svc->srv->db;
  std::string owner = stmt->owner.empty() ? svc->ses->user : stmt->owner;
  const QueueTableDecl* qt = FindQueueTable(db, owner, stmt->table);
  if (!qt) return Fail(err, 942, "table or view does not exist");
  const OCIType* t = PayloadType(db, qt);
  if (!t) return Fail(err, 4043, "object %s does not exist", qt->payload.c_str());
  if (want && want != t) return Fail(err, 21560, "argument tdo is null, invalid, or out of range");
  // The write lock is taken before the row is read, so no other writer can change the message
  // between the read and the end of the transaction.
  if (stmt->forUpdate)
    if (sword rc = BeginWrite(svc, err)) return rc;
  Stmt st;
  if (sqlite3_prepare_v2(svc->store, "SELECT payload FROM messages WHERE queue_table=? AND msgid=?",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return DbFail(err, svc->store, "select");
  std::string full = owner + "." + stmt->table;
  sqlite3_bind_text(st.s, 1, full.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, stmt->msgid.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_DONE) return OCI_NO_DATA;
  if (rc != SQLITE_ROW) return DbFail(err, svc->store, "select");
  // The blob belongs to the statement, so decoding has to finish while st is alive.
  Reader r{static_cast<const char*>(sqlite3_column_blob(st.s, 0)), nullptr};
  r.end = r.p + sqlite3_column_bytes(st.s, 0);
  DecodeCtx dc{svc, stmt->forUpdate};
  if (t->raw) {
    OCIRaw* raw = NewRaw();
    std::string b = r.Bytes();
    RawAssign(raw, b.data(), b.size());
    Register(raw, InstKind::Raw);
    *instance = raw;
    if (ind) *ind = nullptr;
  } else if (t->coll) {
    OCIColl* c = NewColl(t);
    DecodeColl(dc, r, c);
    Register(c, InstKind::Coll);
    *instance = c;
    // The indicator points into the instance itself and lasts no longer than it does; the same
    // holds for objects below.
    if (ind) *ind = &c->atomic;
  } else {
    ObjBody* o = NewObject(t);
    DecodeObj(dc, r, o);
    Register(o, InstKind::Object);
    *instance = o;
    if (ind) *ind = o->ind.data();
  }
  if (!r.ok) return Fail(err, 600, "internal error code, arguments: [stored payload of %s is damaged]", stmt->msgid.c_str());
  return OCI_SUCCESS;
}

}  // namespace ocis

using namespace ocis;

namespace {
sword EncodeFail(OCIError* err, const Writer& w) {
  if (w.overflow) return Fail(err, 1438, "value larger than specified precision allowed for this column");
  return Fail(err, 1115, "IO error writing LOB rows");
}
}  // namespace

sword ocis::StoreMessage(OCISvcCtx* svc, OCIError* err, const char* queue, const OCIType* tdo,
                         void* payload, void* ind, char msgid[33]) {
  if (!payload) return OCI_INVALID_HANDLE;
  return StoreMessageEx(svc, err, queue, tdo, payload, ind, nullptr, msgid);
}

// Names are upper-cased and, without a dot, given the session user as owner: "rq" from SCOTT
// becomes "SCOTT.RQ". A name with a dot keeps the owner it states.
const QueueDecl* ocis::FindQueue(const Database* db, const std::string& sessionUser,
                                 const std::string& text, std::string* qualified) {
  std::string q = text;
  for (auto& c : q) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (q.find('.') == std::string::npos) q = sessionUser + "." + q;
  for (auto& d : db->queues)
    if (d.owner + "." + d.name == q) {
      if (qualified) *qualified = q;
      return &d;
    }
  return nullptr;
}

// The table name is split at its first dot, "SCOTT.RQT" into "SCOTT" and "RQT", so it has to carry
// its owner.
const QueueTableDecl* ocis::QueueTableOf(const Database* db, const QueueDecl* q) {
  std::string tOwner = q->table.substr(0, q->table.find('.'));
  std::string tName = q->table.substr(q->table.find('.') + 1);
  return FindQueueTable(db, tOwner, tName);
}

const OCIType* ocis::PayloadTypeOf(const Database* db, const QueueTableDecl* qt) {
  return PayloadType(db, qt);
}

// Checks and encoding come before BeginWrite, so a message refused by them neither waits for the
// gate nor opens a transaction. The inserted rows stay invisible to other sessions until EndTxn
// commits. A null payload is allowed here, unlike in StoreMessage, and is stored as SQL NULL.
sword ocis::StoreMessageEx(OCISvcCtx* svc, OCIError* err, const char* queue, const OCIType* tdo,
                           void* payload, void* ind, const MsgMeta* meta, char msgid[33]) {
  if (sword rc = CheckSvc(svc, err)) return rc;
  if (!queue || !msgid || !tdo) return OCI_INVALID_HANDLE;
  Database* db = svc->srv->db;
  std::string q;
  const QueueDecl* qd = FindQueue(db, svc->ses->user, queue, &q);
  if (!qd) return Fail(err, 24010, "QUEUE %s does not exist", q.c_str());
  const QueueTableDecl* qt = QueueTableOf(db, qd);
  // Types are compared by address, so tdo must be the very type object that the database hands
  // out.
  if (!qt || PayloadType(db, qt) != tdo) return Fail(err, 25215, "user_data type and queue type do not match");
  if (qd->exception) return Fail(err, 25207, "enqueue failed, queue %s is disabled from enqueueing", q.c_str());
  Writer w;
  bool null = payload == nullptr;
  if (null) {
  } else if (tdo->raw) {
    auto* raw = static_cast<OCIRaw*>(payload);
    w.Bytes(raw->buf, raw->len);
  } else if (tdo->coll) {
    if (!EncodeColl(svc, w, static_cast<OCIColl*>(payload))) return EncodeFail(err, w);
  } else {
    auto* o = static_cast<ObjBody*>(payload);
    if (o->magic != kObjMagic) return Fail(err, 21710, "argument is expecting a valid memory address of an object");
    // The caller's indicator overwrites the one inside the object, so the caller's object is
    // changed as well.
    if (ind) o->ind[0] = *static_cast<OCIInd*>(ind);
    if (!EncodeObj(svc, w, o)) return EncodeFail(err, w);
  }
  if (sword rc = BeginWrite(svc, err)) return rc;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Two 64-bit numbers at 16 hex digits each make 32 characters, and the closing zero fills the
  // 33rd. The generator belongs to the thread, so it needs no lock.
  snprintf(msgid, 33, "%016llX%016llX", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  MsgMeta defaults;
  const MsgMeta& m = meta ? *meta : defaults;
  Stmt st;
  if (sqlite3_prepare_v2(svc->store,
                         "INSERT INTO messages(msgid, queue, queue_table, state, priority, delay,"
                         " expiration, enq_time, correlation, exception_queue, sender_name,"
                         " sender_address, payload)"
                         " VALUES(?1,?2,?3,0,?4,?5,?6,datetime('now'),?7,?8,?9,?10,?11)",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return DbFail(err, svc->store, "enqueue");
  sqlite3_bind_text(st.s, 1, msgid, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, q.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 3, qd->table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st.s, 4, m.priority);
  sqlite3_bind_int(st.s, 5, m.delay);
  sqlite3_bind_int(st.s, 6, m.expiration);
  sqlite3_bind_text(st.s, 7, m.correlation.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 8, m.exceptionQueue.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 9, m.senderName.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 10, m.senderAddress.c_str(), -1, SQLITE_TRANSIENT);
  if (null)
    sqlite3_bind_null(st.s, 11);
  else
    sqlite3_bind_blob(st.s, 11, w.out.data(), static_cast<int>(w.out.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_DONE) return DbFail(err, svc->store, "enqueue");
  if (!m.recipients.empty()) {
    // An addressed message: a marker row, then one pending row per consumer.
    std::vector<std::pair<std::string, int>> rows{{"", 1}};
    for (auto& r : m.recipients) {
      // Consumer names are stored in upper case. The recipient "alpha" gives the rows ("", 1) and
      // ("ALPHA", 0).
      std::string u = r;
      for (auto& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      rows.push_back({u, 0});
    }
    for (auto& [who, state] : rows) {
      Stmt rs;
      if (sqlite3_prepare_v2(svc->store, "INSERT INTO recipients VALUES(?,?,?)", -1, &rs.s,
                             nullptr) != SQLITE_OK)
        return DbFail(err, svc->store, "enqueue");
      sqlite3_bind_text(rs.s, 1, msgid, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(rs.s, 2, who.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(rs.s, 3, state);
      if (sqlite3_step(rs.s) != SQLITE_DONE) return DbFail(err, svc->store, "enqueue");
    }
  }
  return OCI_SUCCESS;
}

// Decodes into *instance if that holds something of the right type, else into a new registered
// instance. LOB locators are left unlocked. False means the bytes ran out, and by then the
// instance has already been filled in part.
bool ocis::DecodePayload(OCISvcCtx* svc, const OCIType* t, const void* data, size_t n,
                         void** instance, void** ind) {
  Reader r{static_cast<const char*>(data), nullptr};
  r.end = r.p + n;
  DecodeCtx dc{svc, false};
  if (t->raw) {
    auto* raw = static_cast<OCIRaw*>(*instance);
    if (!raw) {
      raw = NewRaw();
      Register(raw, InstKind::Raw);
      *instance = raw;
    }
    std::string b = r.Bytes();
    RawAssign(raw, b.data(), b.size());
    if (ind) *ind = nullptr;
  } else if (t->coll) {
    OCIColl* c = NewColl(t);
    DecodeColl(dc, r, c);
    auto* old = static_cast<OCIColl*>(*instance);
    if (old && old->magic == kCollMagic && old->type == t) {
      // The new contents move into the caller's collection, whose address stays the same, and the
      // old ones are freed along with the temporary c.
      std::swap(old->elems, c->elems);
      old->atomic = c->atomic;
      FreeColl(c);
      c = old;
    } else {
      Register(c, InstKind::Coll);
      *instance = c;
    }
    if (ind) *ind = &c->atomic;
  } else {
    ObjBody* o = NewObject(t);
    DecodeObj(dc, r, o);
    auto* old = static_cast<ObjBody*>(*instance);
    if (old && old->magic == kObjMagic && old->type == t) {
      std::swap(old->slots, o->slots);
      // The swap exchanges the buffers too, so an indicator pointer from an earlier call is no
      // longer good and the caller must use the one set below.
      std::swap(old->ind, o->ind);
      FreeObject(o);
      o = old;
    } else {
      Register(o, InstKind::Object);
      *instance = o;
    }
    if (ind) *ind = o->ind.data();
  }
  return r.ok;
}

// Lets tests store a payload without going through the enqueue call; a null payload is refused by
// StoreMessage.
extern "C" sword ocisTestStorePayload(OCISvcCtx* svc, OCIError* err, const char* queue,
                                      OCIType* tdo, void* payload, void* ind, char msgid[33]) {
  ClearErr(err);
  return StoreMessage(svc, err, queue, tdo, payload, ind, msgid);
}
