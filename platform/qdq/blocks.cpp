// Query and database information blocks, connection-value layout and the
// text helpers the readers share (see blocks.h).
#include "platform/qdq/blocks.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qdq {

bool Header::Put(size_t offset, size_t width, std::string_view text) {
  // A text of exactly width characters is refused, because its NUL needs a byte too.
  if (text.size() + 1 > width || offset + width > QIB_TEXT) return false;
  std::memcpy(bytes_.data() + offset, text.data(), text.size());
  bytes_[offset + text.size()] = '\0';
  return true;
}

bool Header::PutNumber(size_t offset, long value) {
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%ld", value);
  // 99999 is written and 100000 refused. For a number longer than digits can hold, n exceeds the
  // buffer, but Put rejects that length before it reads the text.
  return value >= 0 && n > 0 && Put(offset, 6, std::string_view(digits, static_cast<size_t>(n)));
}

void Header::PutType(std::string_view keyword) {
  size_t n = keyword.size() < QIB_TYPE_WIDTH ? keyword.size() : QIB_TYPE_WIDTH;
  // Clearing first removes the rest of a longer keyword written earlier. A keyword that fills the
  // field has no NUL: ORVIXHEXMOCLI is stored as ORVIXHEXMO.
  std::memset(bytes_.data() + QIB_TYPE, 0, QIB_TYPE_WIDTH);
  std::memcpy(bytes_.data() + QIB_TYPE, keyword.data(), n);
}

namespace {

// Offsets and widths (bytes, NUL included) of one row of the block layout;
// 0 offset: the row has no such value.
struct Layout {
  // Rows with fewer than ten keywords end in null pointers, which FindLayout has to skip; the
  // first row uses all ten places.
  const char* keywords[10];
  size_t source, sourceW, user, userW, password, passwordW, plan, planW, subsystem, subsystemW;
};

// The fields of a row lie end to end from offset 120, so widening one means moving those behind
// it. In the first row the source takes 120 to 375, the user starts at 376 and the password at
// 409.
constexpr Layout kLayouts[] = {
    {{"ODBC", "ODBC-UNIX", "ORVIX", "ORVIX-UNIX", "ORVIX/ZERLOC", "ORVIXHEXMOCLI", "PLGN",
      "PLGN-UNIX", "MSSQLSVR7", "OLEDB"},
     120, 256, 376, 33, 409, 33, 0, 0, 0, 0},
    {{"ORACLE", "ORA-UNIX"}, 186, 33, 120, 33, 153, 33, 0, 0, 0, 0},
    {{"MSSQLSVR", "SYB", "SYB-UNIX"}, 182, 31, 120, 31, 151, 31, 0, 0, 0, 0},
    {{"ORVIX-HEXMO"}, 134, 256, 390, 33, 423, 33, 120, 9, 129, 5},
    {{"TAN_SQLMP", "SQLMX"}, 0, 0, 120, 33, 153, 33, 0, 0, 0, 0},
};

const Layout* FindLayout(std::string_view keyword) {
  for (const Layout& l : kLayouts)
    for (const char* k : l.keywords)
      if (k && keyword == k) return &l;
  return nullptr;
}

bool PutValue(Header& h, size_t offset, size_t width, const std::string& v) {
  // An empty value needs no field. A non-empty one without a field fails instead of being dropped:
  // a TAN_SQLMP connection with a source makes PutConnection return false.
  return v.empty() || (offset != 0 && h.Put(offset, width, v));
}

}  // namespace

bool KnownBlockType(std::string_view keyword) { return FindLayout(keyword) != nullptr; }

bool PutConnection(Header& h, const Connection& c) {
  h.PutType(c.type);
  const Layout* l = FindLayout(c.type);
  if (!l) return true;
  // Writing stops at the first value that does not fit, so after false the header may already hold
  // some of the others.
  return PutValue(h, l->source, l->sourceW, c.source) && PutValue(h, l->user, l->userW, c.user) &&
         PutValue(h, l->password, l->passwordW, c.password) &&
         PutValue(h, l->plan, l->planW, c.plan) &&
         PutValue(h, l->subsystem, l->subsystemW, c.subsystem);
}

void PutOrigin(Header& h, const char* path, const char* a, const char* b) {
  if (!path || !a) return;
  std::string origin = std::string(path) + ":" + a;
  if (b) origin += std::string(":") + b;
  if (origin.size() + 1 <= 99) h.Put(QIB_ORIGIN, 100, origin);
}

int FinishBlock(const Header& h, const std::string& area, const void* entries, uint16_t count,
                int* size, char** block) {
  size_t entryBytes = static_cast<size_t>(count) * QIB_ENTRY_SIZE;
  // Entries follow the text area directly, so its end offset is also where they start. The one
  // extra byte stays zero, as do the entry bytes when entries is null.
  size_t total = QIB_TEXT + area.size() + entryBytes + 1;
  char* b = static_cast<char*>(AllocAndClear(total));
  if (!b) return QDQ_NO_MEMORY;
  std::memcpy(b, h.data(), QIB_TEXT);
  std::memcpy(b + QIB_TEXT, area.data(), area.size());
  if (entries && entryBytes) std::memcpy(b + QIB_TEXT + area.size(), entries, entryBytes);
  *size = static_cast<int>(total);
  *block = b;
  return 0;
}

