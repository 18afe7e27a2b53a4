// Value conversion: every scalar attribute or item to text and back, by its
// external type code and, for numbers and dates, the card type it maps to.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "adp.h"

namespace {
[[noreturn]] void Throw(int rc, const char* scope) {
  throw CVpiException(rc, scope, gAdpErrLookup, gAdpErrCount);
}
const char* kW = "CAdp::_OraFieldToStream";
const char* kR = "CAdp::_OraStreamToField";
// The card types a column maps to (Column_Def::cardType).
enum : short { kCardFloat = 4, kCardText = 5, kCardDate = 12 };
// The code of a failure of the database client (a call, or what it gave).
constexpr int kErrDatabase = -24;
const OraText* Txt(const char* s) { return reinterpret_cast<const OraText*>(s); }

const char* TimestampFormat(short code, short scale) {
  if (code == SQLT_TIMESTAMP_TZ)
    return scale ? "YYYY-MM-DD HH24:MI:SS.FF TZR TZD" : "YYYY-MM-DD HH24:MI:SS TZR TZD";
  return scale ? "YYYY-MM-DD HH24:MI:SS.FF" : "YYYY-MM-DD HH24:MI:SS";
}

// A NUMBER without precision and scale holds up to 38 digits anywhere from
// 1e-130 to below 1e126: its model has a position for each of those digits,
// so no value overflows it or loses decimals to rounding.
constexpr int kNumberIntPositions = 126;
constexpr int kNumberFracPositions = 130;
// The longest number text the reader takes (its format model is built in a
// buffer of 128 bytes).
constexpr size_t kNumberTextMax = 127;

std::string NumberModel(const Column_Def* d) {
  std::string f = "FM";
  int prec = static_cast<int>(d->precision);
  int scale = d->scale;
  if (prec != 0 && scale == 0) {
    f.append(prec, '9');
  } else if (scale < -84) {
    f.append(kNumberIntPositions, '9');
    f += '.';
    f.append(kNumberFracPositions, '9');
  } else {
    int n = prec - scale;
    if (n > 0) f.append(n, '9');
    if (scale > 0) {
      f += '.';
      f.append(scale, '9');
    }
  }
  return f;
}

// Number text as the reader takes it back: an optional sign, digits and at
// most one point. Anything else ('#' fill of a value wider than its model)
// is not the value.
bool IsNumberText(const char* p, size_t n) {
  size_t i = (n > 0 && (p[0] == '-' || p[0] == '+')) ? 1 : 0;
  bool point = false, digit = false;
  for (; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9') digit = true;
    else if (p[i] == '.' && !point) point = true;
    else return false;
  }
  return digit || point;
}

// A value that cannot be carried is refused with its reason, which is also
// the error's text, so that the card and the run's report say why.
[[noreturn]] void Refuse(CVpiTrace* trace, int rc, const char* scope, const std::string& why) {
  trace->Printf(0, "*ERR: %s", why.c_str());
  const VPI_ERR_MSG named[1] = {{rc, why.c_str()}};
  throw CVpiException(rc, scope, named, 1);
}

// The value of a machine floating-point number of 4 or 8 bytes (compared as
// values, so 0 and -0 are alike).
double RealValue(const char* bytes, bool single) {
  if (single) {
    float f = 0;
    memcpy(&f, bytes, 4);
    return f;
  }
  double d = 0;
  memcpy(&d, bytes, 8);
  return d;
}

// Characters of UTF-8 text, as the client counts a CLOB's length: every
// byte that does not continue a character starts one.
size_t Utf8Characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const char* NameOf(const Column_Def* d) { return d->name && d->name[0] ? d->name : "item"; }

// Why number text of n characters is not carried.
std::string NumberTooLong(const Column_Def* d, size_t n) {
  return std::string("NUMBER ") + NameOf(d) + " is " + std::to_string(n) + " characters, over the " +
         std::to_string(kNumberTextMax) + " object text reads";
}

// The length of the text a number is written as, by its column's model; 0
// when the model cannot write it.
size_t WrittenNumberLength(OCIError* err, const Column_Def* d, const OCINumber* num) {
  const std::string f = NumberModel(d);
  std::string text(f.size() + 1, '\0');
  ub4 size = static_cast<ub4>(text.size());
  if (OCINumberToText(err, num, Txt(f.c_str()), static_cast<ub4>(f.size()), nullptr, 0, &size,
                      reinterpret_cast<OraText*>(text.data())) != OCI_SUCCESS)
    return 0;
  return size;
}
}  // namespace

