// Clock texts: log-line time and date, RFC 822 dates with the UTC offset and a
// US zone abbreviation, and the six-letter time code.
#include "timeutil.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <mutex>

namespace {

// Reads the system clock and turns it into text for log lines and mail headers, writing into
// buffers the caller owns. Functions that need local time break it down through LocalTime, which
// holds gZoneLock. The two mail-date functions share one path: TakeNow gathers the local breakdown
// and the offset text, the date goes into the buffer first, and AppendZone adds a zone
// abbreviation behind it when tzabbr can derive one.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offset from UTC as the adapter has always computed it: the UTC breakdown
// read back as local standard time, then an hour for daylight saving time.
// The C library's time-zone state is shared by every thread: mktime and
// localtime_r read it (and may load it) without a lock the thread checkers
// see, so concurrent calls from several cards go through this one lock.
std::mutex gZoneLock;

void LocalTime(const time_t* when, struct tm* out) {
  std::lock_guard<std::mutex> hold(gZoneLock);
  localtime_r(when, out);
}

// Example for a zone one hour ahead of UTC: at 12:00 UTC the breakdown says 12:00, mktime reads
// that as local and gives the instant 11:00 UTC, so the difference is +3600 seconds and the result
// is '+', 1, 0.
void UtcOffset(time_t now, char* sign, int* hours, int* minutes) {
  struct tm utc;
  gmtime_r(&now, &utc);
  // Zero makes mktime read the fields as standard time. It then sets the field to the state in
  // force on that date, which the daylight test below relies on.
  utc.tm_isdst = 0;
  time_t asLocal;
  {
    std::lock_guard<std::mutex> hold(gZoneLock);
    asLocal = mktime(&utc);
  }
  long diff = static_cast<long>(difftime(now, asLocal));
  *sign = diff >= 0 ? '+' : '-';
  long magnitude = diff >= 0 ? diff : -diff;
  // Daylight time moves a zone east, so the size grows for zones ahead of UTC and shrinks for
  // those behind: +3600 becomes 7200 ("+0200"), while -18000 becomes 14400 ("-0400").
  if (utc.tm_isdst > 0) magnitude += diff >= 0 ? 3600 : -3600;
  if (magnitude < 0) magnitude = 0;
  *hours = static_cast<int>(magnitude / 3600);
  *minutes = static_cast<int>((magnitude % 3600) / 60);
}

void AppendZone(char* buffer, int size, const struct tm* tm) {
  char zone[8];
  if (tzabbr(zone, tm)) {
    // Writing starts on the old terminator, and the size passed is what remains, so a full buffer
    // cuts the abbreviation short but stays terminated.
    const size_t used = strlen(buffer);
    if (used < static_cast<size_t>(size)) snprintf(buffer + used, size - used, " (%s)", zone);
  }
}

// The current local time with its UTC offset text ("+0100").
struct Now {
  struct tm local;
  char offset[8];
};

Now TakeNow() {
  Now n{};
  // One clock reading feeds both the breakdown and the offset, so the two describe the same
  // instant even across a daylight saving change.
  const time_t now = time(nullptr);
  LocalTime(&now, &n.local);
  char sign;
  int hours, minutes;
  UtcOffset(now, &sign, &hours, &minutes);
  snprintf(n.offset, sizeof n.offset, "%c%2.2d%2.2d", sign, hours % 100, minutes);
  return n;
}

// Codes a value as lower case, then upper case, then digits, splitting at half the range. With
// range 24 the half is 12, so hour 11 is 'l' and hour 12 is 'A'; with range 31 the half is 15 and
// 30 becomes '0'.
char LogTimeChar(int v, int range) {
  int h = range / 2;
  // The cap keeps each letter block within the alphabet. For range 60 it gives 'a' to 'y' for
  // 0-24, 'A' to 'Y' for 25-49 and '0' to '9' for 50-59.
  if (h > 25) h = 25;
  if (v < h) return static_cast<char>('a' + v);
  if (v < 2 * h) return static_cast<char>('A' + (v - h));
  return static_cast<char>('0' + (v - 2 * h));
}

}  // namespace

extern "C" {

// Gives only the millisecond part of the current second, 0 to 999, so it starts again at 0 every
// second.
QRX_EXPORT int GetMillisec(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int>(tv.tv_usec / 1000);
}

QRX_EXPORT double DoubleTime(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec / 1000) / 1000.0;
}

