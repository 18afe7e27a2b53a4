// Keyword query files (versions 3 to 5): bracketed section lines, each
// followed by its key lines in a fixed order; the SQL text is a sized value.
// The value readers, the list reader and the three look-ups.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qdq/blocks.h"

namespace {

// Longest key line with its terminator: 32767 characters, a carriage return included, before
// DBReadLine calls the line too long.
constexpr int kWorkLine = 32768;

// One key line: the text after the first '=' (empty without one).
int ReadKeyLine(DBLineReader* reader, const char* key, std::string& value) {
  std::vector<char> line(kWorkLine);
  // DBReadLine reports end of input for a last line that lacks its line feed, so such a line
  // yields no value.
  int rc = DBReadLine(reader, line.data(), kWorkLine);
  if (rc != 0) return rc;
  // Only the start of the line is compared, so a longer key with the same beginning passes as
  // well. The line is consumed even when it does not match, so a caller cannot try another key on
  // it.
  if (std::strncmp(line.data(), key, std::strlen(key)) != 0) return QDQ_BAD_KEY_LINE;
  // Later '=' signs belong to the value: "WINSOURCE=a=b" gives "a=b".
  const char* eq = std::strchr(line.data(), '=');
  value = eq ? eq + 1 : "";
  return 0;
}

// The sized value: up to the first '=', then exactly length characters, then
// two characters dropped unseen. Read character by character, so a length
// larger than the file only ends in end of input.
int ReadSized(DBLineReader* reader, long length, std::string& value) {
  // The key name is not checked; everything before the '=' is skipped. With length 8, "SQL=SELECT
  // 1\r\n" gives "SELECT 1", and the carriage return and line feed are dropped. Line feeds inside
  // the counted text are kept.
  char c;
  int rc;
  do {
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
  } while (c != '=');
  value.clear();
  // A length of zero or less reads no text, but the two closing characters are still taken.
  for (long i = 0; i < length; ++i) {
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
    value += c;
  }
  for (int i = 0; i < 2; ++i)
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
  return 0;
}

}  // namespace

// A non-allocating call copies into a buffer of at least 32768 bytes (the
// work line), which every value fits.
QDQ_API void GetValue(int* status, DBLineReader* reader, const char* key, char** value,
                      int allocate) {
  // A status already set turns the call into a no-op, so callers can chain reads and test once at
  // the end. An allocating call still nulls the pointer, so that it is never left unset.
  if (*status != 0) {
    if (allocate) *value = nullptr;
    return;
  }
  std::string v;
  int rc = ReadKeyLine(reader, key, v);
  if (rc != 0) {
    *status = rc;
    if (allocate) *value = nullptr;
    return;
  }
  if (allocate) {
    *value = qdq::Dup(v);
    if (!*value) *status = QDQ_NO_MEMORY;
  } else {
    // v came from a C string and holds no inner zero byte, so size + 1 copies exactly the text and
    // its terminator.
    std::memcpy(*value, v.c_str(), v.size() + 1);
  }
}

// A non-allocating call copies into a buffer of at least length + 2 bytes.
QDQ_API void GetSizedValue(int* status, long length, DBLineReader* reader, const char*,
                           char** value, int allocate) {
  // Unlike GetValue, a failed read leaves *value as it was even when allocating, so the caller
  // must go by status or set the pointer beforehand.
  if (*status != 0) return;
  std::string v;
  int rc = ReadSized(reader, length, v);
  if (rc != 0) {
    *status = rc;
    return;
  }
  if (allocate) {
    *value = qdq::Dup(v);
    if (!*value) *status = QDQ_NO_MEMORY;
  } else {
    std::memcpy(*value, v.c_str(), v.size() + 1);
  }
}