// ---- From a field to the stream --------------------------------------------
// Each external type code is bound to the member that writes its values; a
// code without a writer (or absent from the table) is refused by name.

namespace {
struct FieldWriter {
  short code;
  const char* name;  // for the refusal of a type without a writer
  void (CAdp::*write)(AdpNode* node, bool isNull);
};

const FieldWriter kFieldWriters[] = {
    {SQLT_CHR, "TEXT", &CAdp::_TextToStream},
    {SQLT_LNG, "TEXT", &CAdp::_TextToStream},
    {SQLT_LVC, "TEXT", &CAdp::_TextToStream},
    {SQLT_AFC, "TEXT", &CAdp::_TextToStream},
    {SQLT_NUM, "NUMBER", &CAdp::_NumberToStream},
    {SQLT_DAT, "DATE", &CAdp::_DateToStream},
    {SQLT_BIN, "RAW", &CAdp::_RawToStream},
    {SQLT_LBI, "RAW", &CAdp::_RawToStream},
    {SQLT_CLOB, "LOB", &CAdp::_LobToStream},
    {SQLT_BLOB, "LOB", &CAdp::_LobToStream},
    {SQLT_TIMESTAMP, "TIMESTAMP", &CAdp::_TimestampToStream},
    {SQLT_TIMESTAMP_TZ, "TIMESTAMP", &CAdp::_TimestampToStream},
    {SQLT_TIMESTAMP_LTZ, "TIMESTAMP", &CAdp::_TimestampToStream},
    {SQLT_INTERVAL_YM, "INTERVAL", &CAdp::_IntervalToStream},
    {SQLT_INTERVAL_DS, "INTERVAL", &CAdp::_IntervalToStream},
    {SQLT_REF, "REF", nullptr},
    {SQLT_BFILEE, "BFILE", nullptr},
};

const FieldWriter* FindFieldWriter(short code) {
  for (const FieldWriter& w : kFieldWriters)
    if (w.code == code) return &w;
  return nullptr;
}
}  // namespace

void CAdp::_OraFieldToStream(AdpNode* node) {
  const CAdpElementData& e = node->data;
  const short code = e.def->extTypeCode;
  const FieldWriter* w = FindFieldWriter(code);
  if (w != nullptr && w->write != nullptr) {
    bool isNull = e.indicator ? *e.indicator == -1 : e.nullInd == -1;
    (this->*(w->write))(node, isNull);
    return;
  }
  if (w != nullptr) {
    m_trace->Printf(2, "Processing %s field...", w->name);
    m_trace->Printf(2, "*ERR: %s type not supported", w->name);
  } else {
    m_trace->Printf(2, "Processing '%d' field...", code);
    m_trace->Printf(2, "*ERR: '%d' type not supported", code);
  }
  Throw(ADP_ERR_UNSUPPORTED_TYPE, kW);
}

void CAdp::_TextToStream(AdpNode* node, bool isNull) {
  m_trace->Printf(2, "Processing TEXT field...");
  if (isNull) {
    m_trace->Printf(2, "TEXT: NULL");
    return;
  }
  OCIString* s = *static_cast<OCIString**>(node->data.object);
  ub4 n = OCIStringSize(m_env, s);
  const char* p = reinterpret_cast<const char*>(OCIStringPtr(m_env, s));
  size_t w = _WriteStringAddRelease(p, n, true);
  m_trace->Printf(2, "TEXT: size = %zu", w);
}

// A number as text, by the format model its precision and scale give.
void CAdp::_NumberToText(const Column_Def* d, OCINumber* num) {
  std::string f = NumberModel(d);
  ub4 size = static_cast<ub4>(f.size() + 1);
  char* page = m_stream->NewPage(size);
  Check(OCINumberToText(m_err, num, Txt(f.c_str()), static_cast<ub4>(f.size()), nullptr, 0, &size,
                        reinterpret_cast<OraText*>(page)),
        "OCINumberToText", kW);
  // Text that is not the whole value, or that the reader would refuse, is
  // never handed on as the value.
  if (!IsNumberText(page, size))
    Refuse(m_trace, ADP_ERR_BAD_FORMAT, kW, std::string("NUMBER ") + NameOf(d) + " is wider than its format");
  if (size > kNumberTextMax) Refuse(m_trace, ADP_ERR_BAD_FORMAT, kW, NumberTooLong(d, size));
  m_stream->WritePage(size);
  m_trace->Printf(2, "NUMBER->TEXT: precision %u, scale %d, format \"%s\", size = %u", d->precision, d->scale,
                  f.c_str(), size);
}

