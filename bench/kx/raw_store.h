// The raw baseline of the queue-manager benchmarks: the rows a persistent
// put and a get write, inserted and deleted straight in SQLite with the
// daemon's own settings (WAL, full sync, the same table and indexes).
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

constexpr int kMessageBytes = 256;

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// The baseline: the rows a put and a get write, straight into SQLite.
// after_unit(u), when given, runs once unit u's rows are deleted.
void RawWorker(const std::string& path, int index, int units, int per_unit,
               const std::function<void(int)>& after_unit = nullptr) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  // The daemon's own settings: full sync, checkpoints every 4000 pages.
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=4000;");
  sqlite3_stmt *ins = nullptr, *sel = nullptr, *del = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO msg(queue, priority, msgid, correlid, groupid, seq, offs, flags, state, uow, backout, length, md, data) VALUES(?1, 0, randomblob(24), zeroblob(24), zeroblob(24), 1, 0, 0, 0, 0, 0, ?2, zeroblob(364), ?3)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT arrival FROM msg WHERE queue = ?1 AND state = 0 ORDER BY priority DESC, arrival LIMIT 1", -1, &sel, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM msg WHERE arrival = ?1", -1, &del, nullptr);
  std::string queue = "B" + std::to_string(index), data(kMessageBytes, 'm');
  for (int u = 0; u < units; ++u) {
    Exec(db, "BEGIN IMMEDIATE");
    for (int i = 0; i < per_unit; ++i) {
      sqlite3_bind_text(ins, 1, queue.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 2, kMessageBytes);
      sqlite3_bind_blob(ins, 3, data.data(), kMessageBytes, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    Exec(db, "COMMIT");
    Exec(db, "BEGIN IMMEDIATE");
    for (int i = 0; i < per_unit; ++i) {
      sqlite3_bind_text(sel, 1, queue.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(sel) == SQLITE_ROW) {
        sqlite3_bind_int64(del, 1, sqlite3_column_int64(sel, 0));
        sqlite3_step(del);
        sqlite3_reset(del);
      }
      sqlite3_reset(sel);
    }
    Exec(db, "COMMIT");
    if (after_unit) after_unit(u);
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_finalize(del);
  sqlite3_close(db);
}

void CreateRawStore(const std::string& raw_path) {
  sqlite3* db = nullptr;
  sqlite3_open(raw_path.c_str(), &db);
  Exec(db,
       "PRAGMA journal_mode=WAL;"
       "CREATE TABLE msg(arrival INTEGER PRIMARY KEY, queue TEXT, priority INTEGER, msgid BLOB,"
       " correlid BLOB, groupid BLOB, seq INTEGER, offs INTEGER, flags INTEGER, state INTEGER,"
       " uow INTEGER, backout INTEGER, length INTEGER, md BLOB, data BLOB);"
       "CREATE INDEX msg_order ON msg(queue, state, priority DESC, arrival);"
       "CREATE INDEX msg_msgid ON msg(queue, msgid);"
       "CREATE INDEX msg_correlid ON msg(queue, correlid);"
       "CREATE INDEX msg_group ON msg(queue, groupid, seq, offs);");
  sqlite3_close(db);
}

}  // namespace
