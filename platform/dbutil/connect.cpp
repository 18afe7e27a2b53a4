// The connection calls of the library: choosing the engine from the data
// source, and describing statements, tables and procedures into Column_Def
// lists with malloc'd error texts.
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/backend.h"
#include "platform/dbutil/columnlist.h"

namespace {

using dbu::Backend;

// What ConnectToDB hands out as the opaque connection.
struct Connection {
  std::unique_ptr<Backend> backend;
};

std::string Field(const char* s) { return s ? s : ""; }

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

void SetError(char** errText, const std::string& text) {
  if (errText) *errText = dbu::HeapText(text);
}

dbu::OpenResult Open(const DBDefinition& def) {
  std::string source = Field(def.connText[0]);
  if (StartsWith(source, "postgresql://") || StartsWith(source, "postgres://"))
    return dbu::OpenPostgres(source, Field(def.connText[1]), Field(def.connText[2]));
  if (StartsWith(source, "sqlite:")) source.erase(0, 7);
  if (source.empty()) {
    dbu::OpenResult r;
    r.error = "no data source was given";
    return r;
  }
  return dbu::OpenSqlite(source);
}

// Shared tail of the three builders: checks, describe, convert.
template <typename Describe>
Column_Def* Build(const char* what, DBDefinition* def, void* conn, char** errText, int optionWord,
                  Describe describe) {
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
  Column_Def* list = dbu::MakeColumnList(specs, c->backend->DbmsName(), optionWord,
                                         c->backend->DefaultTimeFraction(), err);
  if (!list) SetError(errText, err);
  return list;
}

}  // namespace

extern "C" {

QRX_EXPORT int ConnectToDB(DBDefinition* def, void** /*unused*/, void** conn, char** errText,
                           DB_SPECIAL_STRINGS* /*special*/) {
  if (errText) *errText = nullptr;
  if (conn) *conn = nullptr;
  if (!def || !conn) {
    SetError(errText, "no connection definition was given");
    return DBU_FAILED;
  }
  std::string keyword(def->typeKeyword, strnlen(def->typeKeyword, sizeof def->typeKeyword));
  if (keyword != "ODBC-UNIX") {
    SetError(errText, "database type '" + keyword +
                          "' is not supported by this database utility library");
    return DBU_FAILED;
  }
  dbu::OpenResult r = Open(*def);
  if (r.library_missing) return DBU_LIBRARY_NOT_LOADED;  // dlerror() stays pending
  if (!r.backend) {
    SetError(errText, r.error);
    return DBU_FAILED;
  }
  *conn = new Connection{std::move(r.backend)};
  return DBU_OK;
}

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