// A number in its machine form. It goes through the escaping of text values,
// so a byte equal to a special string cannot end or break the item.
void CAdp::_NumberToReal(const Column_Def* d, OCINumber* num) {
  char buf[8];
  size_t n = d->valueSize == 4 ? 4 : 8;
  Check(OCINumberToReal(m_err, num, static_cast<uword>(n), buf), "OCINumberToReal", kW);
  _WriteStringAddRelease(buf, n, true);
  m_trace->Printf(2, "NUMBER->REAL: size = %zu", n);
}

void CAdp::_NumberToStream(AdpNode* node, bool isNull) {
  const Column_Def* d = node->data.def;
  m_trace->Printf(2, "Processing NUMBER field...");
  if (isNull) {
    m_trace->Printf(2, "NUMBER: NULL");
    return;
  }
  auto* num = static_cast<OCINumber*>(node->data.object);
  if (d->cardType == kCardText) {
    _NumberToText(d, num);
  } else if (d->cardType == kCardFloat) {
    _NumberToReal(d, num);
  } else {
    m_trace->Printf(2, "*ERROR: NUMBER type %d not supported", d->cardType);
    Throw(ADP_ERR_UNSUPPORTED_TYPE, kW);
  }
}

void CAdp::_DateToStream(AdpNode* node, bool isNull) {
  const Column_Def* d = node->data.def;
  m_trace->Printf(2, "Processing DATE field...");
  if (isNull) {
    m_trace->Printf(2, "DATE: NULL");
    return;
  }
  const char* f;
  if (d->cardType == kCardDate && d->textSize == 19) f = "YYYY-MM-DD HH24:MI:SS";
  else if (d->cardType == kCardText && d->textSize == 20) f = "DD-MON-YY";
  else {
    m_trace->Printf(2, "*ERROR: DATE type %d, size %d, not supported", d->cardType, d->textSize);
    Throw(ADP_ERR_UNSUPPORTED_TYPE, kW);
  }
  ub4 size = static_cast<ub4>(d->textSize);
  char* page = m_stream->NewPage(size);
  Check(OCIDateToText(m_err, static_cast<OCIDate*>(node->data.object), Txt(f), static_cast<ub1>(strlen(f)),
                      nullptr, 0, &size, reinterpret_cast<OraText*>(page)),
        "OCIDateToText", kW);
  m_stream->WritePage(size);
  m_trace->Printf(2, "DATE: format %s, size %u", f, size);
}

void CAdp::_RawToStream(AdpNode* node, bool isNull) {
  m_trace->Printf(2, "Processing RAW field...");
  if (isNull) {
    _WriteDelimiter();  // the null marker, "|" with the default delimiter
    m_trace->Printf(2, "RAW: NULL");
    return;
  }
  OCIRaw* r = *static_cast<OCIRaw**>(node->data.object);
  ub4 n = OCIRawSize(m_env, r);
  _WriteStringAddRelease(reinterpret_cast<const char*>(OCIRawPtr(m_env, r)), n, false);
  m_trace->Printf(2, "RAW: size %u", n);
}

