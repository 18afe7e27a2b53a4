// SQLite message store of one queue manager (see store.h).
#include "platform/kx/store.h"

namespace kx {
namespace {

// The message table; created in the file ("main") and in memory ("mem").
const char* kMsgSchema =
    "CREATE TABLE IF NOT EXISTS %s.msg("
    " arrival INTEGER PRIMARY KEY, queue TEXT NOT NULL, priority INTEGER NOT NULL,"
    " msgid BLOB NOT NULL, correlid BLOB NOT NULL, groupid BLOB NOT NULL,"
    " seq INTEGER NOT NULL, offs INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " state INTEGER NOT NULL, uow INTEGER NOT NULL, backout INTEGER NOT NULL,"
    " length INTEGER NOT NULL, md BLOB NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS %s.msg_order ON msg(queue, state, priority DESC, arrival);"
    "CREATE INDEX IF NOT EXISTS %s.msg_msgid ON msg(queue, msgid);"
    "CREATE INDEX IF NOT EXISTS %s.msg_correlid ON msg(queue, correlid);"
    "CREATE INDEX IF NOT EXISTS %s.msg_group ON msg(queue, groupid, seq, offs);"
    "CREATE INDEX IF NOT EXISTS %s.msg_uow ON msg(uow) WHERE state <> 0;";

// Puts db in place of each "%s", so "%s.msg_order" becomes "mem.msg_order" for the memory
// database. The table after ON needs no prefix: SQLite looks for it in the index's own database.
std::string Schema(const char* db) {
  std::string out, s = kMsgSchema;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 's') {
      out += db;
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A row is found by its arrival number together with this flag, which picks the table; the number
// alone does not say where it is.
const char* Db(bool persistent) { return persistent ? "main" : "mem"; }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so s need not outlive the call.
void BindBlob(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_blob(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// SQLite gives a null pointer for a blob of no bytes, which becomes an empty string here.
std::string ColumnBlob(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// The columns of kRowColumns, then 1 for the file and 0 for memory.
const char* kRowColumns =
    "SELECT arrival, priority, msgid, correlid, groupid, seq, offs, flags, backout, length, ";

// The indexes follow the order of kRowColumns; column 10 is the 1 or 0 that Fetch and Scan append.
// A column added there must be added here too. The message data is not read, only its length.
MsgRow ReadRow(sqlite3_stmt* st) {
  MsgRow r;
  r.ref.arrival = sqlite3_column_int64(st, 0);
  r.priority = sqlite3_column_int(st, 1);
  r.msgid = ColumnBlob(st, 2);
  r.correlid = ColumnBlob(st, 3);
  r.groupid = ColumnBlob(st, 4);
  r.seq = sqlite3_column_int(st, 5);
  r.offs = sqlite3_column_int(st, 6);
  r.flags = sqlite3_column_int(st, 7);
  r.backout = sqlite3_column_int(st, 8);
  r.length = sqlite3_column_int64(st, 9);
  r.ref.persistent = sqlite3_column_int(st, 10) != 0;
  return r;
}

// SQLite calls this after a commit to the log with the log's size in pages. The size is only
// noted; Flush decides when to checkpoint.
int WalHook(void* arg, sqlite3*, const char*, int pages) {
  *static_cast<int*>(arg) = pages;
  return SQLITE_OK;
}

}  // namespace

// Opens the file, attaches the memory database, creates the tables and settles leftover work. On
// failure it returns null with *error set, and the destructor closes whatever was opened.
std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
  std::unique_ptr<Store> s(new Store());
  if (sqlite3_open_v2(path.c_str(), &s->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    *error = s->db_ ? sqlite3_errmsg(s->db_) : "cannot open";
    return nullptr;
  }
  // A lock held by another connection is waited for up to 5 seconds before a statement fails as
  // busy.
  sqlite3_busy_timeout(s->db_, 5000);
  // Automatic checkpoints are turned off because Flush runs them. The memory tables start empty on
  // each open, so non-persistent messages do not outlive the process and only main.msg needs
  // recovery: unfinished puts (state 1) are deleted, and unfinished gets (state 2) come back with
  // one more back-out.
  std::string setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=0;"
      "ATTACH DATABASE ':memory:' AS mem;"
      "CREATE TABLE IF NOT EXISTS main.queue(name TEXT PRIMARY KEY, def_persistence INTEGER,"
      " def_priority INTEGER, max_depth INTEGER, max_msg_length INTEGER,"
      " put_inhibited INTEGER, get_inhibited INTEGER);"
      "CREATE TABLE IF NOT EXISTS main.setting(key TEXT PRIMARY KEY, value TEXT);" +
      Schema("main") + Schema("mem") +
      // Work left open by a daemon that ended without settling it is backed out.
      "BEGIN;"
      "DELETE FROM main.msg WHERE state = 1;"
      "UPDATE main.msg SET state = 0, uow = 0, backout = backout + 1 WHERE state = 2;"
      "COMMIT;";
  if (!s->Exec(setup.c_str())) {
    *error = s->last_error();
    return nullptr;
  }
  sqlite3_wal_hook(s->db_, WalHook, &s->wal_pages_);
  return s;
}

// The statements go first, because sqlite3_close refuses to close a connection that still has
// some. A transaction still open is rolled back.
Store::~Store() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

// SQLite keeps the message of the latest failed call, so read it before making another call on the
// connection.
std::string Store::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

bool Store::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Returns a statement for this text, ready for binding, or null when it does not compile. The
// cache owns it, so callers must not finalize it. Two users of the same text and slot share one
// statement: the first must be finished with it before the second asks.
sqlite3_stmt* Store::Prepare(const std::string& sql, int slot) {
  // A scan nested in another scan's callback may need the same text: each
  // nesting level has its own statement, so the outer one is not reset.
  std::string key = slot == 0 ? sql : sql + '\0' + std::to_string(slot);
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK)
    return nullptr;
  cache_[key] = st;
  return st;
}

// Runs a statement whose rows are not needed and resets it at once, so it does not stay active.
// True means it ran without error; an update or delete that matched no row also gives true.
bool Store::Step(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Joins the open transaction or begins one, so the work of many calls can share one commit and one
// sync. IMMEDIATE takes the write lock now, so a busy database shows here and not at a later
// write. The counter rises only when a transaction is begun.
bool Store::Work() {
  if (!sqlite3_get_autocommit(db_)) return true;
  if (!Exec("BEGIN IMMEDIATE")) return false;
  ++transaction_;
  return true;
}

// With WAL and synchronous FULL the commit syncs the log, which also makes
// every earlier frame durable. Checkpoints run here, after a synced commit,
// so committed work never sits only in an unsynced database file.
bool Store::Flush() {
  // With no transaction open there is nothing to make durable, which counts as success.
  if (sqlite3_get_autocommit(db_)) return true;
  if (!Exec("COMMIT")) {
    Failed();
    return false;
  }
  // The hook noted the size during the COMMIT above: 4000 pages are left alone, 4001 start a
  // checkpoint. PASSIVE does not wait for readers; pages it cannot copy stay in the log for a
  // later one.
  if (wal_pages_ > 4000) {
    sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    wal_pages_ = 0;
  }
  return true;
}

// Call after a failed write. Some errors make SQLite roll back the whole transaction, and
// autocommit is then on again: everything since BEGIN is gone, other sessions' work included, and
// that counts as a loss. If the transaction is still open, only the statement failed.
void Store::Failed() {
  if (sqlite3_get_autocommit(db_)) ++losses_;
}

std::vector<QueueDef> Store::LoadQueues() {
  std::vector<QueueDef> out;
  sqlite3_stmt* st = Prepare(
      "SELECT name, def_persistence, def_priority, max_depth, max_msg_length, put_inhibited,"
      " get_inhibited FROM main.queue ORDER BY name");
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    QueueDef q;
    q.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    q.def_persistence = sqlite3_column_int(st, 1);
    q.def_priority = sqlite3_column_int(st, 2);
    q.max_depth = sqlite3_column_int(st, 3);
    q.max_msg_length = sqlite3_column_int(st, 4);
    q.put_inhibited = sqlite3_column_int(st, 5) != 0;
    q.get_inhibited = sqlite3_column_int(st, 6) != 0;
    out.push_back(q);
  }
  if (st) sqlite3_reset(st);
  return out;
}

// Replaces the definition of the same name, if there is one. The values are bound by position and
// must follow the column order in Open.
bool Store::SaveQueue(const QueueDef& q) {
  sqlite3_stmt* st = Prepare("INSERT OR REPLACE INTO main.queue VALUES(?,?,?,?,?,?,?)");
  if (!st) return false;
  sqlite3_bind_text(st, 1, q.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 2, q.def_persistence);
  sqlite3_bind_int(st, 3, q.def_priority);
  sqlite3_bind_int(st, 4, q.max_depth);
  sqlite3_bind_int(st, 5, q.max_msg_length);
  sqlite3_bind_int(st, 6, q.put_inhibited);
  sqlite3_bind_int(st, 7, q.get_inhibited);
  return Step(st);
}

// Removes the definition and the queue's messages in any state, from both tables. It begins no
// transaction, so the three deletes stand or fall together only inside one opened by Work.
bool Store::DeleteQueue(const std::string& name) {
  for (const char* sql : {"DELETE FROM main.queue WHERE name = ?", "DELETE FROM main.msg WHERE queue = ?",
                          "DELETE FROM mem.msg WHERE queue = ?"}) {
    sqlite3_stmt* st = Prepare(sql);
    if (!st) return false;
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (!Step(st)) return false;
  }
  return true;
}

// A missing key, a null value and a failed read all give an empty string.
std::string Store::GetSetting(const std::string& key) {
  sqlite3_stmt* st = Prepare("SELECT value FROM main.setting WHERE key = ?");
  std::string v;
  if (!st) return v;
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_reset(st);
  return v;
}

bool Store::SetSetting(const std::string& key, const std::string& value) {
  sqlite3_stmt* st = Prepare("INSERT OR REPLACE INTO main.setting VALUES(?, ?)");
  if (!st) return false;
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
  return Step(st);
}

// Counts messages in every state, as the depth kept by Put does. A queue may appear in both halves
// of the union, hence the +=: 3 in the file and 2 in memory give 5. A queue without messages has
// no entry.
std::map<std::string, int64_t> Store::CountByQueue() {
  std::map<std::string, int64_t> out;
  sqlite3_stmt* st = Prepare(
      "SELECT queue, count(*) FROM main.msg GROUP BY queue UNION ALL "
      "SELECT queue, count(*) FROM mem.msg GROUP BY queue");
  while (st && sqlite3_step(st) == SQLITE_ROW)
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] += sqlite3_column_int64(st, 1);
  if (st) sqlite3_reset(st);
  return out;
}

// Gives 0 for an empty table. The memory table is not looked at; it is empty after Open.
int64_t Store::MaxArrival() {
  sqlite3_stmt* st = Prepare("SELECT coalesce(max(arrival), 0) FROM main.msg");
  int64_t v = 0;
  if (st && sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  if (st) sqlite3_reset(st);
  return v;
}

// The 15 values follow the column order of kMsgSchema. The arrival number is the primary key, so a
// number already in the same table makes the insert fail.
bool Store::Insert(const std::string& queue, const MsgRow& row, int state, int64_t uow,
                   const std::string& md, const std::string& data) {
  sqlite3_stmt* st = Prepare(std::string("INSERT INTO ") + Db(row.ref.persistent) +
                             ".msg VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, row.ref.arrival);
  sqlite3_bind_text(st, 2, queue.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, 3, row.priority);
  BindBlob(st, 4, row.msgid);
  BindBlob(st, 5, row.correlid);
  BindBlob(st, 6, row.groupid);
  sqlite3_bind_int(st, 7, row.seq);
  sqlite3_bind_int(st, 8, row.offs);
  sqlite3_bind_int(st, 9, row.flags);
  sqlite3_bind_int(st, 10, state);
  sqlite3_bind_int64(st, 11, uow);
  sqlite3_bind_int(st, 12, row.backout);
  // The length is taken from the data itself; row.length is not used.
  sqlite3_bind_int64(st, 13, static_cast<int64_t>(data.size()));
  BindBlob(st, 14, md);
  // The message data may be large, so it is bound without a copy; it outlives the step below.
  sqlite3_bind_blob64(st, 15, data.data(), data.size(), SQLITE_STATIC);
  bool ok = Step(st);
  // The cached statement would otherwise keep a pointer to the caller's data after it is freed.
  sqlite3_clear_bindings(st);
  return ok;
}

// Finds the row in any state, reserved ones included. When it returns false the outputs are
// unchanged.
bool Store::Load(const RowRef& ref, std::string* md, std::string* data) {
  sqlite3_stmt* st =
      Prepare(std::string("SELECT md, data FROM ") + Db(ref.persistent) + ".msg WHERE arrival = ?");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, ref.arrival);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) {
    *md = ColumnBlob(st, 0);
    *data = ColumnBlob(st, 1);
  }
  sqlite3_reset(st);
  return found;
}

bool Store::Remove(const RowRef& ref) {
  sqlite3_stmt* st =
      Prepare(std::string("DELETE FROM ") + Db(ref.persistent) + ".msg WHERE arrival = ?");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, ref.arrival);
  return Step(st);
}

// Marks an available row as got by this unit of work. It stays in the table, hidden from Fetch and
// Scan, until SettleUow deletes it or makes it available again.
bool Store::Reserve(const RowRef& ref, int64_t uow) {
  sqlite3_stmt* st = Prepare(std::string("UPDATE ") + Db(ref.persistent) +
                             ".msg SET state = 2, uow = ? WHERE arrival = ? AND state = 0");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, uow);
  sqlite3_bind_int64(st, 2, ref.arrival);
  return Step(st);
}

// Reads one row if it is still available; false also covers a row reserved or removed since it was
// last seen.
bool Store::Fetch(const RowRef& ref, MsgRow* row) {
  sqlite3_stmt* st = Prepare(std::string(kRowColumns) + (ref.persistent ? "1" : "0") + " FROM " +
                             Db(ref.persistent) + ".msg WHERE arrival = ? AND state = 0");
  if (!st) return false;
  sqlite3_bind_int64(st, 1, ref.arrival);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) *row = ReadRow(st);
  sqlite3_reset(st);
  return found;
}

