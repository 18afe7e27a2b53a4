// The connection calls of the library: choosing the engine from the data
// source, describing statements, tables and procedures into Column_Def
// lists with malloc'd error texts, and running one statement for a map.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/backend.h"
#include "platform/dbutil/columnlist.h"

namespace {

using dbu::Backend;

// What ConnectToDB hands out as the opaque connection.
struct Connection {
  // Owned here, so deleting the Connection in DisconnectDB also destroys the backend.
  std::unique_ptr<Backend> backend;
};

// Makes a null C string an empty one, since std::string must not be built from null.
std::string Field(const char* s) { return s ? s : ""; }

// compare clamps to the length of s, so a source shorter than the prefix just compares unequal.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// s must not be null; RunQuery tests that first.
bool IsBlankText(const char* s) { return dbu::IsBlank(s); }

// The caller owns the malloc'd text. A null errText means the caller wants no message.
void SetError(char** errText, const std::string& text) {
  if (errText) *errText = dbu::HeapText(text);
}

// A PostgreSQL URI is passed on whole with user and password; anything else is taken as an SQLite
// path, and only there does writable matter.
dbu::OpenResult Open(const DBDefinition& def, bool writable) {
  std::string source = Field(def.connText[0]);
  if (StartsWith(source, "postgresql://") || StartsWith(source, "postgres://"))
    return dbu::OpenPostgres(source, Field(def.connText[1]), Field(def.connText[2]));
  // Drops the 7 characters of the prefix: sqlite:/abs/x.db becomes /abs/x.db, and a bare sqlite:
  // becomes empty and is refused below.
  if (StartsWith(source, "sqlite:")) source.erase(0, 7);
  if (source.empty()) {
    dbu::OpenResult r;
    r.error = "no data source was given";
    return r;
  }
  return dbu::OpenSqlite(source, writable);
}

int Connect(DBDefinition* def, void** conn, char** errText, bool writable) {
  // Outputs are cleared before any check, so a failed call leaves no stale pointer behind.
  if (errText) *errText = nullptr;
  if (conn) *conn = nullptr;
  if (!def || !conn) {
    SetError(errText, "no connection definition was given");
    return DBU_FAILED;
  }
  // strnlen keeps the read inside the fixed-size field even when the keyword fills it without a
  // terminator.
  std::string keyword(def->typeKeyword, strnlen(def->typeKeyword, sizeof def->typeKeyword));
  if (keyword != "ODBC-UNIX") {
    SetError(errText, "database type '" + keyword +
                          "' is not supported by this database utility library");
    return DBU_FAILED;
  }
  dbu::OpenResult r = Open(*def, writable);
  // Tested before the backend, which is null in this case too; errText stays null and the status
  // alone tells the caller to look at dlerror().
  if (r.library_missing) return DBU_LIBRARY_NOT_LOADED;  // dlerror() stays pending
  if (!r.backend) {
    SetError(errText, r.error);
    return DBU_FAILED;
  }
  *conn = new Connection{std::move(r.backend)};
  return DBU_OK;
}

// Rows as text: columns joined by the separator, each row closed by the end.
std::string JoinRows(const dbu::Rows& rows, const char* columnSep, const char* rowEnd) {
  // Rows {a, b} and {c, empty} with "|" and a newline give "a|b", newline, "c|", newline; no rows
  // give an empty text. Values are not escaped, so a separator inside a value looks like a real
  // one.
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i != 0) out += columnSep;
      out += row[i];
    }
    out += rowEnd;
  }
  return out;
}

