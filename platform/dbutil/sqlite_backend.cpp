// SQLite backend: opens the file (read-only unless a run asks to write),
// describes a statement by compiling it (never stepping it) and a table
// through pragma_table_xinfo with the name bound; runs one statement for a
// map's database functions, within the statement's deadline, caps and the
// host's stop (limits.h). libsqlite3 is loaded on first use.
#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dbutil/backend.h"
#include "platform/dbutil/limits.h"
#include "sysio/symbols.h"

namespace dbu {
namespace {

// The libsqlite3 functions this backend calls, looked up by name (sysio::LookUpSymbol).
struct SqliteApi {
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_busy_timeout) busy_timeout;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_bind_text) bind_text;
  decltype(&::sqlite3_column_count) column_count;
  decltype(&::sqlite3_column_name) column_name;
  decltype(&::sqlite3_column_decltype) column_decltype;
  decltype(&::sqlite3_column_database_name) column_database_name;
  decltype(&::sqlite3_column_table_name) column_table_name;
  decltype(&::sqlite3_column_origin_name) column_origin_name;
  decltype(&::sqlite3_column_text) column_text;
  decltype(&::sqlite3_column_int) column_int;
  decltype(&::sqlite3_table_column_metadata) table_column_metadata;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_progress_handler) progress_handler;
  decltype(&::sqlite3_busy_handler) busy_handler;
};

template <typename F>
bool Resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(sysio::LookUpSymbol(lib, name));
  return fn != nullptr;
}