// Calls fn for each available message that matches, highest priority first and oldest first within
// a priority, across both tables. fn returns false to stop early. The position in c.after is
// exclusive: after (5, 120) come arrivals from 121 on at priority 5, then the lower priorities.
bool Store::Scan(const Criteria& c, const std::function<bool(const MsgRow&)>& fn) {
  // The text depends only on which criteria are set; values are bound.
  std::string where = " WHERE queue = ?1 AND state = 0";
  if (!c.msgid.empty()) where += " AND msgid = ?2";
  if (!c.correlid.empty()) where += " AND correlid = ?3";
  if (!c.groupid.empty()) where += " AND groupid = ?4";
  // Sequence number and offset are tested for being set, not for being nonzero: offset 0, a first
  // segment, is a real criterion.
  if (c.seq) where += " AND seq = ?5";
  if (c.offs) where += " AND offs = ?6";
  if (c.after) where += " AND (priority < ?7 OR (priority = ?7 AND arrival > ?8))";
  const char* cols = kRowColumns;
  // ORDER BY counts columns: 2 is priority, 1 is arrival. Numbered parameters let both halves
  // share one set of bound values.
  std::string sql = std::string(cols) + "1 FROM main.msg" + where + " UNION ALL " + cols +
                    "0 FROM mem.msg" + where + " ORDER BY 2 DESC, 1";
  // Gives each nesting level its own slot, 1 for the outermost scan and 2 for one run from its
  // callback. The destructor lowers the depth on every way out.
  struct Depth {
    int& d;
    ~Depth() { --d; }
  } depth{++scan_depth_};
  sqlite3_stmt* st = Prepare(sql, scan_depth_);
  if (!st) return false;
  sqlite3_bind_text(st, 1, c.queue.c_str(), -1, SQLITE_TRANSIENT);
  if (!c.msgid.empty()) BindBlob(st, 2, c.msgid);
  if (!c.correlid.empty()) BindBlob(st, 3, c.correlid);
  if (!c.groupid.empty()) BindBlob(st, 4, c.groupid);
  if (c.seq) sqlite3_bind_int(st, 5, *c.seq);
  if (c.offs) sqlite3_bind_int(st, 6, *c.offs);
  if (c.after) {
    sqlite3_bind_int(st, 7, c.after->first);
    sqlite3_bind_int64(st, 8, c.after->second);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!fn(ReadRow(st))) {
      // A stop asked for by fn is a success, so it must not look like an error to the return
      // below.
      rc = SQLITE_DONE;
      break;
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE;
}

// Commit: rows got (state 2) go, rows put (state 1) become available.
// Back-out: rows put go, rows got come back with one more back-out. The
// rows that go are counted per queue first, as depth changes.
bool Store::SettleUow(int64_t uow, bool commit, std::map<std::string, int64_t>* change) {
  // Adds to *change per queue. For a unit with 2 messages got and 3 put on one queue, commit gives
  // -2 and back-out gives -3: puts were counted in the depth when made, and gets lower it only
  // once committed.
  const std::string gone = commit ? "2" : "1";
  sqlite3_stmt* count = Prepare(
      "SELECT queue, count(*) FROM main.msg WHERE uow = ?1 AND state = " + gone +
      " GROUP BY queue UNION ALL SELECT queue, count(*) FROM mem.msg WHERE uow = ?1 AND state = " +
      gone + " GROUP BY queue");
  if (!count) return false;
  sqlite3_bind_int64(count, 1, uow);
  while (sqlite3_step(count) == SQLITE_ROW)
    (*change)[reinterpret_cast<const char*>(sqlite3_column_text(count, 0))] -=
        sqlite3_column_int64(count, 1);
  sqlite3_reset(count);
  const std::string kept = commit ? "state = 0, uow = 0 WHERE uow = ? AND state = 1"
                                  : "state = 0, uow = 0, backout = backout + 1 WHERE uow = ? AND state = 2";
  // A unit of work may hold rows in both tables. Nothing here begins or commits a transaction, so
  // after a failure the statements already run are still part of the caller's.
  for (const char* db : {"main", "mem"}) {
    for (const std::string& sql :
         {std::string("DELETE FROM ") + db + ".msg WHERE uow = ? AND state = " + gone,
          std::string("UPDATE ") + db + ".msg SET " + kept}) {
      sqlite3_stmt* st = Prepare(sql);
      if (!st) return false;
      sqlite3_bind_int64(st, 1, uow);
      if (!Step(st)) return false;
    }
  }
  return true;
}

}  // namespace kx
