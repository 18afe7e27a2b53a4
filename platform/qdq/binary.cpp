// Binary query files (versions 0 to 2): a 30-byte file header, query items,
// a database section and, from version 1, a key section; every number is
// decimal text in a fixed-width field. Every length read from the file is
// checked against the bytes the file still holds before anything is
// allocated or read. A version text other than 0, 1 or 2 is refused as a
// damaged file: reading it with another version's item layout would shift
// texts into the wrong fields (a password taken as the user name).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qdq/blocks.h"

namespace qdq {
namespace {

// The headers of the query, database and key sections all have this size, with the item count as
// ten digits at offset 20.
constexpr size_t kFileHeader = 30;
constexpr size_t kItemHeader = 21;

// A number field: the decimal text of width bytes (ended by a NUL or any
// non-digit); negative values count as 0.
long Number(const char* p, size_t width) {
  // Fields lie side by side with no sure NUL between them, so the text is cut to its width first.
  // A conversion on p itself could run on into the digits of the next field.
  std::string s(p, strnlen(p, width));
  long v = MYATOL(s.c_str());
  return v < 0 ? 0 : v;
}

// Works on a descriptor it does not close. The position is kept by the descriptor and asked for
// afresh in Remaining, which lets GetNextKeyEntry read from file() between calls.
class BinFile {
 public:
  explicit BinFile(int* file) : file_(file) {
    // Seeking to the end gives the size, and the last seek restores the caller's position. If the
    // end cannot be found the size stays 0, and reads of one byte or more are refused.
    off_t here = lseek(*file, 0, SEEK_CUR);
    off_t end = lseek(*file, 0, SEEK_END);
    size_ = end < 0 ? 0 : end;
    lseek(*file, here < 0 ? 0 : here, SEEK_SET);
  }
  long Remaining() const {
    off_t here = lseek(*file_, 0, SEEK_CUR);
    return here < 0 ? 0 : static_cast<long>(size_ - here);
  }
  bool Read(void* buf, size_t n) {
    return static_cast<long>(n) <= Remaining() &&
           DBReadFile(file_, buf, static_cast<int>(n)) == static_cast<int>(n);
  }
  bool ReadText(long n, std::string& out) {
    if (n < 0 || n > Remaining()) return false;
    // The test above has to come before this allocation, because n comes from the file: a length
    // of 9999999 in a short file is refused instead of reserving that much memory.
    out.assign(static_cast<size_t>(n), '\0');
    return n == 0 || Read(out.data(), static_cast<size_t>(n));
  }
  bool Skip(long n) {
    // A seek past the end of a file can succeed, so without this test a false length would only
    // show at a later read.
    if (n < 0 || n > Remaining()) return false;
    DBFileSeek(file_, n, 1);
    return true;
  }
  int* file() { return file_; }

