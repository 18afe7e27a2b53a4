// Declared SQL type -> Column_Def type fields. Names are matched whole first
// (both engines' spellings), then by the substrings SQLite uses for its type
// affinity, so any declaration gets a sensible class.
#include "platform/dbutil/typemap.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace dbu {
namespace {

enum class Kind { Text, LongText, Int, Bool, Float4, Float8, Decimal, Date, Time, Timestamp,
                  VarBinary, FixedBinary };

struct ParsedType {
  std::string base;       // upper case, without arguments or time zone words
  std::vector<int> args;  // numbers inside the parentheses
  bool zone = false;      // declared WITH TIME ZONE
};

ParsedType Parse(const std::string& decl) {
  ParsedType p;
  std::string u = base::Upper(decl);
  for (const char* tz : {" WITHOUT TIME ZONE", " WITH TIME ZONE"}) {
    size_t at = u.find(tz);
    if (at == std::string::npos) continue;
    p.zone = std::string(tz) == " WITH TIME ZONE";
    u.erase(at);
  }
  size_t open = u.find('(');
  p.base = base::Trim(u.substr(0, open), base::kSpaceTab);
  if (open != std::string::npos) {
    const char* s = u.c_str() + open + 1;
    while (*s && *s != ')') {
      char* end = nullptr;
      long v = std::strtol(s, &end, 10);
      if (end == s) break;
      p.args.push_back(static_cast<int>(v < 0 ? 0 : (v > 65535 ? 65535 : v)));
      s = end;
      while (*s == ' ' || *s == ',') ++s;
    }
  }
  return p;
}

bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool IsOneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// Integer widths in decimal digits, keyed by the declared name.
int IntegerDigits(const std::string& b) {
  if (IsOneOf(b, {"TINYINT", "INT1"})) return 3;
  if (IsOneOf(b, {"SMALLINT", "INT2", "SMALLSERIAL"})) return 5;
  if (IsOneOf(b, {"BIGINT", "INT8", "BIGSERIAL", "UNSIGNED BIG INT"})) return 19;
  return 10;
}

Kind Classify(const ParsedType& p) {
  const std::string& b = p.base;
  if (IsOneOf(b, {"BOOLEAN", "BOOL"})) return Kind::Bool;
  if (IsOneOf(b, {"REAL", "FLOAT4"})) return Kind::Float4;
  if (IsOneOf(b, {"DOUBLE", "DOUBLE PRECISION", "FLOAT", "FLOAT8"})) return Kind::Float8;
  if (IsOneOf(b, {"NUMERIC", "DECIMAL", "NUMBER"})) return Kind::Decimal;
  if (b == "DATE") return Kind::Date;
  // A time with its zone is text as stored ("+05:30", "Z", or none): a
  // datetime item without a zone could not hold it.
  if (p.zone && IsOneOf(b, {"TIME", "TIMESTAMP"})) return Kind::LongText;
  if (b == "TIME") return Kind::Time;
  if (IsOneOf(b, {"TIMESTAMP", "DATETIME"})) return Kind::Timestamp;
  if (IsOneOf(b, {"BINARY"})) return p.args.empty() ? Kind::VarBinary : Kind::FixedBinary;
  if (IsOneOf(b, {"BLOB", "BYTEA", "VARBINARY"})) return Kind::VarBinary;
  if (Has(b, "INT") || b == "SERIAL") return Kind::Int;
  if (Has(b, "CHAR") || Has(b, "CLOB") || Has(b, "TEXT"))
    return p.args.empty() ? Kind::LongText : Kind::Text;
  if (Has(b, "BLOB")) return Kind::VarBinary;
  if (Has(b, "REAL") || Has(b, "FLOA") || Has(b, "DOUB")) return Kind::Float8;
  return Kind::LongText;
}

void SetText(Column_Def* d, uint32_t cls, uint32_t length) {
  d->typeClass = cls;
  d->length = d->displaySize = length;
  d->cardType = 5;
}

void SetInteger(Column_Def* d, const ParsedType& p, int optionWord) {
  int digits = p.base.empty() ? 10 : IntegerDigits(p.base);
  d->cardType = 4;
  if (!(optionWord & DBU_OPT_INTEGERS_AS_TEXT) && (digits == 5 || digits == 10)) {
    d->typeClass = digits == 5 ? 10 : 11;
    d->length = digits == 5 ? 2 : 4;
    d->displaySize = static_cast<uint32_t>(digits + 1);
    d->sized = 1;
    return;
  }
  d->typeClass = 1;
  d->length = static_cast<uint32_t>(digits);
  d->displaySize = static_cast<uint32_t>(digits + 1);
}

void SetDecimal(Column_Def* d, const ParsedType& p) {
  d->typeClass = 6;
  d->cardType = 4;
  d->precision = p.args.empty() ? 38 : static_cast<uint32_t>(p.args[0]);
  d->scale = p.args.size() > 1 ? static_cast<int16_t>(p.args[1]) : (p.args.empty() ? -1 : 0);
  d->length = d->displaySize = d->precision + 2;
}

void SetDateTime(Column_Def* d, Kind k, const ParsedType& p, int timeFraction) {
  d->typeClass = 12;
  d->cardType = 12;
  d->scale = 0;
  if (k == Kind::Date) {
    d->length = d->displaySize = 10;
    return;
  }
  int fraction = p.args.empty() ? timeFraction : p.args[0];
  if (fraction > 9) fraction = 9;
  uint32_t whole = k == Kind::Time ? 8 : 19;
  d->scale = static_cast<int16_t>(fraction);
  d->length = d->displaySize = whole + (fraction > 0 ? static_cast<uint32_t>(fraction) + 1 : 0);
}

void SetBinary(Column_Def* d, Kind k, const ParsedType& p) {
  d->typeClass = 7;
  d->cardType = 5;
  d->length = d->displaySize = p.args.empty() ? 0 : static_cast<uint32_t>(p.args[0]);
  // Only a variable-length binary is written as a sized field.
  d->sized = d->sizedItem = (k == Kind::VarBinary) ? 1 : 0;
}

void Apply(Kind k, const ParsedType& p, int optionWord, int timeFraction, Column_Def* def);

// Varying text of a known greatest length, or unsized text without one.
void SetVaryingText(Column_Def* d, int length) {
  if (length > 0) SetText(d, 0, static_cast<uint32_t>(length));
  else SetText(d, 3, 0);
}

// Fixed text widths of PostgreSQL types whose text form is bounded. money
// is printed with its sign, currency symbol and group separators:
// "-$92,233,720,368,547,758.08" is 27 characters.
int PostgresTextWidth(const std::string& name) {
  static const struct {
    const char* name;
    int width;
  } kWidths[] = {{"uuid", 36}, {"inet", 43}, {"cidr", 43}, {"macaddr", 17}, {"macaddr8", 23},
                 {"name", 63}, {"char", 1},  {"bool", 1},  {"oid", 10},    {"money", 27},
                 {"pg_lsn", 17}};
  for (const auto& w : kWidths)
    if (name == w.name) return w.width;
  return 0;
}

}  // namespace