// A LOB's value is read whole: read after read until the client has no
// more, since one read may bring less than the LOB holds. What came is
// checked against the length the client gave (characters for a CLOB, bytes
// for a BLOB): a LOB that came short fails the get, never travels cut.
void CAdp::_LobToStream(AdpNode* node, bool isNull) {
  const Column_Def* d = node->data.def;
  const bool clob = d->extTypeCode == SQLT_CLOB;
  m_trace->Printf(2, "Processing LOB field...");
  if (isNull) {
    if (!clob) _WriteDelimiter();
    m_trace->Printf(2, clob ? "CLOB: NULL" : "LOB: NULL");
    return;
  }
  OCILobLocator* loc = *static_cast<OCILobLocator**>(node->data.object);
  ub4 len = 0;
  Check(OCILobGetLength(m_svc, m_err, loc, &len), "OCILobGetLength", kW);
  std::string buf;
  _ReadWholeLob(loc, clob ? static_cast<size_t>(len) * 4 : len, &buf);
  const size_t held = clob ? Utf8Characters(buf) : buf.size();
  if (held != len)
    Refuse(m_trace, kErrDatabase, kW,
           std::string(clob ? "CLOB " : "BLOB ") + NameOf(d) + " holds " + std::to_string(len) +
               (clob ? " characters" : " bytes") + ", " + std::to_string(held) + " came from the database");
  size_t w = _WriteStringAddRelease(buf.data(), buf.size(), clob);
  m_trace->Printf(2, clob ? "CLOB: size %zu" : "LOB: size %zu", w);
}

// Reads a LOB from its first byte until the client has no more, into out;
// expect sizes the first buffer. A buffer that cannot be had fails with -10.
void CAdp::_ReadWholeLob(OCILobLocator* loc, size_t expect, std::string* out) {
  auto grow = [&](size_t size) {
    try {
      out->resize(size);
    } catch (const std::bad_alloc&) {
      Throw(-10, kW);
    }
  };
  grow(expect ? expect : 1);
  size_t got = 0;
  for (;;) {
    if (got == out->size()) grow(out->size() * 2);
    const size_t room = std::min<size_t>(out->size() - got, UINT32_MAX);
    ub4 amt = static_cast<ub4>(room);
    sword rc = OCILobRead(m_svc, m_err, loc, &amt, static_cast<ub4>(got + 1), out->data() + got,
                          static_cast<ub4>(room), nullptr, nullptr, 0, 1);
    if (rc == OCI_NO_DATA) break;
    Check(rc, "OCILobRead", kW);
    if (amt == 0) break;
    got += amt;
  }
  out->resize(got);
}

void CAdp::_TimestampToStream(AdpNode* node, bool isNull) {
  const Column_Def* d = node->data.def;
  m_trace->Printf(2, "Processing TIMESTAMP field...");
  if (isNull) {
    m_trace->Printf(2, "TIMESTAMP: NULL");
    return;
  }
  const char* f = TimestampFormat(d->extTypeCode, d->scale);
  ub4 size = static_cast<ub4>(d->textSize);
  char* page = m_stream->NewPage(size);
  Check(OCIDateTimeToText(m_env, m_err, *static_cast<OCIDateTime**>(node->data.object), Txt(f),
                          static_cast<ub1>(strlen(f)), static_cast<ub1>(d->scale), nullptr, 0, &size,
                          reinterpret_cast<OraText*>(page)),
        "OCIDateTimeToText", kW);
  m_stream->WritePage(size);
  m_trace->Printf(2, "TIMESTAMP: format %s, size %u", f, size);
}

void CAdp::_IntervalToStream(AdpNode* node, bool isNull) {
  const Column_Def* d = node->data.def;
  m_trace->Printf(2, "Processing INTERVAL field...");
  if (isNull) {
    m_trace->Printf(2, "INTERVAL: NULL");
    return;
  }
  size_t size = static_cast<size_t>(d->textSize), rl = 0;
  char* page = m_stream->NewPage(size);
  Check(OCIIntervalToText(m_env, m_err, *static_cast<OCIInterval**>(node->data.object),
                          static_cast<ub1>(d->precision), static_cast<ub1>(d->scale),
                          reinterpret_cast<OraText*>(page), size, &rl),
        "OCIIntervalToText", kW);
  m_stream->WritePage(rl);
  m_trace->Printf(2, "INTERVAL: size %zu", rl);
}

// ---- From the stream to a field --------------------------------------------
// Each external type code is bound to the member that reads its items; a
// code without a reader (or absent from the table) is refused by name.