namespace qdq {
namespace {

// The connection keys of a type keyword in this form.
struct KeyRow {
  // Unused places are null. The first row fills all six, so a seventh keyword needs a larger
  // array.
  const char* keywords[6];
  // In the order the lines stand in the file, since each key is read from the very next line. Null
  // ends a shorter row.
  const char* keys[5];
};

constexpr KeyRow kKeyRows[] = {
    {{"ODBC", "ODBC-UNIX", "ORVIX", "ORVIX-UNIX", "PLGN", "PLGN-UNIX"},
     {"WINSOURCE", "RUNSOURCE", "USER", "PASSWORD"}},
    {{"ORVIX/ZERLOC"}, {"WINSOURCE", "USER", "PASSWORD"}},
    {{"ORACLE", "ORA-UNIX"}, {"WINCONNECT", "RUNCONNECT", "USER", "PASSWORD"}},
    {{"MSSQLSVR", "SYB", "SYB-UNIX"}, {"WINSERVER", "RUNSERVER", "USER", "PASSWORD"}},
    {{"ORVIX-HEXMO"}, {"PLAN", "SUBSYSTEM", "WINSOURCE", "USER", "PASSWORD"}},
    {{"TAN_SQLMP", "SQLMX"}, {"WINSOURCE", "USER", "PASSWORD"}},
};

// Keywords are compared whole and with case. Null means the type has no known connection keys.
const KeyRow* RowOf(const std::string& type) {
  for (const KeyRow& r : kKeyRows)
    for (const char* k : r.keywords)
      if (k && type == k) return &r;
  return nullptr;
}

struct DatabaseKeys {
  std::string type, platform, qualified, surround;
  PairValues values;  // password as stored (scrambled)
};

// A cursor over the file: NextHeader finds a section line, then Key and Sized take the lines after
// it from the same buffered reader. line_ keeps the header while they run, because they read into
// buffers of their own. The descriptor is borrowed, not closed here.
class KeyFile {
 public:
  KeyFile(int* file, int headerSize) : file_(file), line_(static_cast<size_t>(headerSize)) {
    DBInitLineRead(file, &lr_);
  }
  // The next header-level line; over-long lines are passed over.
  // The next outer line; a VERSION= line naming a version this form does
  // not know stops the reading (the file's layout cannot be trusted).
  int NextHeader() {
    for (;;) {
      int rc = DBReadLine(&lr_, line_.data(), static_cast<int>(line_.size()));
      // DBReadLine has already dropped the rest of the long line, so the loop goes on at the next
      // one.
      if (rc == DB_LINE_TOO_LONG) continue;
      if (rc == 0 && Starts("VERSION=")) {
        // 8 is the length of "VERSION=". A value that is no number reads as 0 and is refused too.
        int v = std::atoi(line_.data() + 8);
        if (v < 3 || v > 5) {
          // Callers' loops end on any non-zero code, so this flag is what later tells a refused
          // version from a plain end of file.
          badVersion = true;
          return QDQ_READ_FAILED;
        }
      }
      return rc;
    }
  }
  std::string line() const { return line_.data(); }
  bool Starts(const char* prefix) const {
    return std::strncmp(line_.data(), prefix, std::strlen(prefix)) == 0;
  }
  // The name of "[WORD name]" with the word's length given.
  std::string Name(size_t wordLength) const {
    // The length counts the blank after the word: for "[DATABASE MYDB]" it is 9, and substr(10, 15
    // - 9 - 2) gives "MYDB". The last character is dropped without checking that it is a bracket.
    std::string l = line();
    // Guards the unsigned subtraction below: "[DATABASE]" has 10 characters, fewer than 11, and
    // gives an empty name.
    if (l.size() < wordLength + 2) return {};
    return l.substr(wordLength + 1, l.size() - wordLength - 2);
  }
  // Does nothing once status is set, so a run of keys stops at the first failure and keeps its
  // code.
  void Key(int& status, const char* key, std::string& value) {
    if (status != 0) return;
    status = ReadKeyLine(&lr_, key, value);
  }
  void Sized(int& status, long length, std::string& value) {
    if (status == 0) status = ReadSized(&lr_, length, value);
  }
  // Both steps are needed: without the fresh reader, bytes still buffered from the old position
  // would come first. version keeps its value.
  void Rewind() {
    DBFileSeek(file_, 0, 0);
    DBInitLineRead(file_, &lr_);
  }
  // NextHeader only judges the version; this stores it. It has to follow each NextHeader, as the
  // version decides which key lines a section has. Until a VERSION line is met it is 0, the layout
  // without the later keys.
  void CheckVersion() {
    if (Starts("VERSION=")) version = std::atoi(line_.data() + 8);
  }
  // TYPE, the version-5 header keys and the connection keys.
  void Database(int& status, DatabaseKeys& d, bool stopAfterPlan = false) {
    Key(status, "TYPE", d.type);
    if (version >= 5) {
      Key(status, "PLATFORM", d.platform);
      Key(status, "QUALIFIEDNAMES", d.qualified);
      Key(status, "SURROUNDCHARS", d.surround);
    }
    if (status != 0) return;
    const KeyRow* row = RowOf(d.type);
    // An unknown type is no error. Its connection lines stay unread, and the next NextHeader calls
    // pass over them as ordinary lines.
    if (!row) return;
    d.values.hasRun = d.type != "ORVIX/ZERLOC";
    for (const char* k : row->keys) {
      if (!k) break;
      std::string_view key(k);
      // The named keys are tested first because the last branch takes whatever is left. WINSOURCE,
      // WINCONNECT and WINSERVER all go to win; RUNSOURCE, RUNCONNECT and RUNSERVER fall through
      // to run.
      std::string* into = key == "PLAN"        ? &d.values.plan
                          : key == "SUBSYSTEM" ? &d.values.subsystem
                          : key == "USER"      ? &d.values.user
                          : key == "PASSWORD"  ? &d.values.password
                          : key.substr(0, 3) == "WIN" ? &d.values.win
                                                      : &d.values.run;
      Key(status, k, *into);
      // Only the ORVIX-HEXMO row has SUBSYSTEM, so for other types the flag changes nothing. For
      // that one, WINSOURCE, USER and PASSWORD stay empty.
      if (stopAfterPlan && key == "SUBSYSTEM") return;
    }
  }
  int version = 0;
  bool badVersion = false;

