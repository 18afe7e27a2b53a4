// The driver's query-file step: looks the query or the table up in the
// query file, takes its SQL text or table name, the database type and the
// connection values into the option slots, and reads the file's variables.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qdq.h"
#include "tools/qtsmaker/qtsmaker.h"

// Turns a query or table name into what the connection and the description need. RunQueryFileStep
// fetches one flat block of characters, MainText cuts the SQL text or table name out of it, and
// TakeConnection maps its type keyword to giDBType and copies source, user and password into their
// slots. It runs after the prompts, which supply the names to look up, and before main fills the
// connection definition from those slots. gFileVariables outlives the step: Describe substitutes
// the list into the statement and main frees it.
DBVariable* gFileVariables = nullptr;

namespace {

// One database type with the keywords that select it; the second keyword may be null.
struct TypeRow {
  const char* keywords[2];
  int type;
  // Offsets of source, user and password in the block; 0 copies nothing.
  size_t source, user, password;
};

// The offsets follow from the field widths: an ODBC source of 256 bytes at 120 puts the user at
// 376, and 33 bytes more put the password at 409.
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

// The first matching row decides, and its values replace what the slots held, even with empty
// text. An unknown keyword changes nothing.
void TakeConnection(const char* block) {
  std::string keyword = Field(block, QIB_TYPE, QIB_TYPE_WIDTH);
  for (const TypeRow& r : kTypes) {
    // The null test comes first because comparing a std::string with a null pointer is undefined.
    if (keyword != r.keywords[0] && (!r.keywords[1] || keyword != r.keywords[1])) continue;
    giDBType = r.type;
    if (r.source == 0) return;
    SetSlot(kSource, Field(block, r.source, r.source == 120 || r.source == 134 ? 256 : 33),
            "the data source");
    SetSlot(kUser, Field(block, r.user, 33), "the user");
    std::string password = Field(block, r.password, 33);
    // A block whose leading number is above 2 holds the password encoded. The buffer has one byte
    // more than the encoded text, and assigning from c_str() drops the unused NULs at its end.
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
  // The length comes from the block itself, so it is checked against the block's size before the
  // cast. At least one byte must remain after the text: a length of exactly size - QIB_TEXT
  // already gives an empty result.
  if (length < 0 || QIB_TEXT + length >= size) return {};
  return std::string(block + QIB_TEXT, static_cast<size_t>(length));
}

// Why a look-up failed, on standard error (standard output keeps the
// program's own messages only).
void Explain(const char* file, int rc) {
  const char* why = nullptr;
  switch (rc) {
    // Two codes mean a failed open, since the look-ups pass on DBOpenFile's result while
    // BuildDBQueryList has its own.
    case QDQ_NOT_OPENED:
    case DB_FILE_OPEN_FAILED: why = "the file cannot be opened"; break;
    case QDQ_NO_QUERY: why = "no such query"; break;
    case QDQ_NO_DATABASE: why = "no such database"; break;
    case QDQ_READ_FAILED: why = "the file is damaged or cut short"; break;
    case QDQ_UNKNOWN_TYPE: why = "a database type this form does not know"; break;
    case QDQ_BAD_KEY_LINE: why = "a key line is missing or out of place"; break;
    case QDQ_NO_MEMORY: why = "out of memory"; break;
    case DB_LINE_TOO_LONG: why = "a line or name is too long"; break;
    case DB_END_OF_INPUT: why = "the file ends inside an element"; break;
    case QDQ_BAD_CONTENT: why = "unexpected content, a value too long for its field, or an XML "
                                "file that is not valid against its schema"; break;
    default: break;
  }
  if (why) (void)std::fprintf(stderr, "qtsmaker: %s: %s (%d)\n", file, why, rc);
  else (void)std::fprintf(stderr, "qtsmaker: %s: error %d\n", file, rc);
  // Only bad content can come from a schema problem, so the other codes stop here.
  if (rc != QDQ_BAD_CONTENT || file[0] == '\0') return;
  const char* home = std::getenv("QRX_HOME_DIR");
  // An unset or empty variable falls back to /etc, giving /etc/src/qdq.xsd.
  std::string schema = std::string(home && *home ? home : "/etc") + "/src/qdq.xsd";
  if (access(schema.c_str(), R_OK) != 0)
    (void)std::fprintf(stderr,
                       "qtsmaker: the schema of XML query files, %s, cannot be read (an installation "
                       "holds it as share/qrx/qdq.xsd; copy it there)\n",
                       schema.c_str());
}

}  // namespace

void RunQueryFileStep() {
  const char* file = szParms[kQdqFile];
  char* block = nullptr;
  int size = 0;
  // A given query name takes precedence; without one the table slot is looked up.
  if (bArguments[kQuery]) {
    if (int rc = RetrieveQueryInfo(file, szParms[kQuery], szParms[kDatabase], nullptr, &size,
                                   &block)) {
      Explain(file, rc);
      Say("Information for query %s could not be retrieved from %s.\n", szParms[kQuery], file);
      EndRun(1);
    }
    SetSlot(kSql, MainText(block, size), "the SQL statement of the query");
    // Only the variables are wanted, so the other lists are null. A failure here is reported but
    // does not end the run, unlike a failed look-up.
    if (BuildDBQueryList(file, nullptr, nullptr, nullptr, nullptr, &gFileVariables, nullptr, 1) !=
        0)
      Say("Variable names could not be retrieved from %s.\n", file);
  } else {
    if (int rc = RetrieveDBTableInfo(file, szParms[kDatabase], szParms[kTable], nullptr, &size,
                                     &block)) {
      Explain(file, rc);
      Say("Information for table %s in database %s could not be retrieved from %s.\n",
          szParms[kTable], szParms[kDatabase], file);
      EndRun(1);
    }
    // The name found in the block replaces the one that was searched for, so the description later
    // uses the file's own.
    std::string table = MainText(block, size);
    std::memcpy(szParms[kTable], table.c_str(), std::min<size_t>(table.size(), kParmSize - 1));
    szParms[kTable][std::min<size_t>(table.size(), kParmSize - 1)] = '\0';
  }
  // Has to precede the free, as the connection fields are read out of the block.
  TakeConnection(block);
  std::free(block);
}
