// The engine-neutral side of a connection: a backend describes statements,
// tables and procedures as ColumnSpec lists, which columnlist.cpp turns into
// Column_Def records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dbu {

// PostgreSQL's own facts about a column's type (a domain resolved to its
// base type); category 0 means none (SQLite columns).
struct PgType {
  std::string name;   // pg_type.typname of the base type
  char category = 0;  // pg_type.typcategory
  int typmod = -1;    // the column's (or the domain's) type modifier
  int labelLength = 0;  // longest label of an enum
};

// One described column before it becomes a Column_Def.
struct ColumnSpec {
  std::string name;
  std::string declType;  // the declared or formatted SQL type
  bool notNull = false;
  uint32_t occurrences = 0;
  uint16_t structFlags = 0;
  PgType pg;
  // SQLite: the column is its table's row id under its own name (INTEGER
  // PRIMARY KEY of a table with row ids): a 64-bit integer, never null.
  bool rowId = false;
};

using ColumnSpecs = std::vector<ColumnSpec>;

// Result rows of a statement that was run, every value as text (NULL as an
// empty text).
using Rows = std::vector<std::vector<std::string>>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool DescribeQuery(const std::string& sql, ColumnSpecs& out, std::string& err) = 0;
  virtual bool DescribeTable(const std::string& table, ColumnSpecs& out, std::string& err) = 0;
  virtual bool DescribeProcedure(const std::string& proc, int directions, ColumnSpecs& out,
                                 std::string& err) = 0;
  // Runs one statement and collects at most maxRows rows (0: all of them).
  virtual bool Execute(const std::string& sql, uint32_t maxRows, Rows& out, std::string& err) = 0;
  virtual const char* DbmsName() const = 0;
  // Fractional digits of a TIMESTAMP or TIME declared without a precision.
  virtual int DefaultTimeFraction() const = 0;
};

// Open results: the backend, or null with the loader error pending
// (library_missing) or an error text.
struct OpenResult {
  std::unique_ptr<Backend> backend;
  bool library_missing = false;
  std::string error;
};

// writable: the file may be changed (it is still never created).
OpenResult OpenSqlite(const std::string& path, bool writable = false);
OpenResult OpenPostgres(const std::string& uri, const std::string& user,
                        const std::string& password);

// True for text that is empty or only blanks, tabs and line ends.
bool IsBlank(const std::string& s);

}  // namespace dbu