// Loads the library once per process; null leaves dlerror() pending.
const SqliteApi* LoadApi() {
  static SqliteApi api;
  // Runs on many threads connect at once: one loads, the others wait for it.
  static std::mutex mu;
  static std::atomic<bool> loaded{false};
  if (loaded.load(std::memory_order_acquire)) return &api;
  std::lock_guard<std::mutex> g(mu);
  if (loaded.load(std::memory_order_relaxed)) return &api;
  const char* name = std::getenv("QRX_DBUTIL_SQLITE_LIBRARY");
  void* lib = dlopen(name && *name ? name : "libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  bool ok = Resolve(lib, "sqlite3_open_v2", api.open_v2) &&
            Resolve(lib, "sqlite3_close_v2", api.close_v2) &&
            Resolve(lib, "sqlite3_errmsg", api.errmsg) &&
            Resolve(lib, "sqlite3_busy_timeout", api.busy_timeout) &&
            Resolve(lib, "sqlite3_prepare_v2", api.prepare_v2) &&
            Resolve(lib, "sqlite3_finalize", api.finalize) &&
            Resolve(lib, "sqlite3_step", api.step) &&
            Resolve(lib, "sqlite3_bind_text", api.bind_text) &&
            Resolve(lib, "sqlite3_column_count", api.column_count) &&
            Resolve(lib, "sqlite3_column_name", api.column_name) &&
            Resolve(lib, "sqlite3_column_decltype", api.column_decltype) &&
            Resolve(lib, "sqlite3_column_database_name", api.column_database_name) &&
            Resolve(lib, "sqlite3_column_table_name", api.column_table_name) &&
            Resolve(lib, "sqlite3_column_origin_name", api.column_origin_name) &&
            Resolve(lib, "sqlite3_column_text", api.column_text) &&
            Resolve(lib, "sqlite3_column_int", api.column_int) &&
            Resolve(lib, "sqlite3_table_column_metadata", api.table_column_metadata) &&
            Resolve(lib, "sqlite3_column_bytes", api.column_bytes) &&
            Resolve(lib, "sqlite3_progress_handler", api.progress_handler) &&
            Resolve(lib, "sqlite3_busy_handler", api.busy_handler);
  if (!ok) return nullptr;
  loaded.store(true, std::memory_order_release);
  return &api;
}

// A compiled statement, finalized on scope exit.
class Statement {
 public:
  Statement(const SqliteApi* api, sqlite3_stmt* s) : api_(api), s_(s) {}
  ~Statement() { if (s_) api_->finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }
  sqlite3_stmt* release() {
    sqlite3_stmt* s = s_;
    s_ = nullptr;
    return s;
  }

 private:
  const SqliteApi* api_;
  sqlite3_stmt* s_;
};

std::string Text(const unsigned char* t) { return t ? reinterpret_cast<const char*>(t) : ""; }

// How long a statement waits for another process's lock on the file, at most.
constexpr auto kBusyWait = std::chrono::milliseconds(5000);

// While a statement runs, the engine asks now and then whether to go on,
// and while the file is locked by another process, whether to wait on: both
// end with the statement's deadline or the host's stop (limits.h).
class StatementGuard {
 public:
  StatementGuard(const SqliteApi* api, sqlite3* db) : api_(api), db_(db), busyUntil_(sysio::Clock::now()) {
    api_->progress_handler(db_, 1000, &StatementGuard::Progress, this);
    api_->busy_handler(db_, &StatementGuard::Busy, this);
  }
  ~StatementGuard() {
    api_->progress_handler(db_, 0, nullptr, nullptr);
    api_->busy_timeout(db_, static_cast<int>(kBusyWait.count()));
  }
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;
  StatementBudget& budget() { return budget_; }

 private:
  static int Progress(void* self) {
    const StatementBudget& b = static_cast<StatementGuard*>(self)->budget_;
    return b.Stopping() || b.Expired() ? 1 : 0;
  }
  static int Busy(void* self, int count) {
    auto* g = static_cast<StatementGuard*>(self);
    if (count == 0) g->busyUntil_ = std::min(sysio::Clock::now() + kBusyWait, g->budget_.Deadline());
    if (Progress(self) != 0 || sysio::Clock::now() >= g->busyUntil_) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
  }
  const SqliteApi* api_;
  sqlite3* db_;
  StatementBudget budget_;
  sysio::Clock::time_point busyUntil_;
};

// SQLite names match without regard to the case of ASCII letters.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A name as an SQL identifier: in double quotes, its own quotes doubled.
std::string QuotedName(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

class SqliteBackend : public Backend {
 public:
  SqliteBackend(const SqliteApi* api, sqlite3* db) : api_(api), db_(db) {}
  ~SqliteBackend() override { api_->close_v2(db_); }

  bool DescribeQuery(const std::string& sql, ColumnSpecs& out, std::string& err) override;
  bool DescribeTable(const std::string& table, ColumnSpecs& out, std::string& err) override;
  bool DescribeProcedure(const std::string&, int, ColumnSpecs&, std::string& err) override {
    err = "stored procedures are not supported by SQLite";
    return false;
  }
  bool Execute(const std::string& sql, uint32_t maxRows, Rows& out, std::string& err) override;
  const char* DbmsName() const override { return "SQLite"; }
  int DefaultTimeFraction() const override { return 0; }

 private:
  bool NotNull(sqlite3_stmt* s, int col);
  bool IsRowId(sqlite3_stmt* s, int col);
  void MarkViewRowIds(const std::string& schema, const std::string& name, ColumnSpecs& out);
  std::string RowIdAlias(const std::string& schema, const std::string& table);
  bool HasColumn(const std::string& schema, const std::string& table, const char* column);
  sqlite3_stmt* PrepareBound(const char* sql, const std::string& a, const std::string& b, std::string& err);
  sqlite3_stmt* PrepareOne(const std::string& sql, const char* use, std::string& err);
  const SqliteApi* api_;
  sqlite3* db_;
};

// NOT NULL of a result column that comes straight from a table column.
bool SqliteBackend::NotNull(sqlite3_stmt* s, int col) {
  const char* db = api_->column_database_name(s, col);
  const char* table = api_->column_table_name(s, col);
  const char* origin = api_->column_origin_name(s, col);
  if (!table || !origin) return false;
  int notNull = 0;
  if (api_->table_column_metadata(db_, db, table, origin, nullptr, nullptr, &notNull, nullptr,
                                  nullptr) != SQLITE_OK)
    return false;
  return notNull != 0;
}

// A statement of ours with its two text parameters bound; null (err set)
// when it does not compile. The caller finalizes it.
sqlite3_stmt* SqliteBackend::PrepareBound(const char* sql, const std::string& a, const std::string& b,
                                          std::string& err) {
  sqlite3_stmt* raw = nullptr;
  if (api_->prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) {
    err = api_->errmsg(db_);
    if (raw) api_->finalize(raw);
    return nullptr;
  }
  api_->bind_text(raw, 1, a.c_str(), -1, SQLITE_TRANSIENT);
  api_->bind_text(raw, 2, b.c_str(), -1, SQLITE_TRANSIENT);
  return raw;
}

// The column that is the table's row id under a name of its own, "" when
// none is. SQLite makes a single-column INTEGER PRIMARY KEY the row id only
// in a table that has row ids and only when the key needs no index of its
// own (a DESC key and WITHOUT ROWID tables get one).
std::string SqliteBackend::RowIdAlias(const std::string& schema, const std::string& table) {
  std::string err;
  sqlite3_stmt* raw =
      PrepareBound("SELECT name, upper(trim(type)) FROM pragma_table_info(?1, ?2) WHERE pk > 0", table, schema, err);
  if (raw == nullptr) return "";
  Statement keys(api_, raw);
  std::string name;
  int count = 0;
  while (api_->step(raw) == SQLITE_ROW) {
    ++count;
    if (Text(api_->column_text(raw, 1)) == "INTEGER") name = Text(api_->column_text(raw, 0));
  }
  if (count != 1 || name.empty()) return "";
  raw = PrepareBound("SELECT 1 FROM pragma_index_list(?1, ?2) WHERE origin = 'pk'", table, schema, err);
  if (raw == nullptr) return "";
  Statement index(api_, raw);
  return api_->step(raw) == SQLITE_ROW ? "" : name;
}

// Whether a result column comes straight from a table's row id column.
bool SqliteBackend::IsRowId(sqlite3_stmt* s, int col) {
  const char* db = api_->column_database_name(s, col);
  const char* table = api_->column_table_name(s, col);
  const char* origin = api_->column_origin_name(s, col);
  if (!db || !table || !origin) return false;
  const std::string alias = RowIdAlias(db, table);
  if (!alias.empty()) return SameName(alias, origin);
  // The row id by one of its own names (rowid, _rowid_, oid), which SQLite
  // reports as a column "rowid" declared INTEGER; a real column of the table
  // may bear the name instead, and then it is that column.
  return SameName(origin, "rowid") && !HasColumn(db, table, "rowid");
}

// Whether the table has a declared column of that name.
bool SqliteBackend::HasColumn(const std::string& schema, const std::string& table, const char* column) {
  std::string err;
  sqlite3_stmt* raw = PrepareBound("SELECT name FROM pragma_table_info(?1, ?2)", table, schema, err);
  if (raw == nullptr) return false;
  Statement cols(api_, raw);
  while (api_->step(raw) == SQLITE_ROW)
    if (SameName(Text(api_->column_text(raw, 0)), column)) return true;
  return false;
}

// Compiles sql as exactly one statement. Text after the first statement is
// refused rather than silently dropped or run as well; `use` completes the
// refusal ("only one SQL statement may be <use>"). The caller finalizes the
// statement; on failure nothing is left to finalize.
sqlite3_stmt* SqliteBackend::PrepareOne(const std::string& sql, const char* use, std::string& err) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = api_->prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(api_, raw);
  if (rc != SQLITE_OK) {
    err = api_->errmsg(db_);
    return nullptr;
  }
  if (!raw) {
    err = "the text holds no SQL statement";
    return nullptr;
  }
  if (tail && !IsBlank(tail)) {
    err = std::string("only one SQL statement may be ") + use;
    return nullptr;
  }
  return stmt.release();
}

bool SqliteBackend::DescribeQuery(const std::string& sql, ColumnSpecs& out, std::string& err) {
  sqlite3_stmt* raw = PrepareOne(sql, "described", err);
  if (raw == nullptr) return false;
  Statement stmt(api_, raw);
  int n = api_->column_count(raw);
  if (n == 0) {
    err = "the statement returns no columns";
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const char* decl = api_->column_decltype(raw, i);
    ColumnSpec column{api_->column_name(raw, i), decl ? decl : "", NotNull(raw, i), 0, 0, {}};
    column.rowId = IsRowId(raw, i);
    out.push_back(std::move(column));
  }
  return true;
}

bool SqliteBackend::Execute(const std::string& sql, uint32_t maxRows, Rows& out, std::string& err) {
  sqlite3_stmt* raw = PrepareOne(sql, "run at a time", err);
  if (raw == nullptr) return false;
  Statement stmt(api_, raw);
  StatementGuard guard(api_, db_);
  int rc;
  int n = api_->column_count(raw);
  while ((rc = api_->step(raw)) == SQLITE_ROW) {
    if (maxRows != 0 && out.size() >= maxRows) continue;  // step on so the statement completes
    std::vector<std::string> row;
    row.reserve(size_t(n));
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      row.push_back(Text(api_->column_text(raw, i)));
      bytes += size_t(api_->column_bytes(raw, i));
    }
    if (!guard.budget().ChargeRow(bytes, err)) return false;
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    err = guard.budget().EndedWhy();
    if (err.empty()) err = api_->errmsg(db_);
    return false;
  }
  return true;
}