// Shared tail of the three builders: checks, describe, convert.
template <typename Describe>
Column_Def* Build(const char* what, DBDefinition* def, void* conn, char** errText, int optionWord,
                  Describe describe) {
  // The name or statement is checked before describe runs, which lets the callers' lambdas turn
  // their char pointer into a std::string without a null test.
  if (errText) *errText = nullptr;
  auto* c = static_cast<Connection*>(conn);
  if (!c || !c->backend || !def) {
    SetError(errText, "not connected");
    return nullptr;
  }
  if (!what || !*what) {
    SetError(errText, "no statement or object name was given");
    return nullptr;
  }
  dbu::ColumnSpecs specs;
  std::string err;
  if (!describe(*c->backend, specs, err)) {
    SetError(errText, err);
    return nullptr;
  }
  // An empty spec list also fails here, with its reason in err.
  Column_Def* list = dbu::MakeColumnList(specs, c->backend->DbmsName(), optionWord,
                                         c->backend->DefaultTimeFraction(), err);
  if (!list) SetError(errText, err);
  return list;
}

}  // namespace

extern "C" {

QRX_EXPORT int ConnectToDB(DBDefinition* def, void** /*unused*/, void** conn, char** errText,
                           DB_SPECIAL_STRINGS* /*special*/) {
  return Connect(def, conn, errText, false);
}

// Differs from ConnectToDB only in asking for a writable database.
QRX_EXPORT int ConnectToDBForRun(DBDefinition* def, void** conn, char** errText) {
  return Connect(def, conn, errText, true);
}

// On success the caller owns *result. maxRows 0 asks for all rows, and null separators fall back
// to "|" and a newline.
QRX_EXPORT int RunQuery(const char* sql, void* conn, uint32_t maxRows, const char* columnSep,
                        const char* rowEnd, char** result, uint32_t* length, char** errText) {
  if (errText) *errText = nullptr;
  if (result) *result = nullptr;
  if (length) *length = 0;
  auto* c = static_cast<Connection*>(conn);
  if (!c || !c->backend || !result || !length) {
    SetError(errText, "not connected");
    return DBU_FAILED;
  }
  if (!sql || IsBlankText(sql)) {
    SetError(errText, "no SQL statement was given");
    return DBU_FAILED;
  }
  dbu::Rows rows;
  std::string err;
  if (!c->backend->Execute(sql, maxRows, rows, err)) {
    SetError(errText, err);
    return DBU_FAILED;
  }
  std::string text = JoinRows(rows, columnSep ? columnSep : "|", rowEnd ? rowEnd : "\n");
  // The length is reported in 32 bits, so a longer text is refused rather than cut.
  if (text.size() > UINT32_MAX) {
    SetError(errText, "the result is too large");
    return DBU_FAILED;
  }
  *result = static_cast<char*>(std::malloc(text.size() + 1));
  // Returned without an error text; *result is null and *length still 0.
  if (!*result) return DBU_NO_MEMORY;
  // Copies the terminator too, but *length leaves it out: "a|b" plus a newline reports 4.
  std::memcpy(*result, text.data(), text.size() + 1);
  *length = uint32_t(text.size());
  return DBU_OK;
}

// A null connection is harmless, as delete ignores it.
QRX_EXPORT void DisconnectDB(void* conn) { delete static_cast<Connection*>(conn); }

QRX_EXPORT Column_Def* BuildQueryDef(char* sql, DBDefinition* def, void* conn, char** errText,
                                     int optionWord) {
  return Build(sql, def, conn, errText, optionWord,
               [&](Backend& b, dbu::ColumnSpecs& s, std::string& e) {
                 return b.DescribeQuery(sql, s, e);
               });
}

QRX_EXPORT Column_Def* BuildTableDef(char* table, DBDefinition* def, void* conn, char** errText,
                                     int optionWord) {
  return Build(table, def, conn, errText, optionWord,
               [&](Backend& b, dbu::ColumnSpecs& s, std::string& e) {
                 return b.DescribeTable(table, s, e);
               });
}

QRX_EXPORT Column_Def* BuildProcedureDef(char* proc, DBDefinition* def, void* conn,
                                         char** errText, int directions, int optionWord) {
  return Build(proc, def, conn, errText, optionWord,
               [&](Backend& b, dbu::ColumnSpecs& s, std::string& e) {
                 return b.DescribeProcedure(proc, directions, s, e);
               });
}

}  // extern "C"