void ApplyPostgresType(const PgType& t, int optionWord, Column_Def* def) {
  def->scale = -1;
  def->sized = def->sizedItem = 0;
  ParsedType p;
  const std::string& n = t.name;
  int mod = t.typmod;
  if (n == "int2" || n == "int4" || n == "int8") {
    p.base = n == "int2" ? "SMALLINT" : n == "int4" ? "INTEGER" : "BIGINT";
    Apply(Kind::Int, p, optionWord, 6, def);
  } else if (n == "float4" || n == "float8") {
    Apply(n == "float4" ? Kind::Float4 : Kind::Float8, p, optionWord, 6, def);
  } else if (n == "numeric" && mod < 4) {
    // Without a precision PostgreSQL keeps up to 131072 digits before the
    // point and 16383 after it, and prints them all: no fixed number item
    // holds that, so the value is described as the text it prints.
    SetVaryingText(def, 0);
  } else if (n == "numeric") {
    // The modifier holds ((precision << 16) | scale) + 4, the scale in its
    // low 11 bits as a signed number (-1000 to 1000).
    const int precision = ((mod - 4) >> 16) & 0xffff;
    const int scale = (((mod - 4) & 0x7ff) ^ 0x400) - 0x400;
    if (scale < 0) {
      // numeric(5,-2) rounds to hundreds: its values are whole numbers of up
      // to 5 + 2 digits. No scale, and room for every digit.
      p.args = {precision - scale};
      Apply(Kind::Decimal, p, optionWord, 6, def);
      def->scale = -1;
    } else {
      p.args = {precision, scale};
      Apply(Kind::Decimal, p, optionWord, 6, def);
    }
  } else if (n == "date") {
    Apply(Kind::Date, p, optionWord, 6, def);
  } else if (n == "time" || n == "timestamp") {
    if (mod >= 0) p.args = {mod};
    Apply(n == "time" ? Kind::Time : Kind::Timestamp, p, optionWord, 6, def);
  } else if (n == "bytea") {
    Apply(Kind::VarBinary, p, optionWord, 6, def);
  } else if (n == "varchar" || n == "bpchar") {
    SetVaryingText(def, mod >= 4 ? mod - 4 : 0);  // the modifier is length + 4
  } else if (n == "bit" || n == "varbit") {
    SetVaryingText(def, mod > 0 ? mod : 0);
  } else if (t.category == 'E') {
    SetVaryingText(def, t.labelLength);
  } else {
    // Text forms: strings, time zones and intervals, booleans ('t' or 'f'),
    // geometric, network, JSON, XML, ranges and whatever else has no bounded
    // form of its own.
    SetVaryingText(def, PostgresTextWidth(n));
  }
}

