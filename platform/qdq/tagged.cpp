// Tagged query files (versions 6 and 7): one tag per line, the SQL text as a
// multi-line element. The line primitives, the platform table, the list
// reader and the three look-ups.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qdq/blocks.h"

namespace {

// Turns tag-per-line text into either complete linked lists or a single answer block.
// DBReadXMLValue splits a line into tag and value, and TagFile keeps the latest pair together with
// the file's version, which decides how attributes are cut. ReadListFile walks the whole text and
// remembers the enclosing database and object, while the look-ups skip sections until the wanted
// names turn up. A VERSION line has to come before the sections: until one is taken the version is
// 0, attributes keep their name and quotes, and comparisons with plain names fail.
constexpr int kWorkLine = 32768;
// Counts the ending NUL, so a tag may have up to 255 characters.
constexpr int kTagSize = 256;

struct PlatformRow {
  uint16_t number;
  const char* name;
};

constexpr PlatformRow stPlatform[] = {
    {0, "UNKNOWN"}, {1, "WINDOWS"}, {2, "OSTREL"},      {3, "SOLARIS"}, {4, "HPUX"},
    {5, "ALPHAWIN"}, {6, "DECUNIX"}, {7, "ZERLOC"},     {8, "KORRIM"},  {9, "KORRIM(CLI)"},
    {10, "TANDEM"},  {11, "LINUX"},  {12, "HPITANIUM"},
};

// Since '\r' counts as blank, a line holding nothing else is treated as empty and passed over.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Matching is exact, including case. Null and unlisted names give 0, the same number as "UNKNOWN",
// so a caller cannot tell them apart.
QDQ_API uint16_t GetPlatformNumber(const char* name) {
  for (const PlatformRow& r : stPlatform)
    if (name && std::strcmp(name, r.name) == 0) return r.number;
  return 0;
}

// The result points into the static table and must not be freed; unlisted numbers give the text of
// row 0.
QDQ_API const char* GetPlatformString(int number) {
  for (const PlatformRow& r : stPlatform)
    if (r.number == number) return r.name;
  return stPlatform[0].name;
}

// Multi-line mode: the start tag begins its line; the value runs to an end
// tag that closes a line.
static int ReadMultiLine(DBLineReader* reader, char* tag, int tagSize, char** out) {
  if (!out) return QDQ_MISSING_ARGUMENT;
  char c;
  int rc = GetDBChar(reader, &c);
  if (rc != 0) return rc;
  int n = 0;
  for (;;) {
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
    if (c == '>') break;
    // Keeps one place free for the NUL written after the loop.
    if (n + 1 >= tagSize) return DB_LINE_TOO_LONG;
    tag[n++] = c;
  }
  tag[n] = '\0';
  size_t tagLength = static_cast<size_t>(n);
  std::string value;
  for (;;) {
    if ((rc = GetDBChar(reader, &c)) != 0) {
      *out = qdq::Dup(value);  // what was read stays with the caller
      return rc;
    }
    if (c != '\n') {
      value += c;
      continue;
    }
    size_t m = value.size();
    // Leaves the '\r' of a CRLF line end out of the end tag comparison; when the tag matches, the
    // resize drops it as well.
    if (m > 0 && value[m - 1] == '\r') --m;
    // "</" TAG ">" at the end of the line: only '/' and the tag are compared.
    if (m >= tagLength + 3 && value.compare(m - 1 - tagLength, tagLength, tag) == 0 &&
        value[m - 2 - tagLength] == '/') {
      // With tag "SQLStmt" (7) and value "x</SQLStmt>" (m = 11), the tag is compared at 3 and '/'
      // at 2, and 11 - 3 - 7 = 1 character, "x", remains.
      value.resize(m - 3 - tagLength);
      *out = qdq::Dup(value);
      return *out ? 0 : QDQ_NO_MEMORY;
    }
    // Line breaks inside the value are kept, including one directly after the start tag.
    value += c;
  }
}

// A null value selects the multi-line mode, whose text comes back through multiLine and is the
// caller's to free. Otherwise one non-empty line is read, and tag and value are written together
// after both sizes have been checked.
QDQ_API int DBReadXMLValue(DBLineReader* reader, char* tag, int tagSize, char* value,
                           int valueSize, char** multiLine, int version) {
  if (tag && tagSize > 0) tag[0] = '\0';
  if (!value) return ReadMultiLine(reader, tag, tagSize, multiLine);
  if (valueSize > 0) value[0] = '\0';
  std::vector<char> work(kWorkLine);
  const char* p;
  for (;;) {
    int rc = DBReadLine(reader, work.data(), kWorkLine);
    if (rc != 0) return rc;
    p = work.data();
    while (IsBlank(*p)) ++p;
    if (*p == '\0') continue;
    if (*p != '<') return QDQ_BAD_CONTENT;
    break;
  }
  std::string_view line(p + 1);
  size_t close = line.find('>');
  size_t blank = line.find(' ');
  // A blank after the '>' belongs to the value: in "<USER>a b</USER>" the '>' is at 4 and the
  // blank at 6, so the tag stays "USER" and no attribute is assumed.
  if (blank != std::string_view::npos && close != std::string_view::npos && blank > close)
    blank = std::string_view::npos;
  std::string t(line.substr(0, blank != std::string_view::npos ? blank : close));
  std::string v;
  bool attribute = blank != std::string_view::npos;
  if (attribute) {
    std::string_view attr = line.substr(blank + 1, close == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : close - blank - 1);
    // Cuts six characters in front and one behind: name="ABC" has 10 characters, so 10 - 7 = 3
    // remain, "ABC". Shorter than 7 gives an empty value. Up to version 5 the attribute is taken
    // whole.
    if (version > 5)
      v = attr.size() >= 7 ? std::string(attr.substr(6, attr.size() - 7)) : std::string();
    else
      v = std::string(attr);
  }
  if (close != std::string_view::npos && close + 1 < line.size()) {
    std::string_view rest = line.substr(close + 1);
    size_t end = rest.find("</" + t);
    if (end != std::string_view::npos) {
      // With both an attribute and an enclosed text, the attribute takes the tag's place: from
      // version 6 on, <X name="#A#">5</X> gives tag "#A#" and value "5". The end tag was searched
      // with the element name first, so this must follow the search.
      if (attribute) t = v;
      v = std::string(rest.substr(0, end));
    }
  }
  if (t.size() + 1 > static_cast<size_t>(tagSize) || v.size() + 1 > static_cast<size_t>(valueSize))
    return DB_LINE_TOO_LONG;
  std::memcpy(tag, t.c_str(), t.size() + 1);
  std::memcpy(value, v.c_str(), v.size() + 1);
  return 0;
}

QDQ_API int DBSkipToXMLEndTag(DBLineReader* reader, const char* name) {
  if (!name) return QDQ_MISSING_ARGUMENT;
  std::string want = std::string("</") + name;
  std::string window;
  char c;
  int rc;
  // The window slides by one character, so an end tag is found anywhere in a line, even directly
  // after a stray '<'.
  while (window != want) {
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
    window += c;
    if (window.size() > want.size()) window.erase(0, 1);
  }
  // Consumes the rest of the end tag's line, with the character after a '\r', so that the next
  // line read starts on a fresh line.
  for (;;) {
    if ((rc = GetDBChar(reader, &c)) != 0) return rc;
    if (c == '\n') return 0;
    if (c == '\r') return GetDBChar(reader, &c) == 0 ? 0 : DB_END_OF_INPUT;
  }
}

namespace qdq {
namespace {

// One database section's header and connection lines.
struct DatabaseSection {
  std::string type, platform, qualified, surround;
  PairValues values;
  bool encrypted = false;  // the password line was PASSWORD.encrypted
};

// The connection lines of a type keyword, in file order. 'P' stands for the
// password line; an empty list: no connection lines.
struct ConnectionRow {
  // Unused places are null, but a full row has no null at its end, so loops must stop at the array
  // bound as well.
  const char* keywords[8];
  const char* lines[5];
};

constexpr ConnectionRow kConnectionRows[] = {
    {{"ODBC", "ODBC-UNIX", "ORVIX", "ORVIX-UNIX", "ORVIX/ZERLOC", "ORVIXHEXMOCLI", "PLGN",
      "PLGN-UNIX"},
     {"WINSOURCE", "RUNSOURCE", "USER", "P"}},
    {{"ORACLE", "ORA-UNIX"}, {"WINCONNECT", "RUNCONNECT", "USER", "P"}},
    {{"MSSQLSVR", "MSSQLSVR7", "SYB", "SYB-UNIX"}, {"WINSERVER", "RUNSERVER", "USER", "P"}},
    {{"ORVIX-HEXMO"}, {"PLAN", "SUBSYSTEM", "WINSOURCE", "USER", "P"}},
    {{"OLEDB"}, {"WINLINK", "RUNLINK", "USER", "P"}},
    {{"TAN_SQLMP", "SQLMX"}, {"WINSOURCE", "USER", "P"}},
};

// Null means that the type has no connection lines; ReadDatabase then stops successfully after the
// four header lines.
const ConnectionRow* RowOf(const std::string& keyword) {
  for (const ConnectionRow& r : kConnectionRows)
    for (const char* k : r.keywords)
      if (k && keyword == k) return &r;
  return nullptr;
}

// Holds one line at a time: the next read overwrites tag and value, so anything needed later must
// be copied first. The file handle is borrowed; destroying the object does not close it.
class TagFile {
 public:
  explicit TagFile(int* file) : value_(kWorkLine) { DBInitLineRead(file, &lr_); }
  int Next() {
    return DBReadXMLValue(&lr_, tag_, kTagSize, value_.data(), kWorkLine, nullptr, version_);
  }
  // The line is consumed even when its tag is the wrong one, so a caller cannot try another name
  // for it.
  int Expect(const char* name) {
    int rc = Next();
    return rc != 0 ? rc : (std::strcmp(tag_, name) == 0 ? 0 : QDQ_BAD_CONTENT);
  }
  int Multi(const char* name, std::string& out) {
    char* text = nullptr;
    int rc = DBReadXMLValue(&lr_, tag_, kTagSize, nullptr, 0, &text, version_);
    // Text delivered before a failed read is copied out too, and the buffer is freed on all
    // outcomes.
    if (text) out = text;
    std::free(text);
    if (rc == 0 && std::strcmp(tag_, name) != 0) rc = QDQ_BAD_CONTENT;
    return rc;
  }
  int Skip(const char* name) { return DBSkipToXMLEndTag(&lr_, name); }
  // The next line at the outer level: over-long lines are passed over and
  // VERSION lines taken; 0 with any other tag, else the line reader's code.
  int NextOuter() {
    for (;;) {
      int rc = Next();
      if (rc == DB_LINE_TOO_LONG) continue;
      if (rc != 0) return rc;
      if (!Is("VERSION")) return 0;
      if (!SetVersion()) return QDQ_READ_FAILED;
    }
  }
  bool Is(const char* name) const { return std::strcmp(tag_, name) == 0; }
  const char* tag() const { return tag_; }
  std::string value() const { return value_.data(); }
  // Takes a VERSION value; false (and the file marked damaged) for a version
  // this form does not know, whose lines cannot be read with this layout.
  bool SetVersion() {
    version_ = std::atoi(value_.data());
    // The mark is never cleared, so a known VERSION further down does not make the file readable
    // again.
    if (version_ != 6 && version_ != 7) badVersion_ = true;
    return !badVersion_;
  }
  int version() const { return version_; }
  // What a look-up that found nothing answers.
  int NotFound(int code) const { return badVersion_ ? QDQ_READ_FAILED : code; }