int MakeQueryBlock(Header& h, const QueryTexts& t, const void* entries, uint16_t count,
                   int* size, char** block) {
  std::string area = t.sql + '\0';
  // -1 means no extra text: the offset field is then left unwritten, while the length is written
  // as 0.
  long extraOffset = -1;
  if (!t.extra.empty()) {
    extraOffset = static_cast<long>(area.size());
    area += t.extra + '\0';
  }
  // Each offset is the area's size before its text is added. With 8 characters of SQL, no extra
  // text, an empty trigger and 6 characters of tables, the offsets are 9 for the trigger, 10 for
  // the tables and 17 for the end.
  long triggerOffset = static_cast<long>(area.size());
  area += t.trigger + '\0';
  long tablesOffset = static_cast<long>(area.size());
  area += t.tables + '\0';
  long end = static_cast<long>(area.size());
  bool ok = h.Put(QIB_VERSION, 4, "003") && h.PutNumber(QIB_MAIN_LENGTH, t.sql.size()) &&
            h.PutNumber(QIB_EXTRA_LENGTH, t.extra.size()) && h.PutNumber(QIB_END_OFFSET, end) &&
            h.PutNumber(QIB_ENTRY_COUNT, count) && h.PutNumber(QIB_KEY_OFFSET, 0) &&
            h.PutNumber(QIB_KEY_LENGTH, 0);
  if (ok && extraOffset >= 0) ok = h.PutNumber(QIB_EXTRA_OFFSET, extraOffset);
  if (ok && t.triggerFields)
    ok = h.PutNumber(QIB_TRIGGER_OFFSET, triggerOffset) &&
         h.PutNumber(QIB_TRIGGER_LENGTH, t.trigger.size()) &&
         h.PutNumber(QIB_TABLES_OFFSET, tablesOffset) &&
         h.PutNumber(QIB_TABLES_LENGTH, t.tables.size());
  // The two texts are in the area and counted in its end offset in this case too; only their
  // offsets are left out and their lengths given as 0.
  if (ok && !t.triggerFields)
    ok = h.PutNumber(QIB_TRIGGER_LENGTH, 0) && h.PutNumber(QIB_TABLES_LENGTH, 0);
  if (!ok) return QDQ_BAD_CONTENT;
  return FinishBlock(h, area, entries, count, size, block);
}

int MakeTableBlock(Header& h, const std::string& name, const std::string& extra,
                   const std::string& keys, const void* entries, uint16_t count, int* size,
                   char** block) {
  std::string area = name + '\0';
  long extraOffset = -1;
  if (!extra.empty()) {
    extraOffset = static_cast<long>(area.size());
    area += extra + '\0';
  }
  long keyOffset = static_cast<long>(area.size());
  // keys brings its own final NUL, so none is added. A name of 6 characters, no extra text and 6
  // bytes of keys give key offset 7 and end offset 13.
  area += keys;
  bool ok = h.Put(QIB_VERSION, 4, "003") && h.PutNumber(QIB_MAIN_LENGTH, name.size()) &&
            h.PutNumber(QIB_EXTRA_LENGTH, extra.size()) &&
            h.PutNumber(QIB_KEY_LENGTH, keys.size()) && h.PutNumber(QIB_KEY_OFFSET, keyOffset) &&
            h.PutNumber(QIB_END_OFFSET, area.size()) && h.PutNumber(QIB_ENTRY_COUNT, count);
  if (ok && extraOffset >= 0) ok = h.PutNumber(QIB_EXTRA_OFFSET, extraOffset);
  if (!ok) return QDQ_BAD_CONTENT;
  return FinishBlock(h, area, entries, count, size, block);
}

int MakeInfoBlock(const Connection& c, const std::string& extra, bool withExtra, int* size,
                  char** block) {
  // The length 12 takes in the NUL after the 11 letters. No offsets or lengths are stored, so the
  // texts are told apart by their order and NULs, and an empty value still needs its own NUL.
  std::string b("DBInfoBlock", 12);
  for (const std::string* s : {&c.type, &c.source, &c.user, &c.password}) b += *s + '\0';
  if (withExtra) b += extra + '\0';
  char* p = static_cast<char*>(AllocAndClear(b.size()));
  if (!p) return QDQ_NO_MEMORY;
  std::memcpy(p, b.data(), b.size());
  *size = static_cast<int>(b.size());
  *block = p;
  return 0;
}

