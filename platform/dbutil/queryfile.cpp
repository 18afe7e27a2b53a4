// Database parameters from a query file, for run-time callers: the run-time
// source and the plain password of one database, read by the same readers
// qtsmaker uses (all four forms). Safe on many threads at once: the readers
// keep nothing between calls, and the XML library is started once.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/columnlist.h"
#include "platform/qdq.h"
#include "xml_start.h"

namespace {

// Connection text indexes of user, password and the chosen source by type
// keyword, as the list readers fill them.
struct Roles {
  int user, password, source;
};

Roles RolesOf(const std::string& k) {
  if (k == "ORACLE" || k == "ORA-UNIX" || k == "MSSQLSVR" || k == "SYB" || k == "SYB-UNIX")
    return {0, 1, 2};
  if (k == "MSSQLSVR7") return {1, 2, 4};
  return {1, 2, 0};
}

std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" QRX_EXPORT int ExtractDBParms(const char* path, const char* dbName, char** user,
                                         char** password, char** connect) {
  if (user) *user = nullptr;
  if (password) *password = nullptr;
  if (connect) *connect = nullptr;
  if (!path) return DBU_FILE_NOT_OPENED;
  if (!dbName || !user || !password || !connect) return DBU_NOT_FOUND;
  DBDefinition* list = nullptr;
  // Started once for the process: runs on many threads read query files at
  // once, and a stop after each call would pull the library from under the
  // others. A library that cannot start fails only the XML form's read.
  qrxXmlKeepStarted();
  int rc = BuildDBQueryList(path, nullptr, &list, nullptr, nullptr, nullptr, nullptr, 1);
  if (rc != 0) {
    FreeDatabaseList(list);
    return rc == QDQ_NOT_OPENED ? DBU_FILE_NOT_OPENED : rc;
  }
  const DBDefinition* d = list;
  while (d && (!d->databaseName || std::strcmp(d->databaseName, dbName) != 0)) d = d->next;
  if (!d) {
    FreeDatabaseList(list);
    return DBU_NOT_FOUND;
  }
  Roles r = RolesOf(std::string(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword)));
  *user = dbu::HeapText(Text(d->connText[r.user]));
  *password = dbu::HeapText(Text(d->connText[r.password]));
  *connect = dbu::HeapText(Text(d->connText[r.source]));
  FreeDatabaseList(list);
  if (!*user || !*password || !*connect) {
    FreeExtractDBParms(*user, *password, *connect);
    *user = *password = *connect = nullptr;
    return DBU_NO_MEMORY;
  }
  return DBU_OK;
}

extern "C" QRX_EXPORT void FreeExtractDBParms(char* user, char* password, char* connect) {
  std::free(user);
  std::free(password);
  std::free(connect);
}