  // The four header lines and the connection lines after a DATABASE line.
  int ReadDatabase(DatabaseSection& s) {
    int rc;
    const char* header[] = {"TYPE", "PLATFORM", "QUALIFIEDNAMES", "SURROUNDCHARS"};
    std::string* into[] = {&s.type, &s.platform, &s.qualified, &s.surround};
    // The order is fixed: a missing or exchanged header line ends the section with
    // QDQ_BAD_CONTENT.
    for (int i = 0; i < 4; ++i) {
      if ((rc = Expect(header[i])) != 0) return rc;
      *into[i] = value();
    }
    const ConnectionRow* row = RowOf(s.type);
    if (!row) return 0;
    // Up to version 6 this type has no RUNSOURCE line, so WINSOURCE, USER and the password are
    // read; in version 7 RUNSOURCE comes second. hasRun passes the difference on.
    bool zerlocV6 = s.type == "ORVIX/ZERLOC" && version_ <= 6;
    s.values.hasRun = !zerlocV6;
    for (const char* line : row->lines) {
      if (!line) break;
      std::string_view l(line);
      if (zerlocV6 && l == "RUNSOURCE") continue;
      // "P" is a placeholder and not a tag in the file, so it has to be handled before Expect
      // would look for it literally.
      if (l == "P") {
        if ((rc = Next()) != 0) return rc;
        if (!Is("PASSWORD.encrypted") && !Is("PASSWORD.literal")) return QDQ_BAD_CONTENT;
        s.encrypted = Is("PASSWORD.encrypted");
        s.values.password = value();
        continue;
      }
      if ((rc = Expect(line)) != 0) return rc;
      std::string v = value();
      // The WIN lines share one field whatever their ending; what falls through to the last branch
      // are the RUN lines of the table.
      if (l == "PLAN") s.values.plan = v;
      else if (l == "SUBSYSTEM") s.values.subsystem = v;
      else if (l == "USER") s.values.user = v;
      else if (l.substr(0, 3) == "WIN") s.values.win = v;
      else s.values.run = v;
    }
    return 0;
  }

