// The message store of one queue manager: a SQLite file (WAL) holding its
// queue definitions and persistent messages, with an attached in-memory
// database of the same shape for non-persistent messages. Units of work are
// row states: 0 available, 1 put and not yet committed, 2 got and not yet
// committed; `uow` names the unit of work that owns a row in state 1 or 2.
// Opening the store backs out every unit of work left by an earlier daemon.
//
// Not thread-safe: the queue manager calls it under its engine lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx {

struct QueueDef {
  std::string name;
  int32_t def_persistence = 0;
  int32_t def_priority = 0;
  int32_t max_depth = 5000;
  int32_t max_msg_length = 104857600;
  bool put_inhibited = false;
  bool get_inhibited = false;
};

// Where a message row lives.
struct RowRef {
  int64_t arrival = 0;
  bool persistent = false;
};

// The indexed fields of a message, enough to choose it without its data.
struct MsgRow {
  RowRef ref;
  int32_t priority = 0;
  std::string msgid, correlid, groupid;  // 24 bytes each
  int32_t seq = 1, offs = 0, flags = 0, backout = 0;
  int64_t length = 0;
};

// A selection: empty ids and unset numbers match anything; `after` keeps to
// messages behind a browse position in priority-then-arrival order.
struct Criteria {
  std::string queue;
  std::string msgid, correlid, groupid;
  std::optional<int32_t> seq, offs;
  std::optional<std::pair<int32_t, int64_t>> after;  // (priority, arrival)
};

class Store {
 public:
  // Opens or creates the file; false with a message on failure.
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error);
  ~Store();

  // Transactions. Every change runs inside one long SQLite transaction that
  // Work opens when none is open; Flush commits it and syncs it to disk.
  // Steps of units of work need no commit of their own (a crash backs them
  // out anyway), so they stay in the open transaction until some change that
  // must last (a unit's commit, a persistent message outside syncpoint)
  // flushes it, together with whatever other connections did meanwhile.
  bool Work();
  bool Flush();
  // After a failed change: when SQLite gave the open transaction up, the
  // uncommitted steps of every unit of work went with it; losses() counts
  // such events so units of work can tell.
  void Failed();
  uint64_t losses() const { return losses_; }
  // The open transaction, numbered from 1 as Work begins them; 0 when none
  // is open. A change waiting for a flush sits in the transaction it names.
  uint64_t transaction() const { return sqlite3_get_autocommit(db_) ? 0 : transaction_; }

  std::vector<QueueDef> LoadQueues();
  bool SaveQueue(const QueueDef& q);
  bool DeleteQueue(const std::string& name);
  std::string GetSetting(const std::string& key);
  bool SetSetting(const std::string& key, const std::string& value);

  // Rows per queue in any state (the depth a put is checked against).
  std::map<std::string, int64_t> CountByQueue();
  int64_t MaxArrival();

  bool Insert(const std::string& queue, const MsgRow& row, int state, int64_t uow,
              const std::string& md, const std::string& data);
  bool Load(const RowRef& ref, std::string* md, std::string* data);
  bool Remove(const RowRef& ref);
  bool Reserve(const RowRef& ref, int64_t uow);  // state 0 -> 2
  // Available rows only, in priority-then-arrival order, until fn is false.
  bool Scan(const Criteria& c, const std::function<bool(const MsgRow&)>& fn);
  // The row when it is available (state 0), as it is now.
  bool Fetch(const RowRef& ref, MsgRow* row);
  // Settles a unit of work (commit or back-out); the rows each queue lost
  // are added to *depth_change as negative counts.
  bool SettleUow(int64_t uow, bool commit, std::map<std::string, int64_t>* depth_change);
  std::string last_error() const;

 private:
  Store() = default;
  sqlite3_stmt* Prepare(const std::string& sql, int slot = 0);
  bool Exec(const char* sql);
  bool Step(sqlite3_stmt* st);  // one statement that returns no rows
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
  int wal_pages_ = 0;
  uint64_t losses_ = 0;
  uint64_t transaction_ = 0;
  int scan_depth_ = 0;  // scans running (a callback may start another)
};

}  // namespace kx
