// qtsmaker: describes a query, a table or a procedure of a database and
// writes the type tree script for it. main runs the steps in order: probe,
// options, checks, prompts, connection, column definitions, script.
#include <dlfcn.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/qtsmaker/dbqts.h"
#include "platform/qdq.h"
#include "tools/qtsmaker/qtsmaker.h"
#include "base/secrets.h"
#include "tools/qtsmaker/secrets.h"
#include "sysio/placement.h"

extern "C" {
__attribute__((visibility("default"))) int bArguments[kSlotCount];
__attribute__((visibility("default"))) char szParms[kSlotCount][kParmSize];
__attribute__((visibility("default"))) int giDBType;
}
DBVariable* gCommandVariables = nullptr;

void Say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

void EndRun(int status) {
  (void)std::fflush(stdout);
  std::exit(status);
}

// Values that do not fit a slot are refused rather than silently cut, since
// a cut SQL statement or path would describe or write something else.
void SetSlot(int slot, const std::string& text, const char* what) {
  if (text.size() >= kParmSize) {
    Say("The value of %s is longer than %d bytes.\n", what, kParmSize - 1);
    EndRun(1);
  }
  std::memcpy(szParms[slot], text.c_str(), text.size() + 1);
  bArguments[slot] = 1;
}

namespace {

struct ConnectionRoles {
  int type;
  const char* keyword;
  int text[3];  // slots of connection texts 1..3; -1 none
};

constexpr ConnectionRoles kRoles[] = {
    {kOdbc, "ODBC-UNIX", {kSource, kUser, kPassword}},
    {kOrvix, "ORVIX-UNIX", {kSource, kUser, kPassword}},
    {kPlgn, "PLGN-UNIX", {kSource, kUser, kPassword}},
    {kOracle, "ORA-UNIX", {kUser, kPassword, kSource}},
    {kSybase, "SYB-UNIX", {kUser, kPassword, kSource}},
    {kSqlmp, "TAN_SQLMP", {-1, -1, -1}},
    {kSqlmx, "SQLMX", {-1, -1, -1}},
};

void FillDefinition(DBDefinition& def) {
  std::memset(&def, 0, sizeof def);
  for (const ConnectionRoles& r : kRoles) {
    if (r.type != giDBType) continue;
    std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "%s", r.keyword);
    for (int i = 0; i < 3; ++i)
      if (r.text[i] >= 0) def.connText[i] = szParms[r.text[i]];
  }
}

void* Connect(DBDefinition& def, const int* found) {
  void* unused = nullptr;
  void* conn = nullptr;
  char* err = nullptr;
  DB_SPECIAL_STRINGS special;
  std::memset(&special, 0, sizeof special);
  int rc = ConnectToDB(&def, &unused, &conn, &err, &special);
  if (rc == DBU_LIBRARY_NOT_LOADED) {
    NoAdapterFound(found);
    Say("Failed to load library.\n");
    if (const char* why = dlerror()) Say("Error:\n%s\n", why);
    EndRun(1);
  }
  if (rc != 0) {
    Say("Connection to datasource %s failed.\n", base::MaskSecrets(szParms[kSource]).c_str());
    if (err) Say("Error: %s.\n", MaskDatabaseMessage(err, szParms[kPassword]).c_str());
    std::free(err);
    EndRun(1);
  }
  std::free(err);
  return conn;
}

// Substitutes one variable list; a result that no longer fits the
// statement's slot is refused, never cut.
void Substitute(DBVariable* list) {
  char* result = nullptr;
  if (SubstituteVars(list, szParms[kSql], &result) != 0 || !result) return;
  std::string text = result;
  std::free(result);
  if (text.size() >= kParmSize) {
    Say("The SQL statement is longer than %d bytes after variable substitution.\n",
        kParmSize - 1);
    EndRun(1);
  }
  SetSlot(kSql, text, "-s");
}