namespace {
struct FieldReader {
  short code;
  const char* name;  // for the refusal of a type without a reader
  void (CAdp::*read)(AdpNode* node, size_t len);
};

const FieldReader kFieldReaders[] = {
    {SQLT_CHR, "TEXT", &CAdp::_TextFromStream},
    {SQLT_LNG, "TEXT", &CAdp::_TextFromStream},
    {SQLT_LVC, "TEXT", &CAdp::_TextFromStream},
    {SQLT_AFC, "TEXT", &CAdp::_TextFromStream},
    {SQLT_NUM, "NUMBER", &CAdp::_NumberFromStream},
    {SQLT_DAT, "DATE", &CAdp::_DateFromStream},
    {SQLT_BIN, "RAW", &CAdp::_RawFromStream},
    {SQLT_LBI, "RAW", &CAdp::_RawFromStream},
    {SQLT_CLOB, "LOB", &CAdp::_LobFromStream},
    {SQLT_BLOB, "LOB", &CAdp::_LobFromStream},
    {SQLT_TIMESTAMP, "TIMESTAMP", &CAdp::_TimestampFromStream},
    {SQLT_TIMESTAMP_TZ, "TIMESTAMP", &CAdp::_TimestampFromStream},
    {SQLT_TIMESTAMP_LTZ, "TIMESTAMP", &CAdp::_TimestampFromStream},
    {SQLT_INTERVAL_YM, "INTERVAL", &CAdp::_IntervalFromStream},
    {SQLT_INTERVAL_DS, "INTERVAL", &CAdp::_IntervalFromStream},
    {SQLT_REF, "REF", nullptr},
    {SQLT_BFILEE, "BFILE", nullptr},
};

const FieldReader* FindFieldReader(short code) {
  for (const FieldReader& r : kFieldReaders)
    if (r.code == code) return &r;
  return nullptr;
}

short* IndicatorOf(CAdpElementData& e) { return e.indicator ? e.indicator : &e.nullInd; }
}  // namespace

void CAdp::_OraStreamToField(AdpNode* node, long len) {
  const short code = node->data.def->extTypeCode;
  const FieldReader* r = FindFieldReader(code);
  if (r != nullptr && r->read != nullptr) {
    (this->*(r->read))(node, static_cast<size_t>(len));
    return;
  }
  if (r != nullptr) {
    m_trace->Printf(2, "Processing %s field...", r->name);
    m_trace->Printf(2, "*ERROR: %s type not supported", r->name);
  } else {
    m_trace->Printf(2, "Processing '%d' field...", code);
    m_trace->Printf(2, "*ERROR: '%d' type not supported", code);
  }
  Throw(ADP_ERR_UNSUPPORTED_TYPE, kR);
}

// An empty item is a null value (true); what stands for null in the stream
// is read by the caller.
bool CAdp::_NullFromStream(AdpNode* node, size_t len, const char* what) {
  if (len != 0) return false;
  *IndicatorOf(node->data) = -1;
  m_trace->Printf(2, "%s: NULL", what);
  return true;
}

// The item's bytes into the scratch buffer, for values that fit it.
void CAdp::_ReadScratch(size_t len) {
  if (len > sizeof m_scratch) Throw(-18, kR);
  m_stream->Read(m_scratch, len);
}

// Skips the delimiter that follows a byte count.
void CAdp::_SkipDelimiter() { m_stream->Seek(static_cast<long>(m_delimLen), 1); }

// The digits of a binary item's byte count (at most 20) into count, which
// holds 24 bytes and comes zeroed.
void CAdp::_ReadCountText(size_t len, char* count) {
  if (len > 20) Throw(ADP_ERR_BAD_FORMAT, kR);
  m_stream->Read(count, len);
}

void CAdp::_TextFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  m_trace->Printf(2, "Processing TEXT field...");
  if (_NullFromStream(node, len, "TEXT")) return;
  auto** sp = static_cast<OCIString**>(e.object);
  Check(OCIStringResize(m_env, m_err, static_cast<ub4>(len), sp), "OCIStringResize", kR);
  char* p = reinterpret_cast<char*>(OCIStringPtr(m_env, *sp));
  m_stream->Read(p, len);
  size_t n = _RemoveReleaseChars(p, len);
  // The length word leads the string value.
  *reinterpret_cast<ub4*>(*sp) = static_cast<ub4>(n);
  p[n] = 0;
  m_trace->Printf(2, "TEXT: size = %zu", n);
  *IndicatorOf(e) = 0;
}