char* Dup(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

char* SplitList(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 2));
  if (!p) return nullptr;
  for (size_t i = 0; i < s.size(); ++i) p[i] = s[i] == ',' ? '\0' : s[i];
  // A,B becomes five bytes, A NUL B NUL NUL; the double NUL marks the end of the list.
  p[s.size()] = p[s.size() + 1] = '\0';
  return p;
}

std::string KeyText(std::string_view commaList) {
  std::string k(commaList);
  for (char& c : k)
    if (c == ',') c = '\0';
  // A,B gives 4 bytes. An empty list still gives one NUL, so the result is not the empty string
  // that MakeTableBlock takes for no keys.
  k += '\0';
  return k;
}

KeyEntry* MakeKeyEntry(std::string_view db, std::string_view table, std::string_view keys) {
  std::string text = std::string(db) + '\0' + std::string(table) + '\0' + KeyText(keys);
  // For SHOP, ORDERS and ID,NO the text has 18 bytes: the table starts at 5, the keys at 4 + 6 + 2
  // = 12, and the keys take 6.
  size_t keysOffset = db.size() + table.size() + 2;
  if (text.size() > 0xFFFF) return nullptr;
  auto* e = static_cast<KeyEntry*>(AllocAndClear(sizeof(KeyEntry)));
  if (!e) return nullptr;
  e->text = static_cast<char*>(std::malloc(text.size()));
  if (!e->text) {
    std::free(e);
    return nullptr;
  }
  std::memcpy(e->text, text.data(), text.size());
  e->tableOffset = static_cast<uint16_t>(db.size() + 1);
  e->keysOffset = static_cast<uint16_t>(keysOffset);
  e->keysLength = static_cast<uint16_t>(text.size() - keysOffset);
  return e;
}

std::string MatchingForm(const char* name, bool outsideQuotesOnly) {
  std::string out;
  bool quoted = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '"' || *p == '`') {
      // Both kinds of quote flip the same flag. With outsideQuotesOnly, shop."Orders" becomes
      // SHOP.Orders; without it, SHOP.ORDERS.
      quoted = !quoted;
      continue;
    }
    bool upper = !outsideQuotesOnly || !quoted;
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
  }
  return out;
}

bool CopyField(char* field, size_t size, std::string_view text) {
  if (text.size() + 1 > size) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

void Lists::Clear() const {
  // A null member is a list the caller did not ask for, so each pointer is tested before its head
  // is cleared.
  if (queries) *queries = nullptr;
  if (databases) *databases = nullptr;
  if (keys) *keys = nullptr;
  if (columns) *columns = nullptr;
  if (variables) *variables = nullptr;
  if (typeTrees) *typeTrees = nullptr;
}

namespace {

bool InGroup(std::string_view k, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (k == n) return true;
  return false;
}

}  // namespace

// First notes in t which value belongs in which slot for the type, then copies them in one loop.
// An unknown keyword fills no slot and still returns true.
bool FillDefinition(DBDefinition* d, const PairValues& v, int runFlag) {
  std::string_view k(d->typeKeyword, strnlen(d->typeKeyword, sizeof d->typeKeyword));
  const std::string& chosen = runFlag ? v.run : v.win;
  const std::string& other = runFlag ? v.win : v.run;
  const std::string* t[6] = {};
  if (InGroup(k, {"ODBC", "ODBC-UNIX", "ORVIX", "ORVIX-UNIX", "ORVIX/ZERLOC", "ORVIXHEXMOCLI",
                  "PLGN", "PLGN-UNIX", "OLEDB"})) {
    // Without a run value only the design-time source is stored, whatever runFlag says. The other
    // groups do not look at hasRun.
    if (v.hasRun) {
      t[0] = &chosen;
      t[3] = &other;
    } else {
      t[0] = &v.win;
    }
    t[1] = &v.user;
    t[2] = &v.password;
  } else if (InGroup(k, {"ORACLE", "ORA-UNIX", "MSSQLSVR", "SYB", "SYB-UNIX"})) {
    t[0] = &v.user;
    t[1] = &v.password;
    t[2] = &chosen;
    t[3] = &other;
  } else if (k == "MSSQLSVR7") {
    // This type shares its block layout with the ODBC types but not their slots: its sources go to
    // 4 and 5.
    t[1] = &v.user;
    t[2] = &v.password;
    t[4] = &chosen;
    t[5] = &other;
  } else if (k == "ORVIX-HEXMO") {
    t[0] = &v.win;
    t[1] = &v.user;
    t[2] = &v.password;
    t[3] = &v.plan;
    t[4] = &v.subsystem;
  } else if (InGroup(k, {"TAN_SQLMP", "SQLMX"})) {
    t[0] = &v.win;
    t[1] = &v.user;
    t[2] = &v.password;
  }
  for (int i = 0; i < 6; ++i) {
    if (!t[i]) continue;
    // An empty value is stored as an empty text, not as null. After a failure the slots already
    // filled stay with d.
    d->connText[i] = Dup(*t[i]);
    if (!d->connText[i]) return false;
  }
  return true;
}

}  // namespace qdq
