// NUMBER: a decimal of up to 38 significant digits in the 22 bytes of an
// OCINumber, its text forms through the format models the object library
// builds ("FM" and nines, "S", "." ...) and its machine floating-point forms.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/oci/internal.h"

namespace ocis {

// Layout: byte 0 flags (1 non-zero, 2 negative), bytes 1-2 the exponent
// (little-endian int16), bytes 3-21 up to 38 digits, two per byte. A zero
// with the negative flag is the -0 of a BINARY_FLOAT or BINARY_DOUBLE,
// which those types keep; as a decimal it is 0.
constexpr int kMaxDigits = 38;
constexpr ub1 kNegativeZero = 2;

// The value is 0.d1d2d3... times 10 to the exponent: 123.45 has the digits 12345 and exponent 3,
// in bytes 3-5 as 12 34 50 hex. A zero, negative or not, comes back with no digits.
Dec DecodeNumber(const OCINumber& n) {
  Dec d;
  if (!(n.bytes[0] & 1)) return d;
  d.neg = (n.bytes[0] & 2) != 0;
  d.exp = static_cast<int16_t>(n.bytes[1] | (n.bytes[2] << 8));
  for (int i = 0; i < kMaxDigits; ++i) {
    int b = n.bytes[3 + i / 2];
    int digit = (i % 2 == 0) ? (b >> 4) : (b & 15);
    d.digits += static_cast<char>('0' + digit);
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Gives each value one form, with no zero at either end of the digits. The digits 00120 with
// exponent 3 become 12 with exponent 1. All zeros collapse to the default Dec, which loses the
// sign.
static void Normalise(Dec* d) {
  size_t lead = d->digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    *d = Dec();
    return;
  }
  d->digits.erase(0, lead);
  d->exp -= static_cast<int>(lead);
  while (!d->digits.empty() && d->digits.back() == '0') d->digits.pop_back();
}

// Rounds to n significant digits, half away from zero.
static void RoundDigits(Dec* d, int n) {
  // n may be 0, when the first digit alone decides: 0.7 rounds to 1. A negative n puts the whole
  // value below half a unit, so it becomes zero.
  if (static_cast<int>(d->digits.size()) <= n) return;
  if (n < 0) {
    *d = Dec();
    return;
  }
  bool up = d->digits[n] >= '5';
  d->digits.resize(n);
  if (up) {
    int i = n - 1;
    while (i >= 0 && d->digits[i] == '9') d->digits[i--] = '0';
    // The carry ran through all kept digits. 996 to two digits turns 99 into 00, then 100 with the
    // exponent raised by one; Normalise trims that to 1.
    if (i < 0) {
      d->digits.insert(d->digits.begin(), '1');
      d->exp += 1;
    } else {
      d->digits[i]++;
    }
  }
  Normalise(d);
}

// Returns false only when the value is too large, with n already zeroed. A value too small for the
// exponent range is stored as zero and counts as success.
bool EncodeNumber(Dec d, OCINumber* n) {
  memset(n, 0, sizeof *n);
  Normalise(&d);
  // Rounding comes before the range check because a carry can raise the exponent.
  RoundDigits(&d, kMaxDigits);
  if (d.digits.empty()) return true;
  if (d.exp > 126 || d.exp < -129) return d.exp < -129 ? true : false;
  n->bytes[0] = 1 | (d.neg ? 2 : 0);
  n->bytes[1] = static_cast<ub1>(d.exp & 0xff);
  n->bytes[2] = static_cast<ub1>((d.exp >> 8) & 0xff);
  for (size_t i = 0; i < d.digits.size(); ++i) {
    int v = d.digits[i] - '0';
    if (i % 2 == 0) n->bytes[3 + i / 2] |= static_cast<ub1>(v << 4);
    else n->bytes[3 + i / 2] |= static_cast<ub1>(v);
  }
  return true;
}

// Reads a sign, digits with at most one point, and an optional exponent; leading blanks and
// leftover text fail. out is written only on success. 12.5e3 has two integer digits and e = 3, so
// the digits 125 get exponent 5, which is 12500.
bool DecFromString(const std::string& s, Dec* out) {
  Dec d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  bool any = false, dot = false;
  int intDigits = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isdigit(static_cast<unsigned char>(c))) {
      d.digits += c;
      if (!dot) ++intDigits;
      any = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  int e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    char* end = nullptr;
    long v = strtol(s.c_str() + i + 1, &end, 10);
    if (end == s.c_str() + i + 1) return false;
    e = static_cast<int>(v);
    i = end - s.c_str();
  }
  if (i != s.size()) return false;
  d.exp = intDigits + e;
  Normalise(&d);
  *out = d;
  return true;
}

bool ConstrainNumber(OCINumber* n, int precision, int scale) {
  if (precision == 0 && scale < -84) return true;
  Dec d = DecodeNumber(*n);
  if (d.digits.empty()) return true;
  // exp + scale is the count of digits to keep: 123.456 with scale 2 keeps 3 + 2 = 5 and becomes
  // 123.46. A negative scale rounds left of the point, 1250 with scale -2 to 1300.
  RoundDigits(&d, d.exp + scale);
  // Tested after rounding, since a carry may add a digit: 999.995 as precision 5, scale 2 becomes
  // 1000, whose exponent 4 exceeds 5 - 2. n keeps its old value then.
  if (!d.digits.empty() && precision > 0 && d.exp > precision - scale) return false;
  return EncodeNumber(d, n);
}

// The exponent picks the form: -2 with digit 5 gives 0.005, 5 with digits 12 gives 12000, 3 with
// digits 12345 gives 123.45.
std::string DecToPlain(const Dec& d) {
  if (d.digits.empty()) return "0";
  std::string s = d.neg ? "-" : "";
  if (d.exp <= 0) {
    s += "0." + std::string(-d.exp, '0') + d.digits;
  } else if (static_cast<int>(d.digits.size()) <= d.exp) {
    s += d.digits + std::string(d.exp - d.digits.size(), '0');
  } else {
    s += d.digits.substr(0, d.exp) + "." + d.digits.substr(d.exp);
  }
  return s;
}

namespace {

struct Model {
  bool fm = false;
  std::string body;  // without FM
  int intPos = 0;    // digit positions before the decimal point
  int fracPos = 0;
  bool hasDot = false;
  bool ok = true;
};

Model ParseModel(const OraText* fmt, ub4 len) {
  Model m;
  std::string f(reinterpret_cast<const char*>(fmt), len);
  if (f.size() >= 2 && toupper(f[0]) == 'F' && toupper(f[1]) == 'M') {
    m.fm = true;
    f = f.substr(2);
  }
  m.body = f;
  for (char c : f) {
    char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (u == '9' || u == '0') (m.hasDot ? m.fracPos : m.intPos)++;
    else if (u == '.' || u == 'D') {
      if (m.hasDot) m.ok = false;
      m.hasDot = true;
    } else if (u == ',' || u == 'G' || u == 'S') {
    } else {
      m.ok = false;
    }
  }
  return m;
}

}  // namespace
}  // namespace ocis