// A number as text: its format model is the text itself with digits as
// '9' and signs as 'S'.
void CAdp::_NumberFromText(const Column_Def* d, OCINumber* num, size_t len) {
  if (len > kNumberTextMax) Refuse(m_trace, ADP_ERR_BAD_FORMAT, kR, NumberTooLong(d, len));
  char fmt[128];
  for (size_t i = 0; i < len; ++i) {
    char c = m_scratch[i];
    fmt[i] = (c >= '0' && c <= '9') ? '9' : (c == '+' || c == '-') ? 'S' : c;
  }
  fmt[len] = 0;
  Check(OCINumberFromText(m_err, reinterpret_cast<OraText*>(m_scratch), static_cast<ub4>(len),
                          reinterpret_cast<OraText*>(fmt), static_cast<ub4>(len), nullptr, 0, num),
        "OCINumberFromText", kR);
  // A value the get could not write back (a negative one of 126 integer
  // digits gains a point and passes the limit) is refused here, where the
  // card can still be mended, rather than held on the queue for every get.
  const size_t back = WrittenNumberLength(m_err, d, num);
  if (back > kNumberTextMax)
    Refuse(m_trace, ADP_ERR_BAD_FORMAT, kR,
           std::string("NUMBER ") + NameOf(d) + " would be written back as " + std::to_string(back) +
               " characters, over the " + std::to_string(kNumberTextMax) + " object text reads");
  m_trace->Printf(2, "TEXT->NUMBER: precision %u, scale %d, format \"%s\", size = %zu", d->precision,
                  d->scale, fmt, len);
}

// A number in its machine form, 4 or 8 bytes as the column declares. A
// byte equal to a special string comes after the release character; one
// that does not ends the item early, and the item is refused as short.
// The number it becomes must give the same value back, else it is refused:
// a NUMBER keeps 38 digits from 1e-130 to below 1e126.
void CAdp::_NumberFromReal(const Column_Def* d, OCINumber* num, size_t len) {
  size_t n = _RemoveReleaseChars(m_scratch, len);
  const bool single = d->valueSize == 4;
  const size_t want = single ? 4 : 8;
  const std::string kind = std::string(single ? "BINARY_FLOAT " : "BINARY_DOUBLE ") + NameOf(d);
  if (n != want)
    Refuse(m_trace, ADP_ERR_BAD_FORMAT, kR,
           kind + " is " + std::to_string(n) + " bytes, not " + std::to_string(want) +
               " (special bytes need the release character)");
  Check(OCINumberFromReal(m_err, m_scratch, static_cast<uword>(n), num), "OCINumberFromReal", kR);
  char back[8];
  Check(OCINumberToReal(m_err, num, static_cast<uword>(n), back), "OCINumberToReal", kR);
  if (RealValue(back, single) != RealValue(m_scratch, single)) {
    char shown[40];
    snprintf(shown, sizeof shown, "%.17g", RealValue(m_scratch, single));
    Refuse(m_trace, ADP_ERR_BAD_FORMAT, kR, kind + " " + shown + " is not held whole by a NUMBER");
  }
  m_trace->Printf(2, "REAL->NUMBER: size = %zu", n);
}

void CAdp::_NumberFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  const Column_Def* d = e.def;
  m_trace->Printf(2, "Processing NUMBER field...");
  if (_NullFromStream(node, len, "NUMBER")) return;
  _ReadScratch(len);
  auto* num = static_cast<OCINumber*>(e.object);
  if (d->cardType == kCardText) {
    _NumberFromText(d, num, len);
  } else if (d->cardType == kCardFloat) {
    _NumberFromReal(d, num, len);
  } else {
    m_trace->Printf(2, "*ERR: NUMBER type %d not supported", d->cardType);
    Throw(ADP_ERR_UNSUPPORTED_TYPE, kR);
  }
  *IndicatorOf(e) = 0;
}

void CAdp::_DateFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  const Column_Def* d = e.def;
  m_trace->Printf(2, "Processing DATE field...");
  if (_NullFromStream(node, len, "DATE")) return;
  _ReadScratch(len);
  const char* f;
  if (d->cardType == kCardDate && d->textSize == 19)
    f = len == 10 ? "YYYY-MM-DD" : len == 16 ? "YYYY-MM-DD HH24:MI" : "YYYY-MM-DD HH24:MI:SS";
  else if (d->cardType == kCardText && d->valueSize == 9)
    f = "DD-MON-YY";
  else {
    m_trace->Printf(2, "*ERROR: DATE type %d, size %d, not supported", d->cardType, d->textSize);
    Throw(ADP_ERR_UNSUPPORTED_TYPE, kR);
  }
  ub4 n = static_cast<ub4>(len > 19 ? 19 : len);
  Check(OCIDateFromText(m_err, reinterpret_cast<OraText*>(m_scratch), n, Txt(f), static_cast<ub1>(strlen(f)),
                        nullptr, 0, static_cast<OCIDate*>(e.object)),
        "OCIDateFromText", kR);
  m_trace->Printf(2, "DATE: format %s, size %u", f, n);
  *IndicatorOf(e) = 0;
}