 private:
  int* file_;
  DBLineReader lr_;
  std::vector<char> line_;
};

uint16_t KindOf(const std::string& type) {
  return type == "TABLE" ? QDQ_KIND_TABLE : type == "PROCEDURE" ? QDQ_KIND_PROCEDURE
                                                                 : QDQ_KIND_QUERY;
}

// Carries the design-time source only; the run source is left out. The password goes over as
// stored.
Connection ToConnection(const DatabaseKeys& d) {
  Connection c;
  c.type = d.type;
  c.source = d.values.win;
  c.user = d.values.user;
  c.password = d.values.password;
  c.plan = d.values.plan;
  c.subsystem = d.values.subsystem;
  return c;
}

// Appends each section to its list in file order. A section whose list pointer is null is not
// entered, and its lines are then passed over one by one as headers. On an error the entries
// already linked stay in the caller's lists.
int ReadList(KeyFile& f, const Lists& out, int runFlag) {
  int status = 0;
  while (status == 0) {
    int rc = f.NextHeader();
    // End of input leaves status at 0, so it is the normal end. A refused version also leaves it
    // at 0, and ReadQDQFile_003_005 corrects the answer.
    if (rc != 0) break;
    f.CheckVersion();
    if (f.Starts("[DATABASE") && out.databases) {
      DBDefinition* d = Append(out.databases);
      if (!d || !(d->databaseName = Dup(f.Name(9)))) return QDQ_NO_MEMORY;
      DatabaseKeys k;
      f.Database(status, k);
      if (!CopyField(d->typeKeyword, sizeof d->typeKeyword, k.type) ||
          !CopyField(d->surround, sizeof d->surround, k.surround))
        return status != 0 ? status : QDQ_BAD_CONTENT;
      // Before version 5 these keys do not exist: platform is then 0 and names count as qualified.
      d->platform = static_cast<uint16_t>(f.version >= 5 ? std::atoi(k.platform.c_str()) : 0);
      d->qualifiedNames = f.version >= 5 ? (k.qualified == "TRUE" || k.qualified == "true") : 1;
      // The list hands out decoded passwords, unlike the look-ups below, which pass them on as
      // stored.
      std::vector<char> plain(k.values.password.size() + 1);
      DecodePassword(k.values.password.c_str(), plain.data());
      k.values.password = plain.data();
      if (!FillDefinition(d, k.values, runFlag)) return QDQ_NO_MEMORY;
    } else if (f.Starts("[QUERY") && out.queries) {
      DBQuery* q = Append(out.queries);
      if (!q || !(q->queryName = Dup(f.Name(6)))) return QDQ_NO_MEMORY;
      std::string db, size, sql, trigger, tables;
      f.Key(status, "DATABASE", db);
      f.Key(status, "QUERYSIZE", size);
      // QUERYSIZE must be read first, as it is the only sign of where the SQL text ends.
      f.Sized(status, MYATOL(size.c_str()), sql);
      if (status == 0 && (!(q->databaseName = Dup(db)) || !(q->sql = Dup(sql))))
        return QDQ_NO_MEMORY;
      // Version 3 has no such lines; asking for them would take the next section's lines and fail.
      if (f.version >= 4) {
        f.Key(status, "TRIGGER", trigger);
        f.Key(status, "TABLELIST", tables);
        if (status == 0 && (!(q->trigger = Dup(trigger)) || !(q->tableList = SplitList(tables))))
          return QDQ_NO_MEMORY;
      }
    } else if (f.Starts("[KEY") && out.keys) {
      std::string db, table, keys;
      f.Key(status, "DATABASE", db);
      f.Key(status, "TABLE", table);
      f.Key(status, "KEYS", keys);
      if (status != 0) break;
      // Built complete before it is linked, so a broken section leaves no half-filled key entry
      // behind.
      KeyEntry* k = MakeKeyEntry(db, table, keys);
      if (!k) return QDQ_NO_MEMORY;
      // Walks to the end so that the list keeps the order of the file.
      KeyEntry** tail = out.keys;
      while (*tail) tail = &(*tail)->next;
      *tail = k;
    } else if (f.Starts("[OVERRIDE") && out.columns) {
      DBColumnEntry* c = Append(out.columns);
      if (!c) return QDQ_NO_MEMORY;
      std::string db, type, id, column, format, interpret, presentation, length;
      f.Key(status, "DATABASE", db);
      f.Key(status, "TYPE", type);
      f.Key(status, "IDSTRING", id);
      f.Key(status, "COLUMN", column);
      f.Key(status, "FORMAT", format);
      f.Key(status, "INTERPRET", interpret);
      f.Key(status, "PRESENTATION", presentation);
      f.Key(status, "LENGTH", length);
      if (status != 0) break;
      if (!(c->databaseName = Dup(db)) || !(c->objectName = Dup(id)) ||
          !(c->columnName = Dup(column)))
        return QDQ_NO_MEMORY;
      c->kind = KindOf(type);
      // MYATOI gives 0 for an empty or non-numeric value, so such a field is not an error.
      c->format = MYATOI(format.c_str());
      c->interpretation = static_cast<int16_t>(MYATOI(interpret.c_str()));
      c->presentation = static_cast<int16_t>(MYATOI(presentation.c_str()));
      c->length = static_cast<int32_t>(MYATOL(length.c_str()));
    } else if (f.Starts("[TYPETREE") && out.typeTrees) {
      DBTypeTreeEntry* t = Append(out.typeTrees);
      if (!t) return QDQ_NO_MEMORY;
      std::string db, type, id, tree, date;
      f.Key(status, "DATABASE", db);
      f.Key(status, "TYPE", type);
      f.Key(status, "IDSTRING", id);
      f.Key(status, "TREE", tree);
      f.Key(status, "DATE", date);
      if (status != 0) break;
      if (!(t->databaseName = Dup(db)) || !(t->objectName = Dup(id)) || !(t->tree = Dup(tree)))
        return QDQ_NO_MEMORY;
      t->kind = KindOf(type);
      if (!CopyField(t->date, sizeof t->date, date)) return QDQ_BAD_CONTENT;
    } else if (f.Starts("[VARIABLE") && out.variables) {
      std::string name, value;
      f.Key(status, "NAME", name);
      f.Key(status, "VALUE", value);
      if (status != 0) break;
      // Appended only after both keys were read, so a broken section adds no empty variable.
      DBVariable* v = Append(out.variables);
      if (!v) return QDQ_NO_MEMORY;
      if (!CopyField(v->name, sizeof v->name, name) ||
          !CopyField(v->value, sizeof v->value, value))
        return QDQ_BAD_CONTENT;
    }
  }
  return status;
}

// What a look-up that found nothing answers: a damaged file when the scan
// was stopped by an unknown version.
int NotFound(const KeyFile& f, int code) { return f.badVersion ? QDQ_READ_FAILED : code; }

// Finds "[DATABASE name]" from the current position; true when found.
bool FindDatabase(KeyFile& f, const char* name) {
  // The whole line is compared, with case, so "MYDB" does not match "[DATABASE MYDB2]". On success
  // the reader stands just after the header, where Database must go on. VERSION lines passed on
  // the way are recorded.
  std::string want = std::string("[DATABASE ") + name + "]";
  while (f.NextHeader() == 0) {
    f.CheckVersion();
    if (f.line() == want) return true;
  }
  return false;
}

}  // namespace
}  // namespace qdq

