// The declared databases: connect strings, users, object and collection
// types, queue tables and queues, read from the declaration file named by
// QRX_OCI_DECLARATIONS (format: DECLARATIONS.md).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "base/text.h"
#include "platform/oci/internal.h"
#include "sysio/opener.h"

namespace ocis {
namespace {

using base::Trim;
using base::Upper;

// Splits at commas outside parentheses.
std::vector<std::string> SplitTop(const std::string& s) {
  // Parentheses are tracked so that the comma in "number(10,2)" stays inside its piece: "ID
  // number(10,2), BORN date" gives "ID number(10,2)" and "BORN date". An empty last piece is
  // dropped, so a trailing comma is accepted, but an empty piece in the middle is kept and the
  // caller then rejects it.
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.emplace_back(Trim(cur));
  return out;
}

// Reads "(a[,b])" after a type word; returns the numbers found.
std::vector<int> Args(const std::string& s, size_t* pos) {
  // Without a complete pair of parentheses the result is empty and *pos does not move, so an
  // unclosed "(" stays behind for the caller's leftover-text check. "()" also gives no numbers but
  // is consumed, so it acts like a type written without arguments. Text that is not a number
  // becomes 0 through atoi.
  std::vector<int> v;
  size_t p = s.find_first_not_of(' ', *pos);
  if (p == std::string::npos || s[p] != '(') return v;
  size_t e = s.find(')', p);
  if (e == std::string::npos) return v;
  std::string inner = s.substr(p + 1, e - p - 1);
  std::stringstream ss(inner);
  std::string part;
  while (std::getline(ss, part, ',')) v.push_back(atoi(std::string(Trim(part)).c_str()));
  *pos = e + 1;
  return v;
}

// Parses a declared attribute or element type, e.g. "number(10,2)",
// "timestamp(3) with time zone", "interval day(2) to second(6)", "SCOTT.T".
bool ParseTypeDecl(const std::string& text, const std::string& schema, TypeDecl* out,
               std::string* err) {
  std::string t(Trim(text));
  std::string u = Upper(t);
  size_t pos = 0;
  // Matches one whole keyword at pos and steps over it and the spaces after it; on a mismatch pos
  // stays put, so alternatives can be tried in turn. The check on the following character stops
  // INT from matching the start of INTERVAL, and VARCHAR that of VARCHAR2.
  auto word = [&](const char* w) {
    size_t n = strlen(w);
    if (u.compare(pos, n, w) == 0 && (pos + n == u.size() || !isalnum(static_cast<unsigned char>(u[pos + n])) )) {
      pos += n;
      while (pos < u.size() && u[pos] == ' ') ++pos;
      return true;
    }
    return false;
  };
  // The result is built in a local and copied to *out only at the end, so a failed parse leaves
  // the caller's TypeDecl untouched.
  TypeDecl s;
  if (word("VARCHAR2") || word("VARCHAR") || word("NVARCHAR2")) {
    s.kind = Kind::Varchar;
    auto a = Args(u, &pos);
    s.length = a.empty() ? 4000 : a[0];
  } else if (word("CHAR") || word("NCHAR")) {
    s.kind = Kind::Char;
    auto a = Args(u, &pos);
    s.length = a.empty() ? 1 : a[0];
  } else if (word("LONG")) {
    s.kind = Kind::Long;
    s.length = 32760;
  } else if (word("NUMBER") || word("DECIMAL") || word("NUMERIC")) {
    s.kind = Kind::Number;
    auto a = Args(u, &pos);
    // A bare NUMBER has no fixed precision, and precision 0 with scale -127 is Oracle's usual way
    // of describing that. NUMBER(10) becomes precision 10, scale 0, and NUMBER(10,2) becomes 10
    // and 2.
    if (a.empty()) {
      s.precision = 0;
      s.scale = -127;
    } else {
      s.precision = a[0];
      s.scale = a.size() > 1 ? a[1] : 0;
    }
  } else if (word("INTEGER") || word("INT")) {
    s.kind = Kind::Number;
    s.precision = 38;
  } else if (word("BINARY_FLOAT")) {
    s.kind = Kind::Float;
  } else if (word("BINARY_DOUBLE")) {
    s.kind = Kind::Double;
  } else if (word("DATE")) {
    s.kind = Kind::Date;
  } else if (word("RAW")) {
    s.kind = Kind::Raw;
    auto a = Args(u, &pos);
    s.length = a.empty() ? 2000 : a[0];
  } else if (word("CLOB")) {
    s.kind = Kind::Clob;
  } else if (word("BLOB")) {
    s.kind = Kind::Blob;
  } else if (word("BFILE")) {
    s.kind = Kind::Bfile;
  } else if (word("TIMESTAMP")) {
    // Args stops right after the ")", so the spaces must be skipped here before word() can see
    // WITH. For "timestamp(3) with time zone" pos goes from 9 to 12 and then to 13, and the 3 is
    // stored as the scale.
    auto a = Args(u, &pos);
    while (pos < u.size() && u[pos] == ' ') ++pos;
    s.scale = a.empty() ? 6 : a[0];
    if (word("WITH")) {
      if (word("LOCAL")) {
        s.kind = Kind::TimestampLtz;
      } else {
        s.kind = Kind::TimestampTz;
      }
      if (!word("TIME") || !word("ZONE")) {
        *err = "bad timestamp type '" + t + "'";
        return false;
      }
    } else {
      s.kind = Kind::Timestamp;
    }
  } else if (word("INTERVAL")) {
    // The leading field's digits go into precision and the fractional seconds into scale:
    // "interval day(3) to second(4)" gives 3 and 4, while "interval day to second" gives 2 and 6.
    if (word("YEAR")) {
      auto a = Args(u, &pos);
      while (pos < u.size() && u[pos] == ' ') ++pos;
      s.kind = Kind::IntervalYM;
      s.precision = a.empty() ? 2 : a[0];
      if (!word("TO") || !word("MONTH")) {
        *err = "bad interval type '" + t + "'";
        return false;
      }
    } else if (word("DAY")) {
      auto a = Args(u, &pos);
      while (pos < u.size() && u[pos] == ' ') ++pos;
      s.kind = Kind::IntervalDS;
      s.precision = a.empty() ? 2 : a[0];
      if (!word("TO") || !word("SECOND")) {
        *err = "bad interval type '" + t + "'";
        return false;
      }
      auto b = Args(u, &pos);
      s.scale = b.empty() ? 6 : b[0];
    } else {
      *err = "bad interval type '" + t + "'";
      return false;
    }
  } else if (word("REF")) {
    // The rest of the text is taken as the target's name, upper-cased but without the declaring
    // schema put in front. Resolve passes over Ref, so this name is not looked up during loading.
    s.kind = Kind::Ref;
    s.udtName = Trim(u.substr(pos));
    pos = u.size();
  } else {
    // A user-defined type name, qualified or in the declaring schema.
    s.kind = Kind::Object;  // settled when names are resolved
    s.udtName = u.find('.') == std::string::npos ? schema + "." + u : u;
    pos = u.size();
  }
  while (pos < u.size() && u[pos] == ' ') ++pos;
  // Each branch must have consumed its whole text. This catches "date x" as well as an argument
  // list that was never closed.
  if (pos != u.size()) {
    *err = "unexpected text in type '" + t + "'";
    return false;
  }
  *out = s;
  return true;
}

// Splits at the first dot and upper-cases both halves. Without a dot the whole text becomes the
// schema and the name is empty, which is what callers test to reject an unqualified name.
void SplitName(const std::string& q, std::string* schema, std::string* name) {
  size_t dot = q.find('.');
  *schema = Upper(q.substr(0, dot));
  *name = dot == std::string::npos ? "" : Upper(q.substr(dot + 1));
}

// Turns the provisional Object kind into Coll where the declaration turns out to be a collection,
// and links the declaration. The udt pointer is borrowed from the database's type map, so that
// entry must not be replaced or removed afterwards.
bool Resolve(Database* db, TypeDecl* s, std::string* err) {
  if (s->kind != Kind::Object && s->kind != Kind::Coll) return true;
  const OCIType* t = db->FindType(s->udtName);
  if (!t) {
    *err = "type " + s->udtName + " is not declared";
    return false;
  }
  s->udt = t;
  s->kind = t->coll ? Kind::Coll : Kind::Object;
  return true;
}

// ---- The declaration file, line by line ----------------------------------------
// Each keyword is bound to the parser of its line; a parser reads the rest of
// the line and returns what is wrong with it, or "" when it was taken.

// The state of one load: the catalogue, the folder relative store paths are
// read against, and the database the lines that follow belong to.
struct Loading {
  Catalogue* cat;
  // Either empty or ending in '/', so a relative store path can simply be appended.
  std::string dir;
  // Borrowed from the catalogue, which owns the database through a unique_ptr; the pointer
  // therefore survives growth of the dbs vector.
  Database* db = nullptr;
};

using LineParser = std::string (*)(Loading& ld, std::stringstream& ss);

// "database NAME store=FILE [connect=A,B] [default]"
std::string ParseDatabaseLine(Loading& ld, std::stringstream& ss) {
  // The database joins the catalogue only once its whole line has been accepted. Option words are
  // compared as written, so they must be in lower case, unlike the line keywords.
  auto d = std::make_unique<Database>();
  ss >> d->name;
  d->name = Upper(d->name);
  std::string opt;
  while (ss >> opt) {
    if (opt.rfind("store=", 0) == 0) {
      std::string p = opt.substr(6);
      d->storePath = p.size() && p[0] == '/' ? p : ld.dir + p;
    } else if (opt.rfind("connect=", 0) == 0) {
      std::stringstream cs(opt.substr(8));
      std::string c;
      while (std::getline(cs, c, ',')) d->connects.push_back(Upper(c));
    } else if (opt == "default") {
      d->isDefault = true;
    } else {
      return "unknown database option '" + opt + "'";
    }
  }
  if (d->name.empty() || d->storePath.empty()) return "a database needs a name and store=FILE";
  // The database's own name also works as a connect string, even with no connect= option.
  d->connects.push_back(d->name);
  // The raw pointer has to be taken before the move on the next line empties d.
  ld.db = d.get();
  ld.cat->dbs.push_back(std::move(d));
  return "";
}

// "user NAME PASSWORD [dba]"
std::string ParseUserLine(Loading& ld, std::stringstream& ss) {
  std::string u, p, opt;
  ss >> u >> p;
  if (u.empty()) return "user needs a name";
  // The name is upper-cased, but the password keeps the case it was written in.
  Database::User user{Upper(u), p, false};
  while (ss >> opt) {
    if (Upper(opt) != "DBA") return "unknown user option '" + opt + "'";
    user.dba = true;
  }
  ld.db->users.push_back(user);
  return "";
}

// The attributes of an object type: "NAME TYPE, NAME TYPE, ...".
std::string ParseObjectAttrs(OCIType* t, const std::string& rest) {
  std::string err;
  // Each piece is cut at its first space: "ID number(10,2)" gives the name ID and the type text
  // "number(10,2)".
  for (const auto& a : SplitTop(rest)) {
    size_t sp = a.find(' ');
    if (sp == std::string::npos) return "attribute '" + a + "' has no type";
    Attr at;
    at.name = Upper(a.substr(0, sp));
    if (!ParseTypeDecl(a.substr(sp + 1), t->schema, &at.decl, &err)) return err;
    t->attrs.push_back(at);
  }
  if (t->attrs.empty()) return "an object type needs attributes";
  return "";
}

// A collection type: "varray(N) of TYPE" or "table of TYPE"; kind is the
// kind word upper-cased.
std::string ParseCollection(OCIType* t, const std::string& kind, const std::string& rest) {
  t->coll = true;
  if (kind != "TABLE") {
    t->varray = true;
    // The limit is read from the kind word itself, which ended at the first blank. So "varray(10)"
    // gives 10, while "varray (10)" leaves the word without a number and is refused.
    size_t p = 6;  // past "VARRAY"
    auto a = Args(kind, &p);
    t->limit = a.empty() ? 0 : a[0];
    if (t->limit <= 0) return "varray needs a limit: varray(N)";
  }
  std::string ur = Upper(rest);
  if (ur.rfind("OF ", 0) != 0) return "collections are declared 'of TYPE'";
  std::string err;
  // Parsing starts after the three characters of "of ", and an unqualified element type is looked
  // for in the collection's own schema.
  if (!ParseTypeDecl(rest.substr(3), t->schema, &t->elem, &err)) return err;
  return "";
}

// "type SCHEMA.NAME object ...", "... varray(N) of TYPE", "... table of TYPE"
std::string ParseTypeLine(Loading& ld, std::stringstream& ss) {
  std::string q, what;
  ss >> q >> what;
  auto t = std::make_unique<OCIType>();
  SplitName(q, &t->schema, &t->name);
  if (t->name.empty()) return "type names are SCHEMA.NAME";
  std::string rest;
  // Takes everything after the kind word, spaces included, since attribute lists and type texts
  // contain blanks.
  std::getline(ss, rest);
  rest = std::string(Trim(rest));
  std::string uw = Upper(what);
  std::string err;
  if (uw == "OBJECT") err = ParseObjectAttrs(t.get(), rest);
  else if (uw.rfind("VARRAY", 0) == 0 || uw == "TABLE") err = ParseCollection(t.get(), uw, rest);
  else err = "type kind must be object, varray(N) or table";
  if (!err.empty()) return err;
  std::string key = t->Qualified();
  // A second declaration with the same key replaces the first. No udt pointer refers to the old
  // entry yet, because names are resolved only after the last line has been read.
  ld.db->types[key] = std::move(t);
  return "";
}

// "queue_table OWNER.NAME payload TYPE [multiple_consumers]"
std::string ParseQueueTableLine(Loading& ld, std::stringstream& ss) {
  QueueTableDecl qt;
  std::string q, w, payload, opt;
  ss >> q >> w >> payload;
  SplitName(q, &qt.owner, &qt.name);
  if (Upper(w) != "PAYLOAD" || payload.empty() || qt.name.empty())
    return "queue_table OWNER.NAME payload TYPE [multiple_consumers]";
  // A raw payload is stored under the schema and name that RawType() carries. Other payload names
  // are kept as upper-cased text and not checked against the declared types here.
  qt.payload = Upper(payload) == "RAW" ? "SYS.RAW" : Upper(payload);
  while (ss >> opt) qt.multiple = qt.multiple || Upper(opt) == "MULTIPLE_CONSUMERS";
  ld.db->queueTables.push_back(qt);
  return "";
}

// "queue OWNER.NAME queue_table OWNER.TABLE [exception]"
std::string ParseQueueLine(Loading& ld, std::stringstream& ss) {
  QueueDecl qd;
  std::string q, w, table, opt;
  ss >> q >> w >> table;
  SplitName(q, &qd.owner, &qd.name);
  if (Upper(w) != "QUEUE_TABLE" || table.empty() || qd.name.empty())
    return "queue OWNER.NAME queue_table OWNER.TABLE [exception]";
  // Only the name is stored, without a lookup, so a queue line may come before the line of its
  // queue table.
  qd.table = Upper(table);
  while (ss >> opt) qd.exception = qd.exception || Upper(opt) == "EXCEPTION";
  ld.db->queues.push_back(qd);
  return "";
}

// Words are compared for full equality with the upper-cased first word of a line, so QUEUE cannot
// catch a QUEUE_TABLE line whatever the order of the table.
struct LineKeyword {
  const char* word;
  LineParser parse;
};

// Every keyword but the first declares something of the database before it.
const LineKeyword kLineKeywords[] = {
    {"DATABASE", ParseDatabaseLine},
    {"USER", ParseUserLine},
    {"TYPE", ParseTypeLine},
    {"QUEUE_TABLE", ParseQueueTableLine},
    {"QUEUE", ParseQueueLine},
};

// One line of the file: blank lines and '#' comments are skipped.
std::string ParseLine(Loading& ld, const std::string& text) {
  std::string line(Trim(text));
  if (line.empty() || line[0] == '#') return "";
  std::stringstream ss(line);
  std::string kw;
  ss >> kw;
  kw = Upper(kw);
  // The other parsers use ld.db without testing it, and this check is what guarantees that it is
  // set. It runs before the keyword lookup, so an unknown word ahead of the first database gets
  // this message too.
  if (kw != "DATABASE" && !ld.db) return "'" + kw + "' before any database line";
  for (const LineKeyword& k : kLineKeywords)
    if (kw == k.word) return k.parse(ld, ss);
  return "unknown keyword '" + kw + "'";
}

// Type names are resolved once every type of the file is known; "" when all
// resolve.
std::string ResolveTypeNames(Catalogue& cat) {
  std::string err;
  // Each name is looked up only in the database that declares it, so two databases cannot share a
  // type. The first name that fails ends the pass.
  for (auto& d : cat.dbs) {
    for (auto& [key, t] : d->types) {
      for (auto& a : t->attrs)
        if (!Resolve(d.get(), &a.decl, &err)) return err;
      if (t->coll && !Resolve(d.get(), &t->elem, &err)) return err;
    }
  }
  return "";
}

// Null until first use and again after a reset; read and replaced only while gCatMu is held.
std::unique_ptr<Catalogue> gCat;
std::mutex gCatMu;

}  // namespace

// The key is upper-cased here, so callers may pass any case. The map keeps ownership of the
// returned type.
const OCIType* Database::FindType(const std::string& qualified) const {
  auto it = types.find(Upper(qualified));
  return it == types.end() ? nullptr : it->second.get();
}

// Problems are reported through the catalogue's error field, not by a null result. After a bad
// line the catalogue still holds the databases read before it, so error must be checked before the
// contents are used.
std::unique_ptr<Catalogue> LoadCatalogue(const std::string& path) {
  auto cat = std::make_unique<Catalogue>();
  // The declaration file is named by the environment: read as any
  // outside-named file, up to a cap.
  const sysio::FileText file = sysio::ReadWholeFile(path, 16u * 1024u * 1024u);
  // A truncated file is refused outright, because its first part could parse cleanly and pass for
  // a complete, shorter declaration.
  if (!file.ok || file.truncated) {
    cat->error = "declaration file " + path + " did not open" +
                 (file.ok ? std::string(": it is too large") : ": " + file.reason);
    return cat;
  }
  std::istringstream in(file.text);
  // Keeps the path up to and including its last slash: "conf/db.decl" gives "conf/", and "db.decl"
  // gives an empty folder.
  Loading ld{cat.get(),
             path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1)};
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    // Counted before parsing, so blank and comment lines are included and the number in an error
    // matches the file, starting at 1.
    ++lineNo;
    const std::string err = ParseLine(ld, line);
    if (!err.empty()) {
      cat->error = path + ":" + std::to_string(lineNo) + ": " + err;
      return cat;
    }
  }
  const std::string err = ResolveTypeNames(*cat);
  if (!err.empty()) cat->error = path + ": " + err;
  return cat;
}