bool SqliteBackend::DescribeTable(const std::string& table, ColumnSpecs& out, std::string& err) {
  // A qualified name "schema.table" names an attached database's table.
  size_t dot = table.find('.');
  std::string schema = dot == std::string::npos ? "main" : table.substr(0, dot);
  std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  static const char kSql[] =
      "SELECT name, type, \"notnull\", hidden FROM pragma_table_xinfo(?1, ?2) ORDER BY cid";
  sqlite3_stmt* raw = nullptr;
  int rc = api_->prepare_v2(db_, kSql, -1, &raw, nullptr);
  Statement stmt(api_, raw);
  if (rc != SQLITE_OK) {
    err = api_->errmsg(db_);
    return false;
  }
  api_->bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  api_->bind_text(raw, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
  while ((rc = api_->step(raw)) == SQLITE_ROW) {
    if (api_->column_int(raw, 3) == 1) continue;  // hidden column of a virtual table
    out.push_back({Text(api_->column_text(raw, 0)), Text(api_->column_text(raw, 1)),
                   api_->column_int(raw, 2) != 0, 0, 0, {}});
  }
  if (rc != SQLITE_DONE) {
    err = api_->errmsg(db_);
    return false;
  }
  if (out.empty()) {
    err = "table " + table + " was not found";
    return false;
  }
  const std::string alias = RowIdAlias(schema, name);
  for (ColumnSpec& c : out) c.rowId = !alias.empty() && SameName(c.name, alias);
  if (alias.empty()) MarkViewRowIds(schema, name, out);
  return true;
}

// A view's columns carry no key of their own: one that shows a table's row
// id column is that row id, as a query over the view describes it. The view
// is compiled (never stepped) and each column asks where it comes from.
void SqliteBackend::MarkViewRowIds(const std::string& schema, const std::string& name, ColumnSpecs& out) {
  const std::string sql = "SELECT * FROM " + QuotedName(schema) + "." + QuotedName(name);
  sqlite3_stmt* raw = nullptr;
  if (api_->prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    if (raw) api_->finalize(raw);
    return;
  }
  Statement stmt(api_, raw);
  if (api_->column_count(raw) != static_cast<int>(out.size())) return;
  for (size_t i = 0; i < out.size(); ++i) {
    if (IsRowId(raw, static_cast<int>(i))) out[i].rowId = true;
  }
}

}  // namespace

OpenResult OpenSqlite(const std::string& path, bool writable) {
  OpenResult r;
  const SqliteApi* api = LoadApi();
  if (!api) {
    r.library_missing = true;
    return r;
  }
  sqlite3* db = nullptr;
  int rc = api->open_v2(path.c_str(), &db, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    r.error = db ? api->errmsg(db) : "out of memory";
    if (db) api->close_v2(db);
    return r;
  }
  api->busy_timeout(db, 5000);
  r.backend = std::make_unique<SqliteBackend>(api, db);
  return r;
}

}  // namespace dbu