using namespace qdq;

QDQ_API int ReadQDQFile_003_005(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                                DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t,
                                int runFlag) {
  Lists out{q, d, k, c, v, t};
  out.Clear();
  KeyFile f(file, 4096);
  int rc = ReadList(f, out, runFlag);
  // Sets the caller's descriptor to 0 as well, so a later DBCloseFile on it does nothing.
  DBCloseFile(file);
  return f.badVersion ? QDQ_READ_FAILED : rc;
}

// Works in two passes: the first finds the query and learns its database, the second starts again
// from the top for that database's connection keys, since its section may stand before the query.
QDQ_API int RetrieveQueryInfo_003_005(const char* path, int* file, const char* queryName,
                                      const char* databaseName, const char* extra,
                                      const void* entries, uint16_t count, int flag, int* size,
                                      char** block) {
  if (!path || !queryName) return QDQ_MISSING_ARGUMENT;
  // A header line of 1024 characters or more does not fit and is passed over, so it is never
  // found.
  KeyFile f(file, 1024);
  std::string want = std::string(queryName) + "]";
  std::string db;
  QueryTexts texts;
  texts.extra = extra ? extra : "";
  bool found = false;
  while (!found && f.NextHeader() == 0) {
    f.CheckVersion();
    // 7 is the length of "[QUERY ", so "[QUERY Q1]" leaves "Q1]" to compare. The minimum keeps
    // substr from throwing on a shorter line.
    if (!f.Starts("[QUERY") || f.line().substr(std::min<size_t>(7, f.line().size())) != want)
      continue;
    int status = 0;
    f.Key(status, "DATABASE", db);
    if (status != 0) return status;
    // The same query name may occur under several databases; the rest of this section is then
    // passed over as unrelated lines.
    if (databaseName && db != databaseName) continue;
    // Hides the size parameter inside the loop only; the block call at the end uses the parameter.
    std::string size;
    f.Key(status, "QUERYSIZE", size);
    f.Sized(status, MYATOL(size.c_str()), texts.sql);
    if (f.version >= 4) {
      f.Key(status, "TRIGGER", texts.trigger);
      f.Key(status, "TABLELIST", texts.tables);
    }
    if (status != 0) return status;
    found = true;
  }
  if (!found) return NotFound(f, QDQ_NO_QUERY);
  texts.triggerFields = f.version >= 4;
  Header h;
  h.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  PutOrigin(h, path, queryName, nullptr);
  f.Rewind();
  // Uses the database named in the query's section, so the look-up also works when the caller gave
  // none.
  if (!FindDatabase(f, db.c_str())) return NotFound(f, QDQ_NO_DATABASE);
  int status = 0;
  DatabaseKeys k;
  f.Database(status, k);
  if (!PutConnection(h, ToConnection(k))) return QDQ_BAD_CONTENT;
  return MakeQueryBlock(h, texts, entries, count, size, block);
}

