// DATE, TIMESTAMP (plain, with time zone, with local time zone) and INTERVAL
// values and their text forms through datetime format models.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/oci/internal.h"

namespace ocis {
namespace {

// Format indexes this by month - 1 and Parse searches it, so the order is the calendar's. Entries
// stay three capitals because Parse cuts three characters and upper-cases them before comparing.
const char* kMon[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Format reads this and Parse fills it. The defaults spell 0001-01-01 00:00:00, so a field the
// model does not name still passes Parse's range checks.
struct Fields {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int tz = 0;  // minutes east of UTC
  bool hasTz = false;
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table. February 2024 gives 29, February 1900 gives 28.
int DaysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : d[m - 1];
}

enum Tok { Lit, YYYY, YY, MM, MON, DD, HH24, MI, SS, FF, TZR, TZD, TZH, TZM };

// Next token of a format model at *p; literal characters come back one by one.
Tok NextTok(const std::string& f, size_t* p, int* ffDigits, char* lit) {
  // Ignores case in the model, but w must be in capitals. *p moves only on a full match, so a
  // failed try leaves the position for the next one.
  auto at = [&](const char* w) {
    size_t n = strlen(w);
    if (f.size() - *p < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (toupper(static_cast<unsigned char>(f[*p + i])) != w[i]) return false;
    *p += n;
    return true;
  };
  // The longer name goes first: with YY ahead, YYYY would be read as two YY tokens and 2024 would
  // print as 2424.
  if (at("YYYY")) return YYYY;
  if (at("YY")) return YY;
  if (at("MON")) return MON;
  if (at("MM")) return MM;
  if (at("MI")) return MI;
  if (at("DD")) return DD;
  if (at("HH24")) return HH24;
  if (at("SS")) return SS;
  if (at("FF")) {
    *ffDigits = 0;
    // FF3 yields 3 and uses up the digit; a bare FF yields 0, which Format takes as no count
    // given.
    if (*p < f.size() && f[*p] >= '1' && f[*p] <= '9') *ffDigits = f[(*p)++] - '0';
    return FF;
  }
  if (at("TZR")) return TZR;
  if (at("TZD")) return TZD;
  if (at("TZH")) return TZH;
  if (at("TZM")) return TZM;
  *lit = f[(*p)++];
  return Lit;
}

// Appends the text of one model token at a time to out. v.month must be 1 to 12 when the model
// holds MON, since it indexes kMon.
bool Format(const Fields& v, const std::string& f, int fsprec, std::string* out, std::string* bad) {
  size_t p = 0;
  char buf[32];
  while (p < f.size()) {
    int ffd = 0;
    char lit = 0;
    switch (NextTok(f, &p, &ffd, &lit)) {
      case YYYY: snprintf(buf, sizeof buf, "%04d", v.year); *out += buf; break;
      case YY: snprintf(buf, sizeof buf, "%02d", v.year % 100); *out += buf; break;
      case MM: snprintf(buf, sizeof buf, "%02d", v.month); *out += buf; break;
      case MON: *out += kMon[v.month - 1]; break;
      case DD: snprintf(buf, sizeof buf, "%02d", v.day); *out += buf; break;
      case HH24: snprintf(buf, sizeof buf, "%02d", v.hour); *out += buf; break;
      case MI: snprintf(buf, sizeof buf, "%02d", v.minute); *out += buf; break;
      case SS: snprintf(buf, sizeof buf, "%02d", v.second); *out += buf; break;
      case FF: {
        // A digit in the model wins, then fsprec; with neither, nine digits are written.
        int d = ffd ? ffd : (fsprec > 0 ? fsprec : 9);
        // Padding to nine digits keeps the leading zeros: 5000000 becomes 005000000 and FF3 prints
        // 005. The cut truncates, so 999999999 prints as 999 with no carry into the seconds.
        snprintf(buf, sizeof buf, "%09u", v.nanos);
        *out += std::string(buf, d > 9 ? 9 : d);
        break;
      }
      case TZR: case TZH: case TZM: {
        // The sign is written apart from the magnitude, since the hour part of -30 is 0 and could
        // not carry it; the result is -00:30.
        int t = v.tz < 0 ? -v.tz : v.tz;
        snprintf(buf, sizeof buf, "%c%02d:%02d", v.tz < 0 ? '-' : '+', t / 60, t % 60);
        *out += buf;
        break;
      }
      case TZD: break;  // offset zones have no abbreviation
      case Lit: *out += lit; break;
    }
  }
  (void)bad;
  return true;
}

// Moves *t past at most maxn digits; fewer are accepted, none is a failure. With maxn 2, 075 gives
// 7 and leaves the 5. Callers pass 4 at most, so val cannot overflow.
bool Digits(const std::string& s, size_t* t, int maxn, int* v) {
  int n = 0, val = 0;
  while (*t < s.size() && n < maxn && isdigit(static_cast<unsigned char>(s[*t]))) {
    val = val * 10 + (s[(*t)++] - '0');
    ++n;
  }
  *v = val;
  return n > 0;
}

// Parses text by a format model. The text may end early: the fields not
// reached keep their defaults (midnight, UTC).
bool Parse(const std::string& s, const std::string& f, Fields* v, std::string* why) {
  size_t p = 0, t = 0;
  while (p < f.size()) {
    // Besides allowing short text, this guarantees the cases below a character at s[t]. Empty text
    // passes with the defaults untouched.
    if (t >= s.size()) break;
    int ffd = 0;
    char lit = 0;
    Tok k = NextTok(f, &p, &ffd, &lit);
    int x = 0;
    switch (k) {
      case YYYY: if (!Digits(s, &t, 4, &x)) { *why = "year"; return false; } v->year = x; break;
      // Two digits mean 2000 to 2099, so 99 becomes 2099.
      case YY: if (!Digits(s, &t, 2, &x)) { *why = "year"; return false; } v->year = 2000 + x; break;
      case MM: if (!Digits(s, &t, 2, &x)) { *why = "month"; return false; } v->month = x; break;
      case MON: {
        std::string m = s.substr(t, 3);
        for (auto& c : m) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        int found = 0;
        for (int i = 0; i < 12; ++i) if (m == kMon[i]) found = i + 1;
        if (!found) { *why = "month"; return false; }
        v->month = found;
        t += 3;
        break;
      }
      case DD: if (!Digits(s, &t, 2, &x)) { *why = "day"; return false; } v->day = x; break;
      case HH24: if (!Digits(s, &t, 2, &x)) { *why = "hour"; return false; } v->hour = x; break;
      case MI: if (!Digits(s, &t, 2, &x)) { *why = "minute"; return false; } v->minute = x; break;
      case SS: if (!Digits(s, &t, 2, &x)) { *why = "second"; return false; } v->second = x; break;
      case FF: {
        std::string d;
        while (t < s.size() && isdigit(static_cast<unsigned char>(s[t])) && d.size() < 9) d += s[t++];
        if (d.empty()) { *why = "fraction"; return false; }
        // Padding on the right turns a fraction into nanoseconds: 5 becomes 500000000, 123456
        // becomes 123456000.
        d.resize(9, '0');
        v->nanos = static_cast<uint32_t>(atol(d.c_str()));
        break;
      }
      case TZR: case TZH: {
        if (s.compare(t, 3, "UTC") == 0 || s.compare(t, 3, "GMT") == 0) {
          t += 3;
          v->tz = 0;
        } else if (t < s.size() && s[t] == 'Z') {
          ++t;
          v->tz = 0;
        } else {
          if (s[t] != '+' && s[t] != '-') { *why = "time zone"; return false; }
          int sign = s[t++] == '-' ? -1 : 1;
          int h = 0, m = 0;
          if (!Digits(s, &t, 2, &h)) { *why = "time zone"; return false; }
          // TZR covers the minutes too, while TZH stops after the hours and leaves the rest to the
          // model. For TZR, -05:30 gives -(5 * 60 + 30) = -330.
          if (k == TZR && t < s.size() && s[t] == ':') {
            ++t;
            if (!Digits(s, &t, 2, &m)) { *why = "time zone"; return false; }
          }
          if (h > 14 || m > 59) { *why = "time zone"; return false; }
          v->tz = sign * (h * 60 + m);
        }
        v->hasTz = true;
        break;
      }
      case TZM: if (!Digits(s, &t, 2, &x)) { *why = "time zone"; return false; } v->tz += v->tz < 0 ? -x : x; break;
      case TZD:
        while (t < s.size() && isalpha(static_cast<unsigned char>(s[t]))) ++t;
        break;
      case Lit:
        if (s[t] != lit) { *why = "literal does not match format string"; return false; }
        ++t;
        break;
    }
  }
  // A trailing blank of an empty zone abbreviation is allowed.
  while (t < s.size() && s[t] == ' ') ++t;
  if (t != s.size()) { *why = "date format picture ends before converting entire input string"; return false; }
  // Ranges wait until the loop is done because DD-MON-YY reads the day before the month and year
  // that limit it: 29-FEB-23 fails, 29-FEB-24 passes. The month goes first, as DaysIn indexes by
  // it.
  if (v->month < 1 || v->month > 12) { *why = "month"; return false; }
  if (v->day < 1 || v->day > DaysIn(v->year, v->month)) { *why = "day"; return false; }
  if (v->hour > 23 || v->minute > 59 || v->second > 59) { *why = "time"; return false; }
  return true;
}

// The code is chosen from words inside why, so Parse's messages are part of the contract:
// rewording "format picture" or "literal" would turn 1830 or 1861 into 1858.
int FailText(OCIError* err, const std::string& why) {
  if (why.find("format picture") != std::string::npos) return Fail(err, 1830, "%s", why.c_str());
  if (why.find("literal") != std::string::npos) return Fail(err, 1861, "%s", why.c_str());
  return Fail(err, 1858, "a non-numeric character was found where a numeric was expected (%s)", why.c_str());
}

// *buf_size is the room in buf on entry and the text length on success. An exact fit gets no
// closing zero: 05-MAR-24 fills a 9-byte buffer, while 10 bytes leave room for one. When the text
// does not fit, neither buf nor *buf_size changes.
sword Emit(OCIError* err, const std::string& s, ub4* buf_size, OraText* buf) {
  if (s.size() > *buf_size) return Fail(err, 1877, "string is too long for internal buffer");
  memcpy(buf, s.data(), s.size());
  if (s.size() < *buf_size) buf[s.size()] = 0;
  *buf_size = static_cast<ub4>(s.size());
  return OCI_SUCCESS;
}

}  // namespace
}  // namespace ocis

using namespace ocis;

extern "C" {

// Goes through a Fields to Format and then Emit. Bad pointers are refused before err is touched,
// so records from an earlier call remain.
sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt, ub1 fmt_length,
                    const OraText*, ub4, ub4* buf_size, OraText* buf) {
  if (!date || !buf_size || !buf) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string f = fmt && fmt_length ? std::string(reinterpret_cast<const char*>(fmt), fmt_length)
                                    : std::string("DD-MON-YY");
  Fields v;
  v.year = date->year;
  v.month = date->month;
  v.day = date->day;
  v.hour = date->hour;
  v.minute = date->minute;
  v.second = date->second;
  // MON would index kMon with the month; the other fields are just printed as numbers.
  if (v.month < 1 || v.month > 12) return Fail(err, 1858, "invalid date value");
  std::string out, bad;
  Format(v, f, 0, &out, &bad);
  return Emit(err, out, buf_size, buf);
}

// Parses into a local Fields, so a failure leaves *date as it was. A fraction or zone named by the
// model is read and then dropped.
sword OCIDateFromText(OCIError* err, const OraText* date_str, ub4 d_str_length, const OraText* fmt,
                      ub1 fmt_length, const OraText*, ub4, OCIDate* date) {
  if (!date_str || !date) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string f = fmt && fmt_length ? std::string(reinterpret_cast<const char*>(fmt), fmt_length)
                                    : std::string("DD-MON-YY");
  Fields v;
  std::string why;
  if (!Parse(std::string(reinterpret_cast<const char*>(date_str), d_str_length), f, &v, &why))
    return FailText(err, why);
  // The casts lose nothing: Parse yields a year of at most 9999 and has checked the rest to be 59
  // or less.
  date->year = static_cast<sb2>(v.year);
  date->month = static_cast<ub1>(v.month);
  date->day = static_cast<ub1>(v.day);
  date->hour = static_cast<ub1>(v.hour);
  date->minute = static_cast<ub1>(v.minute);
  date->second = static_cast<ub1>(v.second);
  date->pad = 0;
  return OCI_SUCCESS;
}

// fsprec sets the digits of an FF without a count of its own; 0 gives nine. A zone token prints
// the stored offset without shifting the clock fields, and the default model has none.
sword OCIDateTimeToText(void* hndl, OCIError* err, const OCIDateTime* dt, const OraText* fmt,
                        ub1 fmt_length, ub1 fsprec, const OraText*, size_t, ub4* buf_size,
                        OraText* buf) {
  if (!hndl || !dt || dt->magic != kDtMagic || !buf_size || !buf) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string f = fmt && fmt_length ? std::string(reinterpret_cast<const char*>(fmt), fmt_length)
                                    : std::string("YYYY-MM-DD HH24:MI:SS.FF");
  Fields v;
  v.year = dt->year;
  v.month = dt->month;
  v.day = dt->day;
  v.hour = dt->hour;
  v.minute = dt->minute;
  v.second = dt->second;
  v.nanos = dt->nanos;
  v.tz = dt->tzMinutes;
  std::string out, bad;
  Format(v, f, fsprec, &out, &bad);
  return Emit(err, out, buf_size, buf);
}

// dt is written once Parse has succeeded. Its code is an input and must be set beforehand, as it
// decides whether the offset is kept.
sword OCIDateTimeFromText(void* hndl, OCIError* err, const OraText* date_str, size_t dstr_length,
                          const OraText* fmt, ub1 fmt_length, const OraText*, size_t,
                          OCIDateTime* dt) {
  if (!hndl || !date_str || !dt || dt->magic != kDtMagic) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string f = fmt && fmt_length ? std::string(reinterpret_cast<const char*>(fmt), fmt_length)
                                    : std::string("YYYY-MM-DD HH24:MI:SS.FF");
  Fields v;
  std::string why;
  if (!Parse(std::string(reinterpret_cast<const char*>(date_str), dstr_length), f, &v, &why))
    return FailText(err, why);
  dt->year = v.year;
  dt->month = v.month;
  dt->day = v.day;
  dt->hour = v.hour;
  dt->minute = v.minute;
  dt->second = v.second;
  dt->nanos = v.nanos;
  dt->tzMinutes = dt->code == SQLT_TIMESTAMP_TZ ? v.tz : 0;
  return OCI_SUCCESS;
}

// Writes the sign, then the leading field padded with zeros to lfprec, where 0 counts as 1. 14
// months with lfprec 2 give +01-02. The width is a minimum, so a longer field is printed in full.
sword OCIIntervalToText(void* hndl, OCIError* err, const OCIInterval* iv, ub1 lfprec, ub1 fsprec,
                        OraText* buffer, size_t buflen, size_t* resultlen) {
  if (!hndl || !iv || iv->magic != kIvMagic || !buffer || !resultlen) return OCI_INVALID_HANDLE;
  ClearErr(err);
  char buf[600];
  if (iv->ym) {
    int64_t m = iv->months < 0 ? -iv->months : iv->months;
    snprintf(buf, sizeof buf, "%c%0*lld-%02lld", iv->months < 0 ? '-' : '+', lfprec ? lfprec : 1,
             static_cast<long long>(m / 12), static_cast<long long>(m % 12));
  } else {
    int64_t n = iv->nanos < 0 ? -iv->nanos : iv->nanos;
    int64_t secs = n / 1000000000, frac = n % 1000000000;
    // Splits the seconds by division: 90061 gives 1 day and 01:01:01.
    long long d = secs / 86400, h = secs / 3600 % 24, mi = secs / 60 % 60, s = secs % 60;
    int len = snprintf(buf, sizeof buf, "%c%0*lld %02lld:%02lld:%02lld", iv->nanos < 0 ? '-' : '+',
                       lfprec ? lfprec : 1, d, h, mi, s);
    // Here 0 means no fraction at all, unlike FF in Format. Digits beyond fsprec are truncated,
    // not rounded.
    if (fsprec > 0) {
      char f[16];
      snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
      snprintf(buf + len, sizeof buf - len, ".%.*s", fsprec > 9 ? 9 : fsprec, f);
    }
  }
  size_t n = strlen(buf);
  // The same buffer rule as in Emit: an exact fit has no closing zero.
  if (n > buflen) return Fail(err, 1877, "string is too long for internal buffer");
  memcpy(buffer, buf, n);
  if (n < buflen) buffer[n] = 0;
  *resultlen = n;
  return OCI_SUCCESS;
}

// result->ym selects the form, years-months or days with a time, so it must be set before the
// call. The value changes only on success.
sword OCIIntervalFromText(void* hndl, OCIError* err, const OraText* inpstring, size_t str_len,
                          OCIInterval* result) {
  if (!hndl || !inpstring || !result || result->magic != kIvMagic) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string s(reinterpret_cast<const char*>(inpstring), str_len);
  size_t t = 0;
  while (t < s.size() && s[t] == ' ') ++t;
  int sign = 1;
  if (t < s.size() && (s[t] == '+' || s[t] == '-')) sign = s[t++] == '-' ? -1 : 1;
  auto num = [&](long long* v) {
    size_t st = t;
    *v = 0;
    while (t < s.size() && isdigit(static_cast<unsigned char>(s[t]))) *v = *v * 10 + (s[t++] - '0');
    return t > st && t - st <= 9;  // a leading field has at most 9 digits
  };
  long long a = 0, b = 0;
  if (result->ym) {
    // The order of the tests matters: s[t++] is reached after t is known to be in range, and steps
    // over the separator. +1-02 gives 1 * 12 + 2 = 14 months; 1-12 is refused.
    if (!num(&a) || t >= s.size() || s[t++] != '-' || !num(&b) || b > 11 || t != s.size())
      return Fail(err, 1867, "the interval is invalid");
    result->months = sign * (a * 12 + b);
    return OCI_SUCCESS;
  }
  long long h = 0, mi = 0, sec = 0;
  // The same chain for the day form, with exactly one blank after the days. 1 02:03:04.5 gives
  // 93784 seconds and 500000000 nanoseconds.
  if (!num(&a) || t >= s.size() || s[t++] != ' ' || !num(&h) || t >= s.size() || s[t++] != ':' ||
      !num(&mi) || t >= s.size() || s[t++] != ':' || !num(&sec) || h > 23 || mi > 59 || sec > 59)
    return Fail(err, 1867, "the interval is invalid");
  long long frac = 0;
  if (t < s.size() && s[t] == '.') {
    ++t;
    std::string d;
    while (t < s.size() && isdigit(static_cast<unsigned char>(s[t])) && d.size() < 9) d += s[t++];
    d.resize(9, '0');
    frac = atoll(d.c_str());
  }
  if (t != s.size()) return Fail(err, 1867, "the interval is invalid");
  // The stand-in keeps a day-to-second interval as 64-bit nanoseconds: one
  // past that range is refused, never wrapped to another interval.
  const long long secs = a * 86400 + h * 3600 + mi * 60 + sec;
  // Setting 999999999 aside leaves room for the largest fraction, so the sum below cannot
  // overflow. The limit is 9223372035 seconds, or 106751 23:47:15. The magnitude is tested before
  // the sign is applied, which covers both directions.
  if (secs > (INT64_MAX - 999999999LL) / 1000000000LL)
    return Fail(err, 1873, "the leading precision of the interval is too small");
  result->nanos = sign * ((secs * 1000000000LL) + frac);
  return OCI_SUCCESS;
}

}  // extern "C"