 private:
  int* file_;
  off_t size_ = 0;
};

struct FileHeader {
  char bytes[kFileHeader];
  bool MagicOk() const { return strnlen(bytes, 16) == 11 && std::memcmp(bytes, "TavrQueries", 11) == 0; }
  int Version() const { return static_cast<int>(Number(bytes + 16, 4)); }
  // Digits only ("000" to "002", shorter forms too) and a value of 0 to 2.
  bool VersionKnown() const {
    size_t n = strnlen(bytes + 16, 4);
    if (n == 0 || n == 4) return false;
    for (size_t i = 0; i < n; ++i)
      if (bytes[16 + i] < '0' || bytes[16 + i] > '9') return false;
    return Version() <= 2;
  }
  long Count() const { return Number(bytes + 20, 10); }
};

struct QueryItem {
  std::string name, database, sql;
};

// Reads one query item; the SQL text only when wanted (else skipped).
bool ReadQuery(BinFile& f, QueryItem& q, bool wantSql) {
  char h[kItemHeader];
  if (!f.Read(h, sizeof h)) return false;
  // The lengths of name, database and SQL text, in the order the texts follow. With 3, 4 and 8 the
  // whole item takes 21 + 15 = 36 bytes.
  long n = Number(h, 7), d = Number(h + 7, 7), s = Number(h + 14, 7);
  if (!f.ReadText(n, q.name) || !f.ReadText(d, q.database)) return false;
  return wantSql ? f.ReadText(s, q.sql) : f.Skip(s);
}

// Items carry no total length, so each header must be read to find the next item. A count too
// large for the file ends at the first short item, since each takes at least 21 bytes.
bool SkipQueries(BinFile& f, long count) {
  for (long i = 0; i < count; ++i) {
    QueryItem q;
    if (!ReadQuery(f, q, false)) return false;
  }
  return true;
}

struct DatabaseItem {
  std::string type;
  char logon = 'N';
  std::vector<std::string> texts;  // the NUL-ended texts of the item data
  // An index past the last text gives an empty string, so a missing text reads like an empty
  // value.
  std::string Text(size_t i) const { return i < texts.size() ? texts[i] : std::string(); }
};

bool ReadDatabase(BinFile& f, DatabaseItem& d) {
  char h[kItemHeader];
  if (!f.Read(h, sizeof h)) return false;
  d.type.assign(h, strnlen(h, 10));
  d.logon = h[10];
  std::string data;
  if (!f.ReadText(Number(h + 11, 10), data)) return false;
  // Texts not ended inside the data are not taken.
  d.texts.clear();
  // For the 7 bytes DB NUL SRC NUL the first text ends at 2, the second runs from 3 to 6, and at
  // becomes 7, which ends the loop. Empty texts are kept, because callers pick texts by position.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) break;
    d.texts.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// Reads the file header, passes the query items over and reads the database
// section's header; false when any of it is short.
bool OpenDatabaseSection(BinFile& f, FileHeader& fh, char (&dh)[kFileHeader]) {
  // No offset of the database section is stored; it begins where the last query item ends. The
  // version is tested before the walk, as the walk depends on the item layout.
  return f.Read(fh.bytes, kFileHeader) && fh.VersionKnown() && SkipQueries(f, fh.Count()) &&
         f.Read(dh, kFileHeader);
}

bool IsOdbc(const std::string& t) { return t == "ODBC" || t == "ODBC-UNIX"; }
bool IsOracle(const std::string& t) { return t == "ORACLE" || t == "ORA-UNIX"; }

// The design-time source, user and password of an item (password plain).
Connection ItemConnection(const DatabaseItem& d, int version, bool lowerLogon) {
  Connection c;
  c.type = d.type;
  bool logon = d.logon == 'Y' || (lowerLogon && d.logon == 'y');
  // Text 0 is the database name and text 1 the source. Version 2 has a second source as text 2,
  // which moves user and password from 2 and 3 to 3 and 4.
  size_t next = version >= 2 ? 3 : 2;
  if (IsOdbc(d.type) || IsOracle(d.type) || d.type == "MSSQLSVR") {
    c.source = d.Text(1);
    if (logon) {
      c.user = d.Text(next);
      // The password is copied as the file holds it. PutItem passes it through Plain afterwards,
      // while RetrieveInfo_000_002 hands it on unchanged.
      c.password = d.Text(next + 1);
    }
  } else if (d.type == "ORVIX-HEXMO") {
    c.plan = d.Text(1);
    c.subsystem = d.Text(2);
  }
  return c;
}

std::string Plain(const std::string& stored, int version) {
  // Only version 2 stores the password scrambled; decoding an older one would spoil a text that is
  // already plain.
  if (version < 2 || stored.empty()) return stored;
  std::vector<char> plain(stored.size() + 1);
  DecodePassword(stored.c_str(), plain.data());
  return plain.data();
}

int ReadDatabases(BinFile& f, int version, long count, DBDefinition** out, int runFlag) {
  for (long i = 0; i < count; ++i) {
    DatabaseItem item;
    if (!ReadDatabase(f, item)) return QDQ_READ_FAILED;
    bool known = IsOdbc(item.type) || IsOracle(item.type) || item.type == "ORVIX-HEXMO" ||
                 item.type == "TAN_SQLMP" || item.type == "SQLMX";
    // One unknown type refuses the whole list. The records appended so far are freed, and the head
    // is set to null so that the caller holds no pointer to freed memory.
    if (!known) {
      FreeDatabaseList(*out);
      *out = nullptr;
      return QDQ_UNKNOWN_TYPE;
    }
    DBDefinition* d = Append(out);
    if (!d || !(d->databaseName = Dup(item.Text(0)))) return QDQ_NO_MEMORY;
    CopyField(d->typeKeyword, sizeof d->typeKeyword, item.type);
    PairValues v;
    if (IsOdbc(item.type) || IsOracle(item.type)) {
      v.win = item.Text(1);
      v.run = version >= 2 ? item.Text(2) : v.win;
      size_t next = version >= 2 ? 3 : 2;
      if (item.logon == 'Y') {
        v.user = item.Text(next);
        v.password = Plain(item.Text(next + 1), version);
      }
      // The slots depend on the type. ODBC types keep the chosen source in 0, user in 1 and
      // password in 2; Oracle types keep user in 0, password in 1 and the chosen source in 2. Slot
      // 3 takes the source not chosen.
      int chosen = IsOdbc(item.type) ? 0 : 2;
      d->connText[chosen] = Dup(runFlag ? v.run : v.win);
      d->connText[3] = Dup(runFlag ? v.win : v.run);
      if (!d->connText[chosen] || !d->connText[3]) return QDQ_NO_MEMORY;
      // Without a logon the user and password slots keep the null of the zero-filled record, not
      // an empty text.
      if (item.logon == 'Y') {
        int u = IsOdbc(item.type) ? 1 : 0;
        if (!(d->connText[u] = Dup(v.user)) || !(d->connText[u + 1] = Dup(v.password)))
          return QDQ_NO_MEMORY;
      }
    } else if (item.type == "ORVIX-HEXMO") {
      if (!(d->connText[3] = Dup(item.Text(1))) || !(d->connText[4] = Dup(item.Text(2))))
        return QDQ_NO_MEMORY;
    }
  }
  return 0;
}

int ReadKeys(BinFile& f, KeyEntry** out) {
  char h[kFileHeader];
  if (!f.Read(h, sizeof h)) return QDQ_READ_FAILED;
  long count = Number(h + 20, 10);
  for (long i = 0; i < count; ++i) {
    KeyEntry* k = GetNextKeyEntry(f.file());
    // A null entry ends the list without an error and keeps the keys read before it;
    // RetrieveDBTableInfo_000_002 answers the same case with QDQ_BAD_CONTENT.
    if (!k) break;
    AddKeyEntry(out, k);
  }
  return 0;
}

// Goes through the sections in file order. A section whose list is not wanted is still read
// through when it stands before a wanted one.
int ReadList(BinFile& f, const Lists& out, int runFlag) {
  if (!out.queries && !out.databases && !out.keys) return 0;
  FileHeader fh;
  if (!f.Read(fh.bytes, kFileHeader)) return out.queries ? QDQ_BAD_CONTENT : QDQ_READ_FAILED;
  int version = fh.Version();
  if (fh.MagicOk() && !fh.VersionKnown()) return QDQ_READ_FAILED;
  if (out.queries) {
    if (!fh.MagicOk()) return QDQ_BAD_CONTENT;
    for (long i = 0; i < fh.Count(); ++i) {
      QueryItem item;
      if (!ReadQuery(f, item, true)) return QDQ_READ_FAILED;
      DBQuery* q = Append(out.queries);
      if (!q || !(q->queryName = Dup(item.name)) || !(q->databaseName = Dup(item.database)) ||
          !(q->sql = Dup(item.sql)))
        return QDQ_NO_MEMORY;
    }
  } else if (!fh.MagicOk()) {
    // Without the magic text, a request for databases but not queries succeeds with an empty list,
    // while one for keys without either fails.
    return out.databases ? 0 : QDQ_READ_FAILED;
  } else if (!SkipQueries(f, fh.Count())) {
    return QDQ_READ_FAILED;
  }
  char dh[kFileHeader];
  if (!f.Read(dh, sizeof dh)) return QDQ_READ_FAILED;
  long databases = Number(dh + 20, 10);
  if (out.databases) {
    int rc = ReadDatabases(f, version, databases, out.databases, runFlag);
    if (rc != 0) return rc;
  } else {
    for (long i = 0; i < databases; ++i) {
      DatabaseItem item;
      if (!ReadDatabase(f, item)) return QDQ_READ_FAILED;
    }
  }
  // For version 0 no key section is read: the key list stays empty and the result is still 0.
  if (out.keys && (version == 1 || version == 2)) return ReadKeys(f, out.keys);
  return 0;
}

// A "001" block: the header image, then the text area.
int MakeBinaryBlock(Header& h, const std::string& area, long mainLength, long keyLength,
                    long keyOffset, const void* entries, uint16_t count, int* size,
                    char** block) {
  // PutNumber takes at most five digits, so an area above 99999 bytes ends in QDQ_BAD_CONTENT.
  // Offsets count from the start of the text area, not of the block.
  bool ok = h.Put(QIB_VERSION, 4, "001") && h.Put(QIB_LAYOUT, 2, "D") &&
            h.PutNumber(QIB_MAIN_LENGTH, mainLength) && h.PutNumber(QIB_KEY_LENGTH, keyLength) &&
            h.PutNumber(QIB_KEY_OFFSET, keyOffset) && h.PutNumber(QIB_END_OFFSET, area.size()) &&
            h.PutNumber(QIB_ENTRY_COUNT, count);
  if (!ok) return QDQ_BAD_CONTENT;
  return FinishBlock(h, area, entries, count, size, block);
}

// The connection values of an item in a "001" block: the design-time source
// and a plain password (descrambled from a version-2 file, since the driver
// takes "001" blocks as plain).
bool PutItem(Header& h, const DatabaseItem& d, int version) {
  Connection c = ItemConnection(d, version, false);
  c.password = Plain(c.password, version);
  return PutConnection(h, c);
}

// MSSQLSVR is not in this set, although ItemConnection handles it. The query look-up passes such
// an item over, and the table look-up finds it but takes no values from it.
bool LookupType(const std::string& t) {
  return IsOdbc(t) || IsOracle(t) || t == "ORVIX-HEXMO" || t == "TAN_SQLMP" || t == "SQLMX";
}

}  // namespace
}  // namespace qdq

using namespace qdq;

QDQ_API int ReadQDQFile_000_002(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                                DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t,
                                int runFlag) {
  Lists out{q, d, k, c, v, t};
  // Must come before any reading, so that an early failure leaves null lists and Append starts
  // from a valid head.
  out.Clear();
  BinFile f(file);
  int rc = ReadList(f, out, runFlag);
  // The file is closed here on success and on failure alike, whereas the Retrieve functions below
  // do not close it.
  DBCloseFile(file);
  return rc;
}

QDQ_API int RetrieveQueryInfo_000_002(const char*, int* file, const char* queryName,
                                      const char*, const char*, const void* entries,
                                      uint16_t count, int, int* size, char** block) {
  if (!queryName) return QDQ_MISSING_ARGUMENT;
  BinFile f(file);
  FileHeader fh;
  if (!f.Read(fh.bytes, kFileHeader) || !fh.VersionKnown()) return QDQ_READ_FAILED;
  QueryItem found;
  bool have = false;
  // The loop goes on after a match, because the database section starts behind the last item. The
  // first of several equal names wins, and the SQL texts after it are skipped.
  for (long i = 0; i < fh.Count(); ++i) {
    QueryItem item;
    if (!ReadQuery(f, item, !have)) return QDQ_READ_FAILED;
    if (!have && item.name == queryName) {
      found = item;
      have = true;
    }
  }
  if (!have) return QDQ_NO_QUERY;
  char dh[kFileHeader];
  if (!f.Read(dh, sizeof dh)) return QDQ_READ_FAILED;
  for (long i = 0, n = Number(dh + 20, 10); i < n; ++i) {
    DatabaseItem item;
    if (!ReadDatabase(f, item)) return QDQ_READ_FAILED;
    if (!LookupType(item.type) || item.Text(0) != found.database) continue;
    Header h;
    if (!PutItem(h, item, fh.Version())) return QDQ_BAD_CONTENT;
    // For an SQL text of 8 characters the area is 9 bytes: main length 8, key length 0, key offset
    // and end offset both 9.
    std::string area = found.sql + '\0';
    long end = static_cast<long>(area.size());
    return MakeBinaryBlock(h, area, static_cast<long>(found.sql.size()), 0, end, entries, count,
                           size, block);
  }
  return QDQ_NO_DATABASE;
}

QDQ_API int RetrieveDBTableInfo_000_002(const char*, int* file, const char* databaseName,
                                        char* tableName, const char*, const void* entries,
                                        uint16_t count, int, int* size, char** block) {
  if (!tableName) return QDQ_BAD_CONTENT;
  if (!databaseName) return QDQ_MISSING_ARGUMENT;
  std::string name = tableName;
  std::string matching = MatchingForm(tableName, true);
  // Overwrites the caller's buffer with the matching form. It fits, as MatchingForm drops quotes
  // and adds no characters. The name as given was saved before this, because the block carries
  // that one.
  std::memcpy(tableName, matching.c_str(), matching.size() + 1);
  BinFile f(file);
  FileHeader fh;
  char dh[kFileHeader];
  if (!OpenDatabaseSection(f, fh, dh)) return QDQ_READ_FAILED;
  Header h;
  std::string user;
  bool found = false;
  for (long i = 0, n = Number(dh + 20, 10); i < n; ++i) {
    DatabaseItem item;
    if (!ReadDatabase(f, item)) return QDQ_READ_FAILED;
    // Items behind the match are still read, to bring the file to the key section.
    if (found || item.Text(0) != databaseName) continue;
    found = true;
    if (!LookupType(item.type)) continue;  // found, with no type and no values
    if (!PutItem(h, item, fh.Version())) return QDQ_BAD_CONTENT;
    user = ItemConnection(item, fh.Version(), false).user;
  }
  if (!found) return QDQ_NO_DATABASE;
  std::string keys;
  int version = fh.Version();
  if (version == 1 || version == 2) {
    char kh[kFileHeader];
    if (!f.Read(kh, sizeof kh)) return QDQ_READ_FAILED;
    std::string wanted = matching;
    // Cut to 255 and padded to 256 bytes, the name keeps a NUL at its end and has the same buffer
    // size as the table name of each entry below.
    wanted.resize(std::min<size_t>(wanted.size(), 255));
    wanted.resize(256, '\0');
    QualifyTableName(wanted.data(), user.c_str());
    Translate2Upper(wanted.data());
    for (long i = 0, n = Number(kh + 20, 10); i < n && keys.empty(); ++i) {
      KeyEntry* k = GetNextKeyEntry(f.file());
      if (!k) return QDQ_BAD_CONTENT;
      std::string table(256, '\0');
      CopyField(table.data(), 256, std::string_view(k->text + k->tableOffset).substr(0, 255));
      QualifyTableName(table.data(), user.c_str());
      Translate2Upper(table.data());
      if (std::strcmp(k->text, databaseName) == 0 &&
          std::strcmp(table.c_str(), wanted.c_str()) == 0) {
        keys.assign(k->text + k->keysOffset, k->keysLength);
        // Adds the final NUL when the entry has none. This also makes keys non-empty for a match
        // without key text, so the loop stops at the first match.
        if (keys.empty() || keys.back() != '\0') keys += '\0';
      }
      FreeKeyList(k);
    }
  }
  std::string area = name + '\0';
  // A name of 6 characters puts the keys at offset 7. When no entry matched, the key length is 0
  // and this offset equals the end offset.
  long keyOffset = static_cast<long>(area.size());
  area += keys;
  return MakeBinaryBlock(h, area, static_cast<long>(name.size()), static_cast<long>(keys.size()),
                         keyOffset, entries, count, size, block);
}

QDQ_API int RetrieveInfo_000_002(int* file, const char* databaseName, const char*, int* size,
                                 char** block) {
  BinFile f(file);
  FileHeader fh;
  char dh[kFileHeader];
  if (!OpenDatabaseSection(f, fh, dh)) return QDQ_READ_FAILED;
  for (long i = 0, n = Number(dh + 20, 10); i < n; ++i) {
    DatabaseItem item;
    if (!ReadDatabase(f, item)) return QDQ_READ_FAILED;
    // A null name matches nothing: the items are read through and the result is QDQ_NO_DATABASE,
    // unless a read fails first. Types are not filtered here, unlike in the other look-ups.
    if (!databaseName || item.Text(0) != databaseName) continue;
    Connection c = ItemConnection(item, fh.Version(), true);
    c.plan.clear();
    c.subsystem.clear();
    if (c.type.size() > 31) c.type.resize(31);
    return MakeInfoBlock(c, "", false, size, block);
  }
  return QDQ_NO_DATABASE;
}