QDQ_API int RetrieveDBTableInfo_003_005(const char* path, int* file, const char* databaseName,
                                        char* tableName, const char* extra, const void* entries,
                                        uint16_t count, int flag, int* size, char** block) {
  if (!path || !databaseName) return QDQ_MISSING_ARGUMENT;
  // Taken before tableName is rewritten below, so that the block is made from the caller's
  // spelling.
  std::string name = tableName ? tableName : "";
  if (tableName) {
    std::string m = MatchingForm(tableName, true);
    std::memcpy(tableName, m.c_str(), m.size() + 1);  // never longer than the name
  }
  KeyFile f(file, 1024);
  if (!FindDatabase(f, databaseName)) return NotFound(f, QDQ_NO_DATABASE);
  int status = 0;
  DatabaseKeys k;
  f.Database(status, k);
  Header h;
  h.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  if (!PutConnection(h, ToConnection(k))) return QDQ_BAD_CONTENT;
  std::string keys;
  if (tableName) {
    // KEY sections may stand before the database section, so the scan starts over, with the
    // version learned anew.
    f.Rewind();
    f.version = 0;
    bool done = false;
    while (!done && f.NextHeader() == 0) {
      f.CheckVersion();
      if (!f.Starts("[KEY")) continue;
      std::string db, table, list;
      status = 0;
      f.Key(status, "DATABASE", db);
      f.Key(status, "TABLE", table);
      if (status != 0) break;
      // A fresh copy for each section, because TableNamesMatch is handed writable buffers and
      // tableName has to stay the same for the next comparison.
      std::string a = tableName;
      if (db != databaseName || !TableNamesMatch(a.data(), table.data())) continue;
      f.Key(status, "KEYS", list);
      if (status == 0) keys = KeyText(list);
      // The first matching section ends the scan. A table without one is no error; its key text
      // stays empty.
      done = true;
    }
  }
  // The loop above ends alike for end of file and for a refused version. The database may have
  // been found before such a line, so the flag is tested once more.
  if (f.badVersion) return QDQ_READ_FAILED;
  PutOrigin(h, path, databaseName, nullptr);
  return MakeTableBlock(h, name, extra ? extra : "", keys, entries, count, size, block);
}

QDQ_API int RetrieveInfo_003_005(int* file, const char* databaseName, const char* extra,
                                 int* size, char** block) {
  KeyFile f(file, 1024);
  // The null test comes first because FindDatabase builds a string from the name.
  if (!databaseName || !FindDatabase(f, databaseName)) {
    DBCloseFile(file);
    return NotFound(f, QDQ_NO_DATABASE);
  }
  int status = 0;
  DatabaseKeys k;
  // Stops after SUBSYSTEM, as the block needs no more than the plan and subsystem for that type.
  f.Database(status, k, true);
  Connection c = ToConnection(k);
  // Here the plan takes the place of the source and the subsystem that of the user.
  if (k.type == "ORVIX-HEXMO") {
    c.source = k.values.plan;
    c.user = k.values.subsystem;
    c.password.clear();
  }
  int rc = MakeInfoBlock(c, extra ? extra : "", true, size, block);
  // A failure to make the block is reported first; otherwise the answer is the status of the key
  // lines.
  return rc != 0 ? rc : status;
}
