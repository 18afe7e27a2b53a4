// The driver's query-file step: looks the query or the table up in the
// query file, takes its SQL text or table name, the database type and the
// connection values into the option slots, and reads the file's variables.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/qtsmaker/qdq/qdq.h"
#include "tools/qtsmaker/qtsmaker.h"

DBVariable* gFileVariables = nullptr;

namespace {

struct TypeRow {
  const char* keywords[2];
  int type;
  // Offsets of source, user and password in the block; 0 copies nothing.
  size_t source, user, password;
};

constexpr TypeRow kTypes[] = {
    {{"ODBC", "ODBC-UNIX"}, kOdbc, 120, 376, 409},
    {{"ORACLE", "ORA-UNIX"}, kOracle, 186, 120, 153},
    {{"SYB", "SYB-UNIX"}, kSybase, 182, 120, 151},
    {{"ORVIX", "ORVIX-UNIX"}, kOrvix, 120, 376, 409},
    {{"PLGN", "PLGN-UNIX"}, kPlgn, 120, 376, 409},
    {{"TAN_SQLMP", nullptr}, kSqlmp, 0, 0, 0},
    {{"SQLMX", nullptr}, kSqlmx, 0, 0, 0},
};

// A header text field: up to the next field or its NUL.
std::string Field(const char* block, size_t offset, size_t width) {
  return std::string(block + offset, strnlen(block + offset, width));
}

void TakeConnection(const char* block) {
  std::string keyword = Field(block, QIB_TYPE, QIB_TYPE_WIDTH);
  for (const TypeRow& r : kTypes) {
    if (keyword != r.keywords[0] && (!r.keywords[1] || keyword != r.keywords[1])) continue;
    giDBType = r.type;
    if (r.source == 0) return;
    SetSlot(kSource, Field(block, r.source, r.source == 120 || r.source == 134 ? 256 : 33),
            "the data source");
    SetSlot(kUser, Field(block, r.user, 33), "the user");
    std::string password = Field(block, r.password, 33);
    if (MYATOI(block) > 2) {
      std::string plain(password.size() + 1, '\0');
      DecodePassword(password.c_str(), plain.data());
      password = plain.c_str();
    }
    SetSlot(kPassword, password, "the password");
    return;
  }
}

// The main text of a block (SQL text or table name).
std::string MainText(const char* block, int size) {
  long length = MYATOL(block + QIB_MAIN_LENGTH);
  if (length < 0 || QIB_TEXT + length >= size) return {};
  return std::string(block + QIB_TEXT, static_cast<size_t>(length));
}

}  // namespace

void RunQueryFileStep() {
  const char* file = szParms[kQdqFile];
  char* block = nullptr;
  int size = 0;
  if (bArguments[kQuery]) {
    if (RetrieveQueryInfo(file, szParms[kQuery], szParms[kDatabase], nullptr, &size, &block) !=
        0) {
      Say("Information for query %s could not be retrieved from %s.\n", szParms[kQuery], file);
      EndRun(1);
    }
    SetSlot(kSql, MainText(block, size), "the SQL statement of the query");
    if (BuildDBQueryList(file, nullptr, nullptr, nullptr, nullptr, &gFileVariables, nullptr, 1) !=
        0)
      Say("Variable names could not be retrieved from %s.\n", file);
  } else {
    if (RetrieveDBTableInfo(file, szParms[kDatabase], szParms[kTable], nullptr, &size, &block) !=
        0) {
      Say("Information for table %s in database %s could not be retrieved from %s.\n",
          szParms[kTable], szParms[kDatabase], file);
      EndRun(1);
    }
    std::string table = MainText(block, size);
    std::memcpy(szParms[kTable], table.c_str(), std::min<size_t>(table.size(), kParmSize - 1));
    szParms[kTable][std::min<size_t>(table.size(), kParmSize - 1)] = '\0';
  }
  TakeConnection(block);
  std::free(block);
}