using namespace ocis;

extern "C" {

// buf_size goes in as the room and comes out as the length written. The number is rounded and
// split at the point, then laid over the model position by position.
sword OCINumberToText(OCIError* err, const OCINumber* number, const OraText* fmt, ub4 fmt_length,
                      const OraText*, ub4, ub4* buf_size, OraText* buf) {
  if (!number || !fmt || !buf_size || !buf) return OCI_INVALID_HANDLE;
  ClearErr(err);
  Model m = ParseModel(fmt, fmt_length);
  if (!m.ok || (m.intPos + m.fracPos) == 0) return Fail(err, 1481, "invalid number format model");
  Dec d = DecodeNumber(*number);
  // Round to the model's decimals.
  RoundDigits(&d, d.exp + m.fracPos);
  std::string intDigits, fracDigits;
  if (!d.digits.empty()) {
    if (d.exp > 0) {
      intDigits = d.digits.substr(0, std::min<size_t>(d.exp, d.digits.size()));
      if (static_cast<int>(intDigits.size()) < d.exp) intDigits += std::string(d.exp - intDigits.size(), '0');
      if (static_cast<int>(d.digits.size()) > d.exp) fracDigits = d.digits.substr(d.exp);
    } else {
      fracDigits = std::string(-d.exp, '0') + d.digits;
    }
  }
  // Rounding strips trailing zeros; this puts them back, so fracDigits has one digit per decimal
  // position.
  fracDigits.resize(m.fracPos, '0');
  std::string out;
  // A value that rounded to zero loses its minus: -0.004 with two decimals prints as zero.
  bool neg = d.neg && !d.digits.empty();
  if (static_cast<int>(intDigits.size()) > m.intPos) {
    // The client library reports a value wider than the model as an error
    // (SQL's TO_CHAR would fill with '#'; OCI does not).
    return Fail(err, 22065, "number to text translation for the given format causes overflow");
  } else {
    bool hasS = m.body.find_first_of("sS") != std::string::npos;
    bool zeroInt = intDigits.empty();
    // Integer part, right-aligned to the model's digit positions.
    int pad = m.intPos - static_cast<int>(intDigits.size());
    std::string intOut;
    int di = 0;
    bool started = false;
    int posSeen = 0;
    size_t k = 0;
    std::string leadSign;
    // Stops at the decimal point and leaves k there for the fraction below. With 42 and the model
    // 9,999 two positions and the comma turn blank, then 42 follows; FM drops the blanks.
    for (; k < m.body.size(); ++k) {
      char u = static_cast<char>(toupper(static_cast<unsigned char>(m.body[k])));
      if (u == '.' || u == 'D') break;
      if (u == 'S') {
        // An S that opens the model prints in front; an S found elsewhere becomes the trailing
        // sign.
        if (k == 0) leadSign = neg ? "-" : "+";
        continue;
      }
      if (u == '9' || u == '0') {
        if (posSeen < pad) {
          if (u == '0') {
            intOut += '0';
            started = true;
          } else if (!m.fm) {
            intOut += ' ';
          }
        } else {
          intOut += intDigits[di++];
          started = true;
        }
        ++posSeen;
      } else if (u == ',' || u == 'G') {
        if (started) intOut += ',';
        else if (!m.fm) intOut += ' ';
      }
    }
    bool anyFrac = fracDigits.find_first_not_of('0') != std::string::npos;
    if (zeroInt && (!m.hasDot || !anyFrac) && intOut.find('0') == std::string::npos) {
      // A zero value keeps one digit in its last integer position.
      if (m.intPos > 0) {
        if (!intOut.empty() && intOut.back() == ' ') intOut.back() = '0';
        else intOut += '0';
      }
    }
    std::string fracOut;
    if (m.hasDot) {
      fracOut = ".";
      std::string f = fracDigits;
      if (m.fm) {
        // FM drops trailing zeros in '9' positions.
        std::string digitsModel;
        // FM9.99 prints 1.50 as 1.5 while FM9.90 keeps 1.50, because the 0 position holds its
        // digit.
        for (size_t j = k + 1; j < m.body.size(); ++j) {
          char u = static_cast<char>(toupper(static_cast<unsigned char>(m.body[j])));
          if (u == '9' || u == '0') digitsModel += u;
        }
        while (!f.empty() && f.back() == '0' && digitsModel[f.size() - 1] == '9') f.pop_back();
      }
      fracOut += f;
    }
    std::string trailSign;
    if (hasS && leadSign.empty()) trailSign = neg ? "-" : "+";
    std::string sign = hasS ? leadSign : (neg ? "-" : (m.fm ? "" : " "));
    out = sign + intOut + fracOut + trailSign;
    // For -5 in 999 the text is a minus, two blanks and 5; the minus moves past the blanks to the
    // digit, so the width stays 4.
    if (neg && !hasS && !m.fm) {
      // Without FM the minus sits right before the first digit.
      size_t first = out.find_first_not_of(' ', 1);
      out.erase(0, 1);
      if (first != std::string::npos && first > 0) out.insert(first - 1, "-");
    }
  }
  if (out.size() > *buf_size) return Fail(err, 22065, "number to text translation for the given format causes overflow");
  memcpy(buf, out.data(), out.size());
  // A text that fills the buffer exactly gets no terminator, so callers go by buf_size.
  if (out.size() < *buf_size) buf[out.size()] = 0;
  *buf_size = static_cast<ub4>(out.size());
  return OCI_SUCCESS;
}

// With a model, text and model are walked side by side into a plain form for DecFromString;
// without one the text goes there directly.
sword OCINumberFromText(OCIError* err, const OraText* str, ub4 str_length, const OraText* fmt,
                        ub4 fmt_length, const OraText*, ub4, OCINumber* number) {
  if (!str || !number) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string text(reinterpret_cast<const char*>(str), str_length);
  std::string plain;
  if (fmt && fmt_length) {
    Model m = ParseModel(fmt, fmt_length);
    if (!m.ok) return Fail(err, 1481, "invalid number format model");
    size_t t = 0;
    for (size_t k = 0; k < m.body.size(); ++k) {
      char u = static_cast<char>(toupper(static_cast<unsigned char>(m.body[k])));
      if (t < text.size() && text[t] == ' ' && (u == '9' || u == '0')) {
        ++t;  // a blank in a digit position
        continue;
      }
      // The text may be shorter than the model: 12 is accepted for 9999. Text left over after the
      // model is refused below.
      if (t >= text.size()) break;
      char c = text[t];
      if (u == 'S') {
        if (c != '+' && c != '-') return Fail(err, 1722, "invalid number");
        plain += c;
      } else if (u == '9' || u == '0') {
        if (!isdigit(static_cast<unsigned char>(c))) return Fail(err, 1722, "invalid number");
        plain += c;
      } else if (u == '.' || u == 'D') {
        if (c != '.') return Fail(err, 1722, "invalid number");
        plain += c;
      } else if (u == ',' || u == 'G') {
        if (c != ',') return Fail(err, 1722, "invalid number");
      }
      ++t;
    }
    if (t != text.size()) return Fail(err, 1722, "invalid number");
    // A trailing sign moves to the front.
    if (plain.size() > 1 && (plain.back() == '-' || plain.back() == '+')) {
      plain.insert(plain.begin(), plain.back());
      plain.pop_back();
    }
  } else {
    plain = text;
  }
  // Nothing but blanks in digit positions, or empty text, reads as zero.
  if (plain == "." || plain.empty()) plain = "0";
  Dec d;
  if (!DecFromString(plain, &d)) return Fail(err, 1722, "invalid number");
  if (!EncodeNumber(d, number)) return Fail(err, 1426, "numeric overflow");
  return OCI_SUCCESS;
}

sword OCINumberToReal(OCIError* err, const OCINumber* number, uword rsl_length, void* rsl) {
  if (!number || !rsl) return OCI_INVALID_HANDLE;
  ClearErr(err);
  double v = strtod(DecToPlain(DecodeNumber(*number)).c_str(), nullptr);
  // The decoder yields a plain 0 for this pattern, so the sign is taken from the flag byte.
  if (number->bytes[0] == kNegativeZero) v = -0.0;
  if (rsl_length == sizeof(double)) {
    memcpy(rsl, &v, sizeof v);
  } else if (rsl_length == sizeof(float)) {
    float f = static_cast<float>(v);
    memcpy(rsl, &f, sizeof f);
  } else {
    return Fail(err, 22053, "overflow error: result length %u not served", rsl_length);
  }
  return OCI_SUCCESS;
}

sword OCINumberFromReal(OCIError* err, const void* rnum, uword rnum_length, OCINumber* number) {
  if (!rnum || !number) return OCI_INVALID_HANDLE;
  ClearErr(err);
  double v = 0;
  char buf[64];
  if (rnum_length == sizeof(double)) {
    memcpy(&v, rnum, sizeof v);
    if (!std::isfinite(v)) return Fail(err, 22063, "reading negative value or infinity");
    // 17 significant digits identify a double, and the 9 below a float, so a value within the
    // exponent range reads back unchanged.
    snprintf(buf, sizeof buf, "%.17g", v);
  } else if (rnum_length == sizeof(float)) {
    float f;
    memcpy(&f, rnum, sizeof f);
    if (!std::isfinite(f)) return Fail(err, 22063, "reading negative value or infinity");
    v = f;
    snprintf(buf, sizeof buf, "%.9g", v);
  } else {
    return Fail(err, 22053, "overflow error: real length %u not served", rnum_length);
  }
  Dec d;
  if (!DecFromString(buf, &d) || !EncodeNumber(d, number)) return Fail(err, 1426, "numeric overflow");
  // Must follow EncodeNumber, which clears the bytes and drops the sign of a zero.
  if (v == 0 && std::signbit(v)) number->bytes[0] = kNegativeZero;
  return OCI_SUCCESS;
}

}  // extern "C"
