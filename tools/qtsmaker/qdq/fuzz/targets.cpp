// The fuzz targets (see targets.h). Every list and block a reader hands out
// is released, so leaks show under the leak checker too.
#include "tools/qtsmaker/qdq/fuzz/targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/qtsmaker/qdq/qdq.h"

namespace qdqfuzz {
namespace {

// Runs the query-file readers on arbitrary bytes. Each target writes its input to the one scratch
// file named by gPath, and RunForm then drives the list reader and the look-ups of a single form
// over it. The readers are called directly and not through the dispatchers, so each one meets
// input of any form. Setup has to come first, as it creates the folder and prepares the XML
// parser. Because the path is shared, two targets must not run at once in a process.
std::string gPath;

void WriteInput(const uint8_t* data, size_t size) {
  // Truncation keeps the tail of a longer earlier input out of this one. The stream closes on
  // return, so the bytes are in the file before Open reads it.
  std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Returns 0 when the open fails, which the callers take as nothing to run.
int Open() {
  int fd = 0;
  return DBOpenFile(gPath.c_str(), 1, &fd) == 0 ? fd : 0;
}

// Owns whatever a list reader hands out. The destructor runs whatever the reader returned, so
// lists left by a read that failed part way are released too.
struct Lists {
  DBQuery* q = nullptr;
  DBDefinition* d = nullptr;
  KeyEntry* k = nullptr;
  DBColumnEntry* c = nullptr;
  DBVariable* v = nullptr;
  DBTypeTreeEntry* t = nullptr;
  ~Lists() {
    FreeQueryList(q);
    FreeDatabaseList(d);
    FreeKeyList(k);
    FreeColumnEntryList(c);
    FreeVariableList(v);
    FreeTypeTreeList(t);
  }
};

using ListReader = int (*)(int*, DBQuery**, DBDefinition**, KeyEntry**, DBColumnEntry**,
                           DBVariable**, DBTypeTreeEntry**, int);
using QueryLookUp = int (*)(const char*, int*, const char*, const char*, const char*,
                            const void*, uint16_t, int, int*, char**);
using TableLookUp = int (*)(const char*, int*, const char*, char*, const char*, const void*,
                            uint16_t, int, int*, char**);
using InfoLookUp = int (*)(int*, const char*, const char*, int*, char**);

// Runs a block producer with a fresh descriptor and releases the block.
template <typename F>
void WithFile(F f) {
  // A new descriptor for each look-up makes it start at the beginning of the file, wherever the
  // previous one stopped.
  int fd = Open();
  if (!fd) return;
  char* block = nullptr;
  int size = 0;
  f(&fd, &size, &block);
  std::free(block);
  DBCloseFile(&fd);
}

void RunForm(const uint8_t* data, size_t size, ListReader list, QueryLookUp query,
             TableLookUp table, InfoLookUp info) {
  WriteInput(data, size);
  for (int runFlag : {0, 1}) {
    int fd = Open();
    if (!fd) return;
    // Declared inside the loop, so the lists of the first run flag are freed before the second
    // read begins.
    Lists l;
    list(&fd, &l.q, &l.d, &l.k, &l.c, &l.v, &l.t, runFlag);
    DBCloseFile(&fd);
  }
  WithFile([&](int* fd, int* sz, char** b) {
    query(gPath.c_str(), fd, "Q1", nullptr, nullptr, nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) {
    query(gPath.c_str(), fd, "Q1", "MYDB", "x", nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) {
    // The look-up takes a writable name, hence a local array rather than a literal.
    char name[256] = "scott.\"Orders\"";
    table(gPath.c_str(), fd, "MYDB", name, nullptr, nullptr, 0, 0, sz, b);
  });
  WithFile([&](int* fd, int* sz, char** b) { info(fd, "MYDB", nullptr, sz, b); });
}

// Fits the XML reader to the ListReader signature. The descriptor and the run flag are dropped, so
// both passes of RunForm's loop do the same read.
int XmlList(int*, DBQuery** q, DBDefinition** d, KeyEntry** k, DBColumnEntry** c, DBVariable** v,
            DBTypeTreeEntry** t, int) {
  return XMLReadQDQFile(gPath.c_str(), q, d, k, c, v, t);
}

int XmlInfo(int*, const char* db, const char* extra, int* size, char** block) {
  return XMLRetrieveDBInfo(gPath.c_str(), db, extra, size, block);
}

}  // namespace

void Binary(const uint8_t* data, size_t size) {
  RunForm(data, size, ReadQDQFile_000_002, RetrieveQueryInfo_000_002, RetrieveDBTableInfo_000_002,
          RetrieveInfo_000_002);
}

void Keyword(const uint8_t* data, size_t size) {
  RunForm(data, size, ReadQDQFile_003_005, RetrieveQueryInfo_003_005, RetrieveDBTableInfo_003_005,
          RetrieveInfo_003_005);
}

void Tagged(const uint8_t* data, size_t size) {
  RunForm(data, size, ReadQDQFile_006_007, RetrieveQueryInfo_006_007, RetrieveDBTableInfo_006_007,
          RetrieveInfo_006_007);
}

void Xml(const uint8_t* data, size_t size) {
  RunForm(data, size, XmlList, XMLRetrieveQueryInfo, XMLRetrieveDBTableInfo, XmlInfo);
}

// Names match exactly, in lower case; any other gives null, which the caller must test before
// calling.
Target Find(const std::string& name) {
  if (name == "binary") return Binary;
  if (name == "keyword") return Keyword;
  if (name == "tagged") return Tagged;
  if (name == "xml") return Xml;
  return nullptr;
}

void Setup(const std::string& schemaPath) {
  // A non-empty gPath marks the setup as done, so later calls do nothing, even with another schema
  // path.
  if (!gPath.empty()) return;
  char dir[] = "/tmp/qdqfuzz.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  gPath = std::string(dir) + "/input.qdq";
  std::string home = std::string(dir) + "/home";
  std::string src = home + "/src";
  mkdir(home.c_str(), 0700);
  mkdir(src.c_str(), 0700);
  std::ifstream in(schemaPath, std::ios::binary);
  // The temporary stream closes at the end of this statement, so the schema is complete on disk
  // before the parser is initialised.
  std::ofstream(src + "/qdq.xsd", std::ios::binary) << in.rdbuf();
  setenv("QRX_HOME_DIR", home.c_str(), 1);
  initializeQDQXML();
  // The scratch folder goes when the process ends.
  static std::string cleanup = dir;
  // The handler cannot capture, hence the static copy of the folder name. Files go before folders
  // and inner folders before outer ones, since rmdir removes only empty ones. After an abort the
  // handler does not run and the folder stays.
  std::atexit([] {
    std::string cmd = cleanup;
    unlink((cmd + "/input.qdq").c_str());
    unlink((cmd + "/home/src/qdq.xsd").c_str());
    rmdir((cmd + "/home/src").c_str());
    rmdir((cmd + "/home").c_str());
    rmdir(cmd.c_str());
  });
}

}  // namespace qdqfuzz