void ApplyRowIdType(int optionWord, Column_Def* def) {
  ParsedType p;
  p.base = "BIGINT";
  def->scale = -1;
  def->sized = def->sizedItem = 0;
  Apply(Kind::Int, p, optionWord, 0, def);
}

void ApplyDeclaredType(const std::string& decl, int optionWord, int timeFraction,
                       Column_Def* def) {
  ParsedType p = Parse(decl);
  def->scale = -1;
  def->sized = def->sizedItem = 0;
  Apply(Classify(p), p, optionWord, timeFraction, def);
}

namespace {

void Apply(Kind k, const ParsedType& p, int optionWord, int timeFraction, Column_Def* def) {
  switch (k) {
    case Kind::Text: SetText(def, 0, static_cast<uint32_t>(p.args[0])); break;
    case Kind::LongText: SetText(def, 3, 0); break;
    case Kind::Int: SetInteger(def, p, optionWord); break;
    case Kind::Bool:
      def->typeClass = 1;
      def->length = 1;
      def->displaySize = 2;
      def->cardType = 4;
      break;
    case Kind::Float4:
    case Kind::Float8:
      def->typeClass = k == Kind::Float4 ? 4 : 5;
      def->length = k == Kind::Float4 ? 4 : 8;
      def->displaySize = k == Kind::Float4 ? 15 : 24;
      def->cardType = 4;
      def->sized = 1;
      break;
    case Kind::Decimal: SetDecimal(def, p); break;
    case Kind::Date:
    case Kind::Time:
    case Kind::Timestamp: SetDateTime(def, k, p, timeFraction); break;
    case Kind::VarBinary:
    case Kind::FixedBinary: SetBinary(def, k, p); break;
  }
}

}  // namespace
}  // namespace dbu
