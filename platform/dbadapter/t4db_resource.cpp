// The database adapter's resource entry: the resource manager calls it for
// an adapter object of kind 5. It serves a map's DBQUERY and DBLOOKUP
// functions: the query (property 322) runs on the database the database
// text (property 318) names, and the rows go to the adapter's output stream
// (property 320), values joined by '|', DBQUERY's rows each ended by a line
// feed, DBLOOKUP's one row without. Every call connects and disconnects, so
// nothing is held for a clean-up; statements run in autocommit.
#include <libgen.h>

#include <cstdlib>
#include <string>

#include "platform/dbadapter/database_text.h"
#include "platform/dbutil.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr.h"
#include "qrx_export.h"

namespace {

enum { kRoleDbLookup = 19, kRoleDbQuery = 20 };

thread_local std::string lastError;

int Fail(const std::string& text, const char** error) {
  lastError = text;
  if (error) *error = lastError.c_str();
  return -1;
}

std::string Text(VPIOBJ obj, int id) {
  const char* text = nullptr;
  return vpiPropertyGetText(obj, id, 0, &text, nullptr) == 0 && text ? text : "";
}

// The directory of the map the adapter's card belongs to.
std::string MapDirectory(VPIOBJ adapter) {
  VPIOBJ card = nullptr, map = nullptr;
  if (vpiAdaptGetCardObject(adapter, &card) != 0 || vpiCardGetMapObject(card, &map) != 0) return "";
  std::string path = Text(map, VPI_P_MAP_PATH);
  if (path.empty()) return "";
  return dirname(path.data());
}

// The connection of one call, closed on scope exit.
struct Connection {
  void* handle = nullptr;
  ~Connection() { DisconnectDB(handle); }
};

int Query(VPIOBJ adapter, int role, const char** error) {
  std::string sql = Text(adapter, VPI_P_QUERY);
  qrx::dbadapter::DatabaseTarget target;
  std::string problem;
  if (!qrx::dbadapter::ResolveDatabase(Text(adapter, VPI_P_COMMAND), MapDirectory(adapter), &target, &problem))
    return Fail(problem, error);
  DBDefinition def{};
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "%s", "ODBC-UNIX");
  def.connText[0] = target.source.data();
  def.connText[1] = target.user.data();
  def.connText[2] = target.password.data();
  Connection conn;
  char* err = nullptr;
  int rc = ConnectToDBForRun(&def, &conn.handle, &err);
  if (rc == DBU_LIBRARY_NOT_LOADED) return Fail("the database client library cannot be loaded", error);
  if (rc != DBU_OK) {
    std::string text = std::string("cannot connect: ") + (err ? err : "no reason given");
    std::free(err);
    return Fail(text, error);
  }
  char* rows = nullptr;
  uint32_t length = 0;
  bool lookup = role == kRoleDbLookup;
  rc = RunQuery(sql.c_str(), conn.handle, lookup ? 1 : 0, "|", lookup ? "" : "\n", &rows, &length, &err);
  if (rc != DBU_OK) {
    std::string text = err ? err : "out of memory";
    std::free(err);
    return Fail(text, error);
  }
  VPIOBJ out = nullptr;
  bool ok = vpiPropertyGetObject(adapter, VPI_P_OUTPUT_STREAM, 0, &out) == 0 && vpiStreamSetSize(out, 0) == 0 &&
            (length == 0 || vpiStreamWrite(out, rows, length) == 0) && vpiStreamSeek(out, 0, 0) == 0;
  std::free(rows);
  if (!ok) return Fail("the rows cannot be handed to the map", error);
  return 0;
}

}  // namespace

extern "C" QRX_EXPORT int t4db_resource(int isGet, RMOBJ adapter, uint8_t* status, const char** error) {
  lastError.clear();
  if (error) *error = nullptr;
  auto* a = static_cast<VPIOBJ>(adapter);
  int role = 0;
  if (a == nullptr || status == nullptr || vpiPropertyGetInteger(a, VPI_P_CONTEXT, 0, &role) != 0)
    return Fail("no adapter object or operation", error);
  // Clean-up calls have nothing to settle: every query ran in autocommit.
  if (*status == RM_STATUS_CLEANUP || *status == RM_STATUS_CLEANUP_FINAL) {
    *status = 0;
    return 0;
  }
  *status = 0;
  if (role != kRoleDbQuery && role != kRoleDbLookup)
    return Fail("the database adapter serves the dbquery and dblookup functions of map rules only", error);
  if (!isGet) return Fail("database functions read; nothing can be written to them", error);
  return Query(a, role, error);
}