// A raw value: its byte count, a delimiter, then the bytes.
void CAdp::_RawFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  m_trace->Printf(2, "Processing RAW field...");
  if (len == 0) {
    _SkipDelimiter();
    _NullFromStream(node, len, "RAW");
    return;
  }
  char count[24] = {0};
  _ReadCountText(len, count);
  char* end = nullptr;
  unsigned long n = strtoul(count, &end, 10);
  if (end != count + len || n > 65535) {
    m_trace->Printf(2, "*ERR: RAW byte count '%s' not valid", count);
    Throw(ADP_ERR_BAD_FORMAT, kR);
  }
  _SkipDelimiter();
  auto** rp = static_cast<OCIRaw**>(e.object);
  Check(OCIRawResize(m_env, m_err, static_cast<ub2>(n), rp), "OCIRawResize", kR);
  size_t got = m_stream->Read(OCIRawPtr(m_env, *rp), n);
  *reinterpret_cast<ub4*>(*rp) = static_cast<ub4>(got);
  m_trace->Printf(2, "RAW: size %zu", got);
  *IndicatorOf(e) = 0;
}

// The first pass notes where a LOB's value lies in the stream and skips it;
// the LOB pass writes it. A BLOB's item is its byte count and a delimiter.
void CAdp::_LobFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  bool clob = e.def->extTypeCode == SQLT_CLOB;
  m_trace->Printf(2, "Processing LOB field - first pass...");
  if (len == 0) {
    if (!clob) _SkipDelimiter();
    e.lobPos = 0;
    e.lobLen = 0;
    _NullFromStream(node, len, "LOB");
    return;
  }
  long count = static_cast<long>(len);
  if (!clob) {
    char buf[24] = {0};
    _ReadCountText(len, buf);
    char* end = nullptr;
    count = strtol(buf, &end, 10);
    if (end != buf + len || count < 0) {
      m_trace->Printf(2, "*ERR: BLOB byte count '%s' not valid", buf);
      Throw(ADP_ERR_BAD_FORMAT, kR);
    }
    _SkipDelimiter();
  }
  e.lobPos = m_stream->Tell();
  e.lobLen = count;
  m_lobPending = 1;
  m_stream->Seek(count, 1);
  m_trace->Printf(2, "LOB: writing empty blob");
  *IndicatorOf(e) = 0;
}

void CAdp::_TimestampFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  const Column_Def* d = e.def;
  m_trace->Printf(2, "Processing TIMESTAMP field...");
  if (_NullFromStream(node, len, "TIMESTAMP")) return;
  std::string buf(len, '\0');
  m_stream->Read(buf.data(), len);
  const char* f = TimestampFormat(d->extTypeCode, d->scale);
  Check(OCIDateTimeFromText(m_env, m_err, Txt(buf.c_str()), len, Txt(f), static_cast<ub1>(strlen(f)), nullptr,
                            0, *static_cast<OCIDateTime**>(e.object)),
        "OCIDateTimeFromText", kR);
  m_trace->Printf(2, "TIMESTAMP: format %s, size %zu", f, len);
  *IndicatorOf(e) = 0;
}

void CAdp::_IntervalFromStream(AdpNode* node, size_t len) {
  CAdpElementData& e = node->data;
  m_trace->Printf(2, "Processing INTERVAL field...");
  if (_NullFromStream(node, len, "INTERVAL")) return;
  std::string buf(len, '\0');
  m_stream->Read(buf.data(), len);
  Check(OCIIntervalFromText(m_env, m_err, Txt(buf.c_str()), len, *static_cast<OCIInterval**>(e.object)),
        "OCIIntervalFromText", kR);
  m_trace->Printf(2, "INTERVAL: size %zu", len);
  *IndicatorOf(e) = 0;
}
