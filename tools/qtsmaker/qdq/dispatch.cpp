// The four dispatchers: each opens the query file, recognises its form from
// the first bytes, calls the reader of that form and closes the file.
#include <cstring>
#include <string>

#include "tools/qtsmaker/qdq/blocks.h"

namespace {

// Tells four forms of query file apart by their first bytes and passes each call to the reader of
// that form. BuildDBQueryList hands out whole lists, while the three look-ups hand out one block
// of characters. In each, an OpenFile holds the descriptor and closes it on return, and Recognise
// seeks back to the start so that the reader sees the file from its first byte. The XML list
// reader and database look-up work from the path instead of the descriptor. A query or table
// look-up without a path goes straight to the 006_007 reader with the caller's text.
enum class Form { Keyword, Tagged, Xml, Binary };

Form Recognise(int* file) {
  // 19 bytes is the length of the longest marker, the one with \r\n: 5 + 2 + 9 + 3.
  char head[19];
  int n = DBReadFile(file, head, sizeof head);
  DBFileSeek(file, 0, 0);
  // An empty or unreadable file counts as binary, which also keeps bytes[0] below from being read
  // on an empty view.
  if (n <= 0) return Form::Binary;
  std::string_view bytes(head, static_cast<size_t>(n));
  if (bytes[0] == '[') return Form::Keyword;
  // These markers must be tried before the plain '<' test, since they start with '<' too. A file
  // shorter than a marker simply does not match, and a tagged start with another version number
  // falls through to the XML reader.
  for (const char* t : {"<QDQ>\r\n<VERSION>006", "<QDQ>\n<VERSION>006", "<QDQ>\r\n<VERSION>007",
                        "<QDQ>\n<VERSION>007"})
    if (bytes.substr(0, std::strlen(t)) == t) return Form::Tagged;
  return bytes[0] == '<' ? Form::Xml : Form::Binary;
}

// An open file that is closed on every way out.
struct OpenFile {
  // 0 stands for no open file. The destructor runs after a failed open as well, so the callers put
  // fd back to 0 before they return.
  int fd = 0;
  ~OpenFile() { DBCloseFile(&fd); }
};

// The XML reader fills the design-time source first; with a run flag the
// pair is exchanged, so that every form answers the run flag alike.
void ChooseRunSources(DBDefinition* list) {
  for (DBDefinition* d = list; d; d = d->next) {
    // strnlen bounds the read, so a keyword that fills its field without a NUL is still taken
    // correctly.
    std::string k(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
    int a = -1, b = -1;
    if (k == "ODBC" || k == "ODBC-UNIX" || k == "ORVIX" || k == "ORVIX-UNIX" ||
        k == "ORVIXHEXMOCLI" || k == "PLGN" || k == "PLGN-UNIX" || k == "OLEDB")
      a = 0, b = 3;
    else if (k == "ORACLE" || k == "ORA-UNIX" || k == "MSSQLSVR" || k == "SYB" || k == "SYB-UNIX")
      a = 2, b = 3;
    else if (k == "MSSQLSVR7")
      a = 4, b = 5;
    // Only the pointers change places, for example texts 2 and 3 for ORACLE. A keyword not listed
    // above leaves a at -1 and its texts untouched. A second pass over the same list would undo
    // the first.
    if (a >= 0) std::swap(d->connText[a], d->connText[b]);
  }
}

// The block the look-ups hand out never carries special strings.
void ClearSpecial(int rc, char* block) {
  if (rc == 0 && block) std::memset(block + QIB_SPECIAL, 0, QIB_SPECIAL_SIZE);
}

}  // namespace

// Callers may pass null for lists they do not want; the driver's query-file step asks for the
// variables alone.
QDQ_API int BuildDBQueryList(const char* path, DBQuery** queries, DBDefinition** databases,
                             KeyEntry** keys, DBColumnEntry** columns, DBVariable** variables,
                             DBTypeTreeEntry** typeTrees, int runFlag) {
  if (!path) return QDQ_MISSING_ARGUMENT;
  OpenFile f;
  if (DBOpenFile(path, 1, &f.fd) != 0) {
    f.fd = 0;
    // The cause of a failed open is folded into this one code, whereas the look-ups return
    // DBOpenFile's own result.
    return QDQ_NOT_OPENED;
  }
  switch (Recognise(&f.fd)) {
    case Form::Keyword:
      return ReadQDQFile_003_005(&f.fd, queries, databases, keys, columns, variables, typeTrees,
                                 runFlag);
    case Form::Tagged:
      return ReadQDQFile_006_007(&f.fd, queries, databases, keys, columns, variables, typeTrees,
                                 runFlag);
    case Form::Binary:
      return ReadQDQFile_000_002(&f.fd, queries, databases, keys, columns, variables, typeTrees,
                                 runFlag);
    case Form::Xml: {
      // This reader takes no run flag, so the exchange is done afterwards, and only if it
      // succeeded and the caller asked for the databases.
      int rc = XMLReadQDQFile(path, queries, databases, keys, columns, variables, typeTrees);
      if (rc == 0 && runFlag && databases) ChooseRunSources(*databases);
      return rc;
    }
  }
  return QDQ_BAD_CONTENT;
}

QDQ_API int RetrieveQueryInfo(const char* path, const char* queryName, const char* databaseName,
                              const char* text, int* size, char** block) {
  *block = nullptr;
  // Without a text, both the path and the query name are required. The database name is not
  // checked here and may be null.
  if (!text && (!path || !queryName)) return QDQ_MISSING_ARGUMENT;
  if (!path)
    return RetrieveQueryInfo_006_007(nullptr, nullptr, queryName, databaseName, text, nullptr, 0,
                                     0, size, block);
  OpenFile f;
  int rc = DBOpenFile(path, 1, &f.fd);
  if (rc != 0) {
    f.fd = 0;
    return rc;
  }
  switch (Recognise(&f.fd)) {
    case Form::Keyword:
      rc = RetrieveQueryInfo_003_005(path, &f.fd, queryName, databaseName, text, nullptr, 0, 0,
                                     size, block);
      break;
    case Form::Tagged:
      rc = RetrieveQueryInfo_006_007(path, &f.fd, queryName, databaseName, text, nullptr, 0, 0,
                                     size, block);
      break;
    case Form::Binary:
      rc = RetrieveQueryInfo_000_002(path, &f.fd, queryName, databaseName, text, nullptr, 0, 0,
                                     size, block);
      break;
    case Form::Xml:
      rc = XMLRetrieveQueryInfo(path, &f.fd, queryName, databaseName, text, nullptr, 0, 0, size,
                                block);
      break;
  }
  ClearSpecial(rc, *block);
  return rc;
}

// Works like RetrieveQueryInfo, except that the database name is the required one. tableName is
// handed on as writable, so pass a buffer and not a literal.
QDQ_API int RetrieveDBTableInfo(const char* path, const char* databaseName, char* tableName,
                                const char* text, int* size, char** block) {
  *block = nullptr;
  if (!text && (!path || !databaseName)) return QDQ_MISSING_ARGUMENT;
  if (!path)
    return RetrieveDBTableInfo_006_007(nullptr, nullptr, databaseName, tableName, text, nullptr,
                                       0, 0, size, block);
  OpenFile f;
  int rc = DBOpenFile(path, 1, &f.fd);
  if (rc != 0) {
    f.fd = 0;
    return rc;
  }
  switch (Recognise(&f.fd)) {
    case Form::Keyword:
      rc = RetrieveDBTableInfo_003_005(path, &f.fd, databaseName, tableName, text, nullptr, 0, 0,
                                       size, block);
      break;
    case Form::Tagged:
      rc = RetrieveDBTableInfo_006_007(path, &f.fd, databaseName, tableName, text, nullptr, 0, 0,
                                       size, block);
      break;
    case Form::Binary:
      rc = RetrieveDBTableInfo_000_002(path, &f.fd, databaseName, tableName, text, nullptr, 0, 0,
                                       size, block);
      break;
    case Form::Xml:
      rc = XMLRetrieveDBTableInfo(path, &f.fd, databaseName, tableName, text, nullptr, 0, 0,
                                  size, block);
      break;
  }
  ClearSpecial(rc, *block);
  return rc;
}

QDQ_API int RetrieveDBInfo(const char* path, char* databaseName, const char* extra, int* size,
                           char** block) {
  *block = nullptr;
  if (!path || !databaseName) return QDQ_MISSING_ARGUMENT;
  // Without a separate extra, "MYDB:x" is split into the name "MYDB" and the extra "x". The colon
  // is overwritten in the caller's buffer and stays so, even if the open then fails, and extra
  // points into that same buffer.
  if (!extra)
    if (char* colon = std::strchr(databaseName, ':')) {
      *colon = '\0';
      extra = colon + 1;
    }
  OpenFile f;
  int rc = DBOpenFile(path, 1, &f.fd);
  if (rc != 0) {
    f.fd = 0;
    return rc;
  }
  switch (Recognise(&f.fd)) {
    case Form::Keyword: return RetrieveInfo_003_005(&f.fd, databaseName, extra, size, block);
    case Form::Tagged: return RetrieveInfo_006_007(&f.fd, databaseName, extra, size, block);
    case Form::Binary: return RetrieveInfo_000_002(&f.fd, databaseName, extra, size, block);
    case Form::Xml: return XMLRetrieveDBInfo(path, databaseName, extra, size, block);
  }
  return QDQ_BAD_CONTENT;
}