QRX_EXPORT void GetDateAndTime(char* timeBuffer, int timeSize, char* dateBuffer, int dateSize) {
  struct timeval tv;
  // Seconds and milliseconds come from one reading, so the fraction belongs to the second printed
  // before it.
  gettimeofday(&tv, nullptr);
  const time_t now = tv.tv_sec;
  struct tm local;
  LocalTime(&now, &local);
  if (timeBuffer != nullptr && timeSize > 0) {
    const size_t n = strftime(timeBuffer, timeSize, "%H:%M:%S", &local);
    // strftime leaves the buffer's contents undefined when the text does not fit, so it is made an
    // empty string here.
    if (n == 0) timeBuffer[0] = '\0';
    // The fraction takes four characters and a terminator. After the eight of "HH:MM:SS" that
    // needs 13 bytes; a buffer of 9 to 12 keeps the time without it.
    if (static_cast<int>(n) + 5 <= timeSize)
      snprintf(timeBuffer + n, timeSize - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  }
  if (dateBuffer != nullptr && dateSize > 0) {
    if (strftime(dateBuffer, dateSize, "%m/%d/%y", &local) == 0) dateBuffer[0] = '\0';
  }
}

// Day and month names come from the fixed tables, so the text stays English whatever locale is
// set; GetTime leaves them to strftime, which follows the locale.
QRX_EXPORT char* GetTime_english(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  const Now n = TakeNow();
  snprintf(buffer, size, "%3s, %d %3s %d %.2d:%.2d:%.2d %s", kDays[n.local.tm_wday], n.local.tm_mday,
           kMonths[n.local.tm_mon], n.local.tm_year + 1900, n.local.tm_hour, n.local.tm_min,
           n.local.tm_sec, n.offset);
  AppendZone(buffer, size, &n.local);
  return buffer;
}

QRX_EXPORT char* GetTime(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  const Now n = TakeNow();
  const size_t used = strftime(buffer, size, "%a, %d %b %Y %H:%M:%S ", &n.local);
  if (used == 0) buffer[0] = '\0';
  // The strftime format ends in a space, so the offset follows directly. Its count leaves out the
  // terminator, so at least one byte remains.
  snprintf(buffer + used, size - used, "%s", n.offset);
  AppendZone(buffer, size, &n.local);
  return buffer;
}

QRX_EXPORT int istzabbr(const char* text) {
  // The length test must come first: strchr also finds the terminator, so an empty text would
  // match the letter list. Text after the third character is ignored.
  if (text == nullptr || strlen(text) < 3) return 0;
  return strchr("CEMP", text[0]) != nullptr && (text[1] == 'D' || text[1] == 'S') &&
         text[2] == 'T';
}

// Needs room for four bytes in `out`, which is left empty when no abbreviation is found. A zone
// name such as "EST" is copied as it stands, and a long one such as "Eastern Standard Time" is
// reduced to "EST".
QRX_EXPORT int tzabbr(char* out, const struct tm* tm) {
  if (out == nullptr || tm == nullptr) return 0;
  out[0] = '\0';
  char name[128];
  if (strftime(name, sizeof name, "%Z", tm) == 0) return 0;
  if (istzabbr(name)) {
    memcpy(out, name, 3);
    out[3] = '\0';
    return 1;
  }
  char zone[32], kind[32], word[32], extra[8];
  // The fourth conversion is there to detect a fourth word: exactly three must be read. The widths
  // leave room for each terminator.
  if (sscanf(name, "%31s %31s %31s %7s", zone, kind, word, extra) != 3) return 0;
  if (strcasecmp(word, "time") != 0) return 0;
  static const char* const zones[] = {"eastern", "central", "mountain", "pacific"};
  bool known = false;
  for (const char* z : zones) known = known || strcasecmp(zone, z) == 0;
  if (!known) return 0;
  char k;
  if (strcasecmp(kind, "standard") == 0) k = 'S';
  else if (strcasecmp(kind, "daylight") == 0) k = 'D';
  else return 0;
  out[0] = static_cast<char>(toupper(static_cast<unsigned char>(zone[0])));
  out[1] = k;
  out[2] = 'T';
  out[3] = '\0';
  return 1;
}

// Needs seven bytes in `out`. For 5 March 2024, 13:45:50, the values 24, 2, 5, 13, 45 and 50 give
// "ycfBU0".
QRX_EXPORT char* LogTime(char* out) {
  if (out == nullptr) return out;
  const time_t now = time(nullptr);
  struct tm t;
  LocalTime(&now, &t);
  // tm_year counts from 1900, so 2024 is 124 and gives 24; the year letter repeats after 50 years.
  out[0] = LogTimeChar(t.tm_year % 50, 50);
  out[1] = LogTimeChar(t.tm_mon, 12);
  // Day 31 wraps to 0 and becomes 'a', which no other day uses, since day 1 is 'b'.
  out[2] = LogTimeChar(t.tm_mday % 31, 31);
  out[3] = LogTimeChar(t.tm_hour, 24);
  out[4] = LogTimeChar(t.tm_min, 60);
  out[5] = LogTimeChar(t.tm_sec, 60);
  out[6] = '\0';
  return out;
}

}  // extern "C"