// Loads on the first call and keeps the result, failures included: a corrected file or variable is
// noticed only after ResetCatalogue. The lock covers loading, not later use of the returned
// reference, which lasts until the next reset.
const Catalogue& GetCatalogue() {
  std::lock_guard<std::mutex> lk(gCatMu);
  if (!gCat) {
    const char* p = getenv("QRX_OCI_DECLARATIONS");
    if (!p || !*p) {
      gCat = std::make_unique<Catalogue>();
      gCat->error = "QRX_OCI_DECLARATIONS names no declaration file";
    } else {
      gCat = LoadCatalogue(p);
    }
  }
  return *gCat;
}

namespace {
std::atomic<uint64_t> gCatGeneration{0};
}  // namespace

// A value that differs from one saved earlier means the catalogue has been reset since, and that
// pointers taken from the earlier one no longer hold.
uint64_t CatalogueGeneration() { return gCatGeneration.load(std::memory_order_acquire); }

// Destroys the catalogue with its databases and types; the next GetCatalogue call loads afresh.
// The generation goes up even if nothing was loaded.
void ResetCatalogue() {
  std::lock_guard<std::mutex> lk(gCatMu);
  gCat.reset();
  gCatGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// A catalogue with an error yields no database, even if some were read. An empty connect string
// picks the first database marked default, or else the first declared. Otherwise the first match
// in file order wins, compared in upper case as the connect strings were stored.
Database* FindDatabase(const std::string& connect) {
  const Catalogue& cat = GetCatalogue();
  if (!cat.error.empty()) return nullptr;
  std::string c = Upper(Trim(connect));
  if (c.empty()) {
    for (auto& d : cat.dbs)
      if (d->isDefault) return d.get();
    return cat.dbs.empty() ? nullptr : cat.dbs.front().get();
  }
  for (auto& d : cat.dbs)
    if (std::find(d->connects.begin(), d->connects.end(), c) != d->connects.end()) return d.get();
  return nullptr;
}

// Built once and never freed, so unlike declared types this pointer stays valid across
// ResetCatalogue.
const OCIType* RawType() {
  static OCIType* t = [] {
    auto* r = new OCIType;
    r->schema = "SYS";
    r->name = "RAW";
    r->raw = true;
    return r;
  }();
  return t;
}

// Follows the C structs OCI uses for object types: numbers, dates and nested objects lie inline,
// while strings, raws, locators and collections are held through pointers. A new Kind counts as a
// pointer unless it is listed here.
bool IsPointerKind(Kind k) {
  switch (k) {
    case Kind::Number: case Kind::Float: case Kind::Double: case Kind::Date:
    case Kind::Object:
      return false;
    default:
      return true;
  }
}

// Several kinds share a code, so KindOfCode does not always lead back: Float gives SQLT_NUM, which
// reads back as Number, and Char gives SQLT_AFC, which reads back as Varchar.
int SqltOf(Kind k) {
  switch (k) {
    case Kind::Char: return SQLT_AFC;
    case Kind::Varchar: return SQLT_CHR;
    case Kind::Long: return SQLT_LNG;
    case Kind::Number: case Kind::Float: case Kind::Double: return SQLT_NUM;
    case Kind::Date: return SQLT_DAT;
    case Kind::Raw: return SQLT_BIN;
    case Kind::Clob: return SQLT_CLOB;
    case Kind::Blob: return SQLT_BLOB;
    case Kind::Timestamp: return SQLT_TIMESTAMP;
    case Kind::TimestampTz: return SQLT_TIMESTAMP_TZ;
    case Kind::TimestampLtz: return SQLT_TIMESTAMP_LTZ;
    case Kind::IntervalYM: return SQLT_INTERVAL_YM;
    case Kind::IntervalDS: return SQLT_INTERVAL_DS;
    case Kind::Ref: return SQLT_REF;
    case Kind::Bfile: return SQLT_BFILEE;
    case Kind::Object: return SQLT_NTY;
    case Kind::Coll: return SQLT_NCO;
  }
  return 0;
}

// Accepts both SQLT codes and OCI type codes, folding related ones into one kind. For a code that
// is not listed it returns false and leaves *k unchanged.
bool KindOfCode(int code, Kind* k) {
  switch (code) {
    case SQLT_CHR: case SQLT_AFC: case OCI_TYPECODE_VARCHAR2: case SQLT_LNG: case SQLT_LVC:
      *k = Kind::Varchar; return true;
    case SQLT_NUM: *k = Kind::Number; return true;
    case SQLT_DAT: *k = Kind::Date; return true;
    case SQLT_BIN: case SQLT_LBI: case OCI_TYPECODE_RAW: *k = Kind::Raw; return true;
    case SQLT_CLOB: *k = Kind::Clob; return true;
    case SQLT_BLOB: *k = Kind::Blob; return true;
    case SQLT_TIMESTAMP: *k = Kind::Timestamp; return true;
    case SQLT_TIMESTAMP_TZ: *k = Kind::TimestampTz; return true;
    case SQLT_TIMESTAMP_LTZ: *k = Kind::TimestampLtz; return true;
    case SQLT_INTERVAL_YM: *k = Kind::IntervalYM; return true;
    case SQLT_INTERVAL_DS: *k = Kind::IntervalDS; return true;
    case SQLT_NTY: *k = Kind::Object; return true;
    case SQLT_NCO: case OCI_TYPECODE_VARRAY: case OCI_TYPECODE_TABLE: *k = Kind::Coll; return true;
    default: return false;
  }
}

}  // namespace ocis
