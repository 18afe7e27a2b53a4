// The four dispatchers: each opens the query file, recognises its form from
// the first bytes, calls the reader of that form and closes the file.
#include <cstring>
#include <string>

#include "platform/qdq/blocks.h"

namespace qdq {
namespace {

// The XML reader fills the design-time source first; with a run flag the
// pair is exchanged, so that every form answers the run flag alike.
void ChooseRunSources(DBDefinition* list) {
  // The strings swapped are pointers inside each definition, so nothing is copied. For "ORACLE"
  // slots 2 and 3 change places, for "MSSQLSVR7" slots 4 and 5.
  for (DBDefinition* d = list; d; d = d->next) {
    // strnlen stops at the array's end, so a keyword that fills the field without a terminator is
    // still read within bounds.
    std::string k(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
    int a = -1, b = -1;
    if (k == "ODBC" || k == "ODBC-UNIX" || k == "ORVIX" || k == "ORVIX-UNIX" ||
        k == "ORVIXHEXMOCLI" || k == "PLGN" || k == "PLGN-UNIX" || k == "OLEDB")
      a = 0, b = 3;
    else if (k == "ORACLE" || k == "ORA-UNIX" || k == "MSSQLSVR" || k == "SYB" || k == "SYB-UNIX")
      a = 2, b = 3;
    else if (k == "MSSQLSVR7")
      a = 4, b = 5;
    // A keyword in none of the groups leaves a at -1, and its sources stay as the reader filled
    // them.
    if (a >= 0) std::swap(d->connText[a], d->connText[b]);
  }
}

// Gives a reader that works from the open descriptor the common signature with a path, so that it
// fits in the table beside the XML reader.
template <auto Reader>
int ListWithFile(const char*, int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                 DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t, int runFlag) {
  return Reader(file, q, d, k, c, v, t, runFlag);
}

// The XML reader opens the path itself, so the descriptor the dispatcher opened goes unused here.
int XmlList(const char* path, int*, DBQuery** q, DBDefinition** d, KeyEntry** k,
            DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t, int runFlag) {
  int rc = XMLReadQDQFile(path, q, d, k, c, v, t);
  // The exchange waits for a successful read and for a caller that asked for databases; d may be
  // null.
  if (rc == 0 && runFlag && d) ChooseRunSources(*d);
  return rc;
}

template <auto Reader>
int InfoWithFile(const char*, int* file, const char* db, const char* extra, int* size,
                 char** block) {
  return Reader(file, db, extra, size, block);
}

int XmlInfo(const char* path, int*, const char* db, const char* extra, int* size, char** block) {
  return XMLRetrieveDBInfo(path, db, extra, size, block);
}

// In the order of Form.
const FormReaders kReaders[] = {
    {ListWithFile<ReadQDQFile_003_005>, RetrieveQueryInfo_003_005, RetrieveDBTableInfo_003_005,
     InfoWithFile<RetrieveInfo_003_005>},
    {ListWithFile<ReadQDQFile_006_007>, RetrieveQueryInfo_006_007, RetrieveDBTableInfo_006_007,
     InfoWithFile<RetrieveInfo_006_007>},
    {XmlList, XMLRetrieveQueryInfo, XMLRetrieveDBTableInfo, XmlInfo},
    {ListWithFile<ReadQDQFile_000_002>, RetrieveQueryInfo_000_002, RetrieveDBTableInfo_000_002,
     InfoWithFile<RetrieveInfo_000_002>},
};

// An open file that is closed on every way out.
struct OpenFile {
  // 0 stands for "not open", the value at which DBCloseFile does nothing.
  int fd = 0;
  int rc = 0;
  explicit OpenFile(const char* path) {
    rc = DBOpenFile(path, 1, &fd);
    if (rc != 0) fd = 0;
  }
  // Readers get the address of fd. One that closes the file through DBCloseFile also sets fd to 0,
  // so this second close cannot hit a descriptor number reused meanwhile.
  ~OpenFile() { DBCloseFile(&fd); }
};

// The block the look-ups hand out never carries special strings.
int ClearSpecial(int rc, char* block) {
  if (rc == 0 && block) std::memset(block + QIB_SPECIAL, 0, QIB_SPECIAL_SIZE);
  return rc;
}

}  // namespace

// The enum value is the index, so a new Form needs its row at the same place in kReaders.
const FormReaders& ReadersOf(Form form) { return kReaders[static_cast<int>(form)]; }

// 19 bytes is exactly the longest mark, "<QDQ>\r\n<VERSION>006": 5 + 2 + 9 + 3.
Form Recognise(int* file) {
  char head[19];
  int n = DBReadFile(file, head, sizeof head);
  // Back to the start, since the chosen reader expects to see the file from its first byte.
  DBFileSeek(file, 0, 0);
  // An empty or unreadable file counts as binary; leaving here also keeps bytes[0] below valid.
  if (n <= 0) return Form::Binary;
  std::string_view bytes(head, static_cast<size_t>(n));
  if (bytes[0] == '[') return Form::Keyword;
  for (const char* t : {"<QDQ>\r\n<VERSION>006", "<QDQ>\n<VERSION>006", "<QDQ>\r\n<VERSION>007",
                        "<QDQ>\n<VERSION>007"})
    if (bytes.substr(0, std::strlen(t)) == t) return Form::Tagged;
  // The tagged marks must be tried first, because they begin with '<' too. "<QDQ>\n<VERSION>008"
  // matches none of them and goes to the XML reader.
  return bytes[0] == '<' ? Form::Xml : Form::Binary;
}

}  // namespace qdq

using namespace qdq;

QDQ_API int BuildDBQueryList(const char* path, DBQuery** queries, DBDefinition** databases,
                             KeyEntry** keys, DBColumnEntry** columns, DBVariable** variables,
                             DBTypeTreeEntry** typeTrees, int runFlag) {
  if (!path) return QDQ_MISSING_ARGUMENT;
  OpenFile f(path);
  // Every open failure becomes one code here, while the look-ups below pass on the code of
  // DBOpenFile.
  if (f.rc != 0) return QDQ_NOT_OPENED;
  return ReadersOf(Recognise(&f.fd))
      .list(path, &f.fd, queries, databases, keys, columns, variables, typeTrees, runFlag);
}

QDQ_API int RetrieveQueryInfo(const char* path, const char* queryName, const char* databaseName,
                              const char* text, int* size, char** block) {
  *block = nullptr;
  // With text given, path and name may both be missing. A path without a query name still passes
  // this test, and the form's reader then decides; the keyword reader answers
  // QDQ_MISSING_ARGUMENT.
  if (!text && (!path || !queryName)) return QDQ_MISSING_ARGUMENT;
  // Without a file there is no form to recognise, so the tagged reader builds the block from the
  // text alone.
  if (!path)
    return RetrieveQueryInfo_006_007(nullptr, nullptr, queryName, databaseName, text, nullptr, 0,
                                     0, size, block);
  OpenFile f(path);
  if (f.rc != 0) return f.rc;
  return ClearSpecial(ReadersOf(Recognise(&f.fd))
                          .query(path, &f.fd, queryName, databaseName, text, nullptr, 0, 0,
                                 size, block),
                      *block);
}

QDQ_API int RetrieveDBTableInfo(const char* path, const char* databaseName, char* tableName,
                                const char* text, int* size, char** block) {
  *block = nullptr;
  if (!text && (!path || !databaseName)) return QDQ_MISSING_ARGUMENT;
  if (!path)
    return RetrieveDBTableInfo_006_007(nullptr, nullptr, databaseName, tableName, text, nullptr,
                                       0, 0, size, block);
  OpenFile f(path);
  if (f.rc != 0) return f.rc;
  return ClearSpecial(ReadersOf(Recognise(&f.fd))
                          .table(path, &f.fd, databaseName, tableName, text, nullptr, 0, 0, size,
                                 block),
                      *block);
}

QDQ_API int RetrieveDBInfo(const char* path, char* databaseName, const char* extra, int* size,
                           char** block) {
  *block = nullptr;
  if (!path || !databaseName) return QDQ_MISSING_ARGUMENT;
  // "MYDB:abc" without extra is cut in the caller's own buffer to "MYDB", with "abc" as extra. The
  // buffer must therefore be writable, and it stays cut afterwards. When extra is given, a colon
  // remains part of the name.
  if (!extra)
    if (char* colon = std::strchr(databaseName, ':')) {
      *colon = '\0';
      extra = colon + 1;
    }
  OpenFile f(path);
  if (f.rc != 0) return f.rc;
  return ReadersOf(Recognise(&f.fd)).info(path, &f.fd, databaseName, extra, size, block);
}
