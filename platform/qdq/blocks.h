// What the query-file readers share inside the library: the header image of
// a QueryInfoBlock with bounded field writes, the block builders, the
// connection-value layout of the blocks, and small text helpers.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/qdq.h"

#define QDQ_API extern "C" __attribute__((visibility("default")))

namespace qdq {

// The fixed 659-byte header of a QueryInfoBlock (one spare byte).
class Header {
 public:
  Header() { bytes_.fill(0); }
  // Writes text and its NUL into a field of width bytes. False when they do
  // not fit; nothing is written then.
  bool Put(size_t offset, size_t width, std::string_view text);
  // A decimal number in a 6-byte field; false when it does not fit.
  bool PutNumber(size_t offset, long value);
  // The type keyword (up to 10 characters; a longer one is cut: the
  // keyword is informative here, the connection values follow the full one).
  void PutType(std::string_view keyword);
  const char* data() const { return bytes_.data(); }

 private:
  std::array<char, QIB_TEXT + 1> bytes_;
};

// Connection values of one database as a look-up keeps them.
struct Connection {
  std::string type;
  std::string source;  // design-time source
  std::string user;
  std::string password;  // as the block will carry it
  std::string plan;
  std::string subsystem;
};

// Writes the connection values into the header at the offsets of the type
// keyword; unknown keywords write nothing and return true. False when a
// value does not fit its field.
bool PutConnection(Header& h, const Connection& c);
// True when the keyword has a row in the block layout.
bool KnownBlockType(std::string_view keyword);

struct QueryTexts {
  std::string sql, extra, trigger, tables;
  bool triggerFields = true;  // false for keyword files of version 3
};

// Builds a "003" query block: texts, numbers and entries; 0 or a code.
int MakeQueryBlock(Header& h, const QueryTexts& t, const void* entries, uint16_t count,
                   int* size, char** block);
// Builds a "003" table block. keys holds the NUL-separated names with the
// final NUL (empty: no keys).
int MakeTableBlock(Header& h, const std::string& name, const std::string& extra,
                   const std::string& keys, const void* entries, uint16_t count, int* size,
                   char** block);
// Allocates a block: the header image, the text area and the entries.
int FinishBlock(const Header& h, const std::string& area, const void* entries, uint16_t count,
                int* size, char** block);
// Builds a DBInfoBlock; the extra text (and its NUL) only when withExtra.
int MakeInfoBlock(const Connection& c, const std::string& extra, bool withExtra, int* size,
                  char** block);

// "path:a[:b]" for the origin field when it fits, else empty.
void PutOrigin(Header& h, const char* path, const char* a, const char* b);

// A malloc'd copy (null when memory runs out).
char* Dup(std::string_view s);
// A malloc'd copy of a comma list with every comma a NUL and one more NUL.
char* SplitList(std::string_view s);
// The NUL-separated key text of a comma list, with its final NUL.
std::string KeyText(std::string_view commaList);
// A KeyEntry for database, table and a comma list; null when it does not fit
// the 16-bit offsets or memory runs out.
KeyEntry* MakeKeyEntry(std::string_view db, std::string_view table, std::string_view keys);
// The matching form of a table name: quotes and back-quotes removed, letters
// upper-cased (outside quoted parts only when outsideQuotesOnly).
std::string MatchingForm(const char* name, bool outsideQuotesOnly);
// Text with every character of the XML entity table replaced by its entity
// (SubXMLChars without its 128-byte bound).
std::string XmlEscape(const char* text);
// Copies text into a fixed field of size bytes when it fits; false if not.
bool CopyField(char* field, size_t size, std::string_view text);

// Appends a zero-filled record of T at the tail of a list; null when memory
// runs out.
template <typename T>
T* Append(T** head) {
  T* r = static_cast<T*>(AllocAndClear(sizeof(T)));
  if (!r) return nullptr;
  T** tail = head;
  while (*tail) tail = &(*tail)->next;
  *tail = r;
  return r;
}

// The six list outputs of a list reader.
struct Lists {
  DBQuery** queries;
  DBDefinition** databases;
  KeyEntry** keys;
  DBColumnEntry** columns;
  DBVariable** variables;
  DBTypeTreeEntry** typeTrees;
  void Clear() const;
};

// Fills the connection texts of a DBDefinition from the values of a tagged or
// keyword file: WIN and RUN values of the pair, chosen by the run flag.
// False when memory runs out.
struct PairValues {
  std::string win, run, user, password, plan, subsystem;
  bool hasRun = true;
};
bool FillDefinition(DBDefinition* d, const PairValues& v, int runFlag);

// Every list of the model, released together when it goes.
struct ModelLists {
  DBQuery* queries = nullptr;
  DBDefinition* databases = nullptr;
  KeyEntry* keys = nullptr;
  DBColumnEntry* columns = nullptr;
  DBVariable* variables = nullptr;
  DBTypeTreeEntry* typeTrees = nullptr;
  ModelLists() = default;
  ModelLists(const ModelLists&) = delete;
  ModelLists& operator=(const ModelLists&) = delete;
  ~ModelLists() { Free(); }
  void Free();
};

// The four readers of one form, with the XML ones given the signatures of
// the others (they take the path and ignore the open file).
enum class Form { Keyword, Tagged, Xml, Binary };
struct FormReaders {
  int (*list)(const char* path, int* file, DBQuery**, DBDefinition**, KeyEntry**,
              DBColumnEntry**, DBVariable**, DBTypeTreeEntry**, int runFlag);
  int (*query)(const char* path, int* file, const char* queryName, const char* databaseName,
               const char* extra, const void* entries, uint16_t count, int flag, int* size,
               char** block);
  int (*table)(const char* path, int* file, const char* databaseName, char* tableName,
               const char* extra, const void* entries, uint16_t count, int flag, int* size,
               char** block);
  int (*info)(const char* path, int* file, const char* databaseName, const char* extra,
              int* size, char** block);
};
const FormReaders& ReadersOf(Form form);
// The form of an open file by its first bytes; the file is left at its start.
Form Recognise(int* file);

}  // namespace qdq