 private:
  DBLineReader lr_;
  char tag_[kTagSize] = {};
  std::vector<char> value_;
  int version_ = 0;
  bool badVersion_ = false;
};

// Other spellings, such as "True", and an empty text count as false.
bool TrueText(const std::string& v) { return v == "TRUE" || v == "true"; }

// The password as a block carries it: scrambled. False when it cannot be.
bool BlockPassword(const DatabaseSection& s, std::string& out) {
  // An encrypted password is passed on as it stands, since encoding it again would scramble it
  // twice. An empty one stays empty, because EncodePassword would make "#AAA" of it: the length
  // "000" with each digit substituted.
  if (s.encrypted || s.values.password.empty()) {
    out = s.values.password;
    return true;
  }
  char buf[QDQ_SCRAMBLED_SIZE];
  if (EncodePassword(s.values.password.c_str(), buf) != 0) return false;
  out = buf;
  return true;
}

// The look-ups' view of a database section: the design-time source.
bool ToConnection(const DatabaseSection& s, Connection& c) {
  c = Connection{};
  c.type = s.type;
  c.source = s.values.win;
  c.user = s.values.user;
  c.plan = s.values.plan;
  c.subsystem = s.values.subsystem;
  return BlockPassword(s, c.password);
}

// Header fields of a database section for the query and table look-ups.
int PutDatabase(Header& h, const DatabaseSection& s) {
  Connection c;
  if (!ToConnection(s, c)) return QDQ_BAD_CONTENT;
  h.Put(QIB_QUALIFIED, 1 + 1, TrueText(s.qualified) ? "Y" : "N");
  if (!h.Put(QIB_SURROUND, 4, s.surround) || !PutConnection(h, c)) return QDQ_BAD_CONTENT;
  return 0;
}

// KEYS, COLUMN and TYPETREE lines do not name their owner, so database, object and kind carry it
// from the last section line seen. A null pointer in out marks a list the caller does not want.
// Lists are not released here on failure.
int ReadListFile(TagFile& f, const Lists& out, int runFlag) {
  std::string database, object;
  uint16_t kind = 0;
  int rc;
  for (;;) {
    rc = f.Next();
    if (rc == DB_LINE_TOO_LONG) continue;
    if (rc != 0) return 0;
    if (f.Is("VERSION")) {
      if (!f.SetVersion()) return QDQ_READ_FAILED;
    } else if (f.Is("DATABASE")) {
      database = f.value();
      // The header and connection lines need no skipping: they come back as tags that no branch
      // below handles.
      if (!out.databases) continue;
      DBDefinition* d = Append(out.databases);
      if (!d || !(d->databaseName = Dup(database))) return QDQ_NO_MEMORY;
      DatabaseSection s;
      if ((rc = f.ReadDatabase(s)) != 0) return rc;
      if (!CopyField(d->typeKeyword, sizeof d->typeKeyword, s.type) ||
          !CopyField(d->surround, sizeof d->surround, s.surround))
        return QDQ_BAD_CONTENT;
      d->platform = GetPlatformNumber(s.platform.c_str());
      d->qualifiedNames = TrueText(s.qualified);
      if (s.encrypted) {
        // Decoding does not lengthen the text, so the encoded size plus a NUL is enough. A damaged
        // password comes out empty.
        std::vector<char> plain(s.values.password.size() + 1);
        DecodePassword(s.values.password.c_str(), plain.data());
        s.values.password = plain.data();
      }
      if (!FillDefinition(d, s.values, runFlag)) return QDQ_NO_MEMORY;
    } else if (f.Is("QUERY")) {
      kind = QDQ_KIND_QUERY;
      object = f.value();
      // Unwanted queries must be skipped to their end tag, because SQL lines need not begin with
      // '<' and Next would reject them.
      if (!out.queries) {
        if ((rc = f.Skip("QUERY")) != 0) return rc;
        continue;
      }
      DBQuery* q = Append(out.queries);
      if (!q || !(q->queryName = Dup(object)) || !(q->databaseName = Dup(database)))
        return QDQ_NO_MEMORY;
      std::string sql;
      if ((rc = f.Multi("SQLStmt", sql)) != 0) return rc;
      if (!(q->sql = Dup(sql))) return QDQ_NO_MEMORY;
      if ((rc = f.Expect("TRIGGER")) != 0) return rc;
      if (!(q->trigger = Dup(f.value()))) return QDQ_NO_MEMORY;
      if ((rc = f.Expect("TABLELIST")) != 0) return rc;
      std::string tables = f.value();
      if (!tables.empty() && !(q->tableList = SplitList(tables))) return QDQ_NO_MEMORY;
    } else if (f.Is("TABLE") || f.Is("PROCEDURE")) {
      kind = f.Is("TABLE") ? QDQ_KIND_TABLE : QDQ_KIND_PROCEDURE;
      object = f.value();
    } else if (f.Is("KEYS")) {
      if (!out.keys) continue;
      KeyEntry* k = MakeKeyEntry(database, object, f.value());
      if (!k) return QDQ_NO_MEMORY;
      // Walks to the end so that keys stay in file order, whereas AddKeyEntry puts its entry in
      // front.
      KeyEntry** tail = out.keys;
      while (*tail) tail = &(*tail)->next;
      *tail = k;
    } else if (f.Is("OVERRIDES")) {
      for (;;) {
        if ((rc = f.Next()) != 0) return rc;
        // After a column's four values, its closing line arrives as the tag "/COLUMN"; without
        // this test it would end the loop after the first column.
        if (f.Is("/COLUMN")) continue;
        // The line that ends the loop is already consumed and is not looked at by the outer loop.
        if (!f.Is("COLUMN")) break;
        if (!out.columns) {
          if ((rc = f.Skip("COLUMN")) != 0) return rc;
          continue;
        }
        DBColumnEntry* c = Append(out.columns);
        if (!c || !(c->databaseName = Dup(database)) || !(c->objectName = Dup(object)) ||
            !(c->columnName = Dup(f.value())))
          return QDQ_NO_MEMORY;
        c->kind = kind;
        if ((rc = f.Expect("FORMAT")) != 0) return rc;
        c->format = MYATOI(f.value().c_str());
        if ((rc = f.Expect("INTERPRET")) != 0) return rc;
        c->interpretation = static_cast<int16_t>(MYATOI(f.value().c_str()));
        if ((rc = f.Expect("PRESENTATION")) != 0) return rc;
        c->presentation = static_cast<int16_t>(MYATOI(f.value().c_str()));
        if ((rc = f.Expect("LENGTH")) != 0) return rc;
        c->length = static_cast<int32_t>(MYATOL(f.value().c_str()));
      }
    } else if (f.Is("TYPETREE")) {
      if (!out.typeTrees) {
        if ((rc = f.Skip("TYPETREE")) != 0) return rc;
        continue;
      }
      DBTypeTreeEntry* t = Append(out.typeTrees);
      if (!t || !(t->databaseName = Dup(database)) || !(t->objectName = Dup(object)))
        return QDQ_NO_MEMORY;
      t->kind = kind;
      if ((rc = f.Expect("TREE")) != 0) return rc;
      if (!(t->tree = Dup(f.value()))) return QDQ_NO_MEMORY;
      if ((rc = f.Expect("DATE")) != 0) return rc;
      if (!CopyField(t->date, sizeof t->date, f.value())) return QDQ_BAD_CONTENT;
    } else if (f.Is("VARIABLES")) {
      for (;;) {
        if ((rc = f.Next()) != 0) return rc;
        // A variable's name arrives as the tag, because its attribute has replaced the element
        // name. The first tag without '#' ends the list and is consumed.
        if (f.tag()[0] != '#') break;
        if (!out.variables) continue;
        DBVariable* v = Append(out.variables);
        if (!v) return QDQ_NO_MEMORY;
        if (!CopyField(v->name, sizeof v->name, f.tag()) ||
            !CopyField(v->value, sizeof v->value, f.value()))
          return QDQ_BAD_CONTENT;
      }
    }
  }
}

}  // namespace
}  // namespace qdq

using namespace qdq;

// Pass null for a list that is not wanted. The file is closed here on success and on failure, so
// the caller must not use the handle afterwards.
QDQ_API int ReadQDQFile_006_007(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                                DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t,
                                int runFlag) {
  Lists out{q, d, k, c, v, t};
  out.Clear();
  TagFile f(file);
  int rc = ReadListFile(f, out, runFlag);
  DBCloseFile(file);
  return rc;
}

QDQ_API int RetrieveQueryInfo_006_007(const char* path, int* file, const char* queryName,
                                      const char* databaseName, const char* extra,
                                      const void* entries, uint16_t count, int flag, int* size,
                                      char** block) {
  if (!extra && (!path || !queryName)) return QDQ_MISSING_ARGUMENT;
  Header h;
  h.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  QueryTexts texts;
  texts.extra = extra ? extra : "";
  // Without a path no file is read, and the block is made from the extra text and the entries.
  if (!path) return MakeQueryBlock(h, texts, entries, count, size, block);
  TagFile f(file);
  DatabaseSection current;
  int rc;
  while ((rc = f.NextOuter()) == 0) {
    if (f.Is("DATABASE")) {
      // A null databaseName accepts all databases, and the first query with the wanted name then
      // wins. Skipping a section also passes over its queries, so current always describes the
      // database around the query being tested.
      if (databaseName && f.value() != databaseName) {
        if ((rc = f.Skip("DATABASE")) != 0) break;
        continue;
      }
      current = DatabaseSection{};
      if ((rc = f.ReadDatabase(current)) != 0) return rc;
    } else if (f.Is("QUERY")) {
      if (!queryName || f.value() != queryName) {
        if ((rc = f.Skip("QUERY")) != 0) break;
        continue;
      }
      // SQL text, trigger and table list must be read in this order, as they follow the QUERY
      // line.
      if ((rc = f.Multi("SQLStmt", texts.sql)) != 0) return rc;
      if ((rc = f.Expect("TRIGGER")) != 0) return rc;
      texts.trigger = f.value();
      if ((rc = f.Expect("TABLELIST")) != 0) return rc;
      texts.tables = f.value();
      if ((rc = PutDatabase(h, current)) != 0) return rc;
      PutOrigin(h, path, databaseName, queryName);
      return MakeQueryBlock(h, texts, entries, count, size, block);
    }
  }
  return f.NotFound(QDQ_NO_QUERY);
}

QDQ_API int RetrieveDBTableInfo_006_007(const char* path, int* file, const char* databaseName,
                                        char* tableName, const char* extra, const void* entries,
                                        uint16_t count, int flag, int* size, char** block) {
  if (!extra && (!path || !databaseName)) return QDQ_MISSING_ARGUMENT;
  Header h;
  h.Put(QIB_LAYOUT, 2, flag ? "F" : "D");
  std::string name = tableName ? tableName : "";
  std::string extraText = extra ? extra : "";
  if (!path) return MakeTableBlock(h, name, extraText, "", entries, count, size, block);
  std::string matching = tableName ? MatchingForm(tableName, false) : "";
  TagFile f(file);
  bool found = false;
  std::string keys;
  int rc;
  while ((rc = f.NextOuter()) == 0) {
    if (f.Is("DATABASE")) {
      if (f.value() != databaseName) {
        if ((rc = f.Skip("DATABASE")) != 0) break;
        continue;
      }
      DatabaseSection s;
      if ((rc = f.ReadDatabase(s)) != 0) return rc;
      if ((rc = PutDatabase(h, s)) != 0) return rc;
      found = true;
    } else if (f.Is("/DATABASE")) {
      // Ends the search at the close of the wanted database; the end tags of other databases are
      // swallowed by Skip.
      break;
    } else if (f.Is("QUERY") || f.Is("PROCEDURE")) {
      if ((rc = f.Skip(f.Is("QUERY") ? "QUERY" : "PROCEDURE")) != 0) break;
    } else if (f.Is("TABLE")) {
      // TableNamesMatch changes both texts, so each comparison gets its own copies and matching
      // stays intact for the next table.
      std::string a = matching, b = f.value();
      // Skipping a table also passes over its KEYS line, so a KEYS line reached below belongs to
      // the matching table. Without a tableName all tables are skipped.
      if (!tableName || !TableNamesMatch(a.data(), b.data()))
        if ((rc = f.Skip("TABLE")) != 0) break;
    } else if (f.Is("KEYS")) {
      keys = KeyText(f.value());
      break;
    }
  }
  // Only a missing database counts as not found. A table that is absent or has no keys still gives
  // a block, with an empty key text.
  if (!found) return f.NotFound(QDQ_NO_DATABASE);
  // Leaving the loop at KEYS or "/DATABASE" keeps rc at 0; a nonzero rc means that reading stopped
  // inside the wanted section.
  if (rc != 0) return rc;
  PutOrigin(h, path, databaseName, nullptr);
  return MakeTableBlock(h, name, extraText, keys, entries, count, size, block);
}

QDQ_API int RetrieveInfo_006_007(int* file, const char* databaseName, const char* extra,
                                 int* size, char** block) {
  TagFile f(file);
  int rc;
  while ((rc = f.NextOuter()) == 0) {
    if (f.Is("DATABASE")) {
      if (!databaseName || f.value() != databaseName) {
        if ((rc = f.Skip("DATABASE")) != 0) break;
        continue;
      }
      DatabaseSection s;
      if ((rc = f.ReadDatabase(s)) != 0) return rc;
      Connection c;
      if (!ToConnection(s, c)) return QDQ_BAD_CONTENT;
      // For this type the plan takes the place of the source and the subsystem that of the user,
      // and no password is handed out. This must follow ToConnection, which fills the same fields.
      if (s.type == "ORVIX-HEXMO") {
        c.source = s.values.plan;
        c.user = s.values.subsystem;
        c.password.clear();
      }
      return MakeInfoBlock(c, extra ? extra : "", true, size, block);
    }
  }
  return f.NotFound(QDQ_NO_DATABASE);
}