Column_Def* Describe(DBDefinition& def, void* conn, int word) {
  char* err = nullptr;
  Column_Def* cols;
  if (szParms[kSql][0]) {
    // Command-line values first, so that -v overrides the query file's.
    if (bArguments[kVariable]) Substitute(gCommandVariables);
    if (gFileVariables) Substitute(gFileVariables);
    cols = BuildQueryDef(szParms[kSql], &def, conn, &err, word);
  } else if (szParms[kTable][0]) {
    cols = BuildTableDef(szParms[kTable], &def, conn, &err, word);
  } else {
    cols = BuildProcedureDef(szParms[kProcedure], &def, conn, &err,
                             DBU_ARG_IN | DBU_ARG_OUT | DBU_ARG_INOUT, word);
  }
  if (!cols) {
    Say("Column definitions could not be accessed.\n");
    if (err)
      Say("Returned error was:\n%s\n", MaskDatabaseMessage(err, szParms[kPassword]).c_str());
    std::free(err);
    EndRun(1);
  }
  std::free(err);
  return cols;
}

const char* TypeName() {
  if (bArguments[kTypeName]) return szParms[kTypeName];
  if (bArguments[kTable]) return szParms[kTable];
  if (bArguments[kProcedure]) return szParms[kProcedure];
  return szParms[kQuery];
}

int Kind() {
  if (bArguments[kTable]) return QTS_KIND_TABLE;
  if (bArguments[kQuery] || bArguments[kSql]) return QTS_KIND_QUERY;
  return QTS_KIND_PROCEDURE;
}

// The writer's failures, each with its own message.
void ReportScriptFailure(int rc) {
  const char* qts = szParms[kQtsFile];
  switch (rc) {
    case QTS_CANNOT_CREATE: Say("QTS file %s could not be created.\n", qts); break;
    case QTS_FIXED_VARIABLE_BINARY:
      Say("QTS file %s was not produced: a variable-length binary column cannot be described "
          "in the fixed format.\n", qts);
      break;
    case QTS_FIXED_COMPLEX:
      Say("QTS file %s was not produced: a complex column cannot be described in the fixed "
          "format.\n", qts);
      break;
    default: Say("QTS file %s could not be written.\n", qts); break;
  }
  // The writer's reason: a folder or a name refused, or the step that failed.
  const std::string& why = LastScriptWriteError();
  if (!why.empty()) Say("Error: %s.\n", why.c_str());
}

// The files the program reads by name (the database it describes, the
// query file) are no place for its script: noted, the one placement
// refuses them as the output (sysio/placement.h).
void NoteReadFiles() {
  if (bArguments[kQdqFile]) sysio::NoteRunFile(szParms[kQdqFile], "query file it reads,");
  // The data source (-d) names a database file unless it is an address.
  std::string db = szParms[kSource];
  if (db.rfind("sqlite:", 0) == 0) db.erase(0, 7);
  if (!db.empty() && db.find("://") == std::string::npos) sysio::NoteRunFile(db, "database it describes,");
}

}  // namespace

int main(int argc, char** argv) {
  (void)std::setlocale(LC_CTYPE, "");  // the C locale stays when the environment names none we have
  // No option starts with "--", so the word cannot mean anything else.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    ShowUsage();
    return 0;
  }
  int found[kAdapterCount] = {};
  ProbeAdapters(found);
  ReadArguments(argc, argv);
  if (!CheckCmdSyntax()) EndRun(1);
  GetMissingParms(found);
  if (bArguments[kQdqFile]) {
    if (initializeQDQXML() != 0) {
      Say("The XML parser could not be initialised.\n");
      EndRun(1);
    }
    RunQueryFileStep();
  }
  DBDefinition def;
  FillDefinition(def);
  void* conn = Connect(def, found);
  int word = BuildOptionWord();
  Column_Def* cols = Describe(def, conn, word);
  NoteReadFiles();
  int rc = BuildDBTreeScript(TypeName(), cols, szParms[kQtsFile], szParms[kQttFile], Kind(), word);
  FreeColumnDefs(cols);
  FreeVariables(gCommandVariables);
  FreeVariables(gFileVariables);
  DisconnectDB(conn);
  if (rc != 0) {
    ReportScriptFailure(rc);
    EndRun(1);
  }
  Say("QTS file %s produced successfully.\n", szParms[kQtsFile]);
  EndRun(0);
}
