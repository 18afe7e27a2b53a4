// Async-signal-safe formatting and writing for the fatal-signal path. Only
// write, semop with IPC_NOWAIT, try-locks, nanosleep and clock reads are used.
#include "runtime/foundation/sigsafe.h"

#include <errno.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/threaddata.h"
#include "sysio/write_whole.h"

namespace qrx::sigsafe {

namespace {

long gUtcOffset = 0;  // seconds east of UTC, noted by Prime()

void Nap() {
  struct timespec ts = {0, 10 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long z, long* y, int* m, int* d) {
  // Counting from 1 March of year 0 puts the leap day at the end of a year. Day 0 becomes 719468,
  // in era 4 (400 years each) with doe 135080, yoe 369 and doy 306, which gives 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to get the floor.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March here: mp 0 is March and mp 10 is January, which belongs to the next
  // calendar year.
  const long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Takes the thread mutex first, then the process semaphore, and holds both or neither on return.
// Blocking could hang a crashing process whose own thread already holds the lock.
bool TryLockDebug() {
  for (int i = 0; i < 100; ++i) {
    if (pthread_mutex_trylock(&gmtDebug) == 0) {
      struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
      // Both loops share one budget of 100 naps of 10 ms, so the whole attempt naps for about a
      // second at most.
      for (int j = 0; j < 100 - i; ++j) {
        if (semop(gnDebugSemID, &op, 1) == 0) return true;
        // Any other error, such as EINVAL for a set id still at -1, will not pass with waiting.
        if (errno != EAGAIN && errno != EINTR) break;
        Nap();
      }
      pthread_mutex_unlock(&gmtDebug);
      return false;
    }
    Nap();
  }
  return false;
}

// Releases in the reverse order of TryLockDebug. Raising a semaphore does not wait, so IPC_NOWAIT
// is not needed.
void UnlockDebug() {
  struct sembuf op = {0, 1, SEM_UNDO};
  semop(gnDebugSemID, &op, 1);
  pthread_mutex_unlock(&gmtDebug);
}

}  // namespace

Buf& Buf::Str(const char* s) {
  if (s == nullptr) return *this;
  while (*s != '\0' && len_ + 1 < sizeof data_) data_[len_++] = *s++;
  data_[len_] = '\0';
  return *this;
}

Buf& Buf::Int(long v) { return Pad(v, 0, ' '); }

Buf& Buf::Pad(long v, int width, char fill) {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps the most negative long defined, where -v would overflow.
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && n < 22);
  if (v < 0) digits[n++] = '-';
  for (int i = n; i < width; ++i) Str(fill == '0' ? "0" : " ");
  while (n > 0 && len_ + 1 < sizeof data_) data_[len_++] = digits[--n];
  data_[len_] = '\0';
  return *this;
}

// The sysio loop is safe here: it calls write alone and allocates nothing.
bool WriteAll(int fd, const char* data, size_t len) { return sysio::WriteWhole(fd, std::string_view(data, len)) == 0; }

// Must run before a signal handler needs the time: localtime_r is not async-signal-safe, so
// TimeText only adds the offset stored here.
void Prime() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) gUtcOffset = local.tm_gmtoff;
}

void TimeText(char* out32) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timespec ts;
  out32[0] = '\0';
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return;
  const long t = static_cast<long>(ts.tv_sec) + gUtcOffset;
  long days = t / 86400, secs = t % 86400;
  // One second before the epoch gives days 0 and secs -1, corrected to day -1 and 86399.
  if (secs < 0) { secs += 86400; --days; }
  long year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  Buf b;
  // Day 0 was a Thursday, hence the table's order; the second modulo keeps the index positive, so
  // day -1 gives 6, Wed.
  b.Str(kDays[((days % 7) + 7) % 7]).Str(" ").Str(kMonths[month - 1]).Str(" ");
  b.Pad(day, 2, ' ').Str(" ").Pad(secs / 3600, 2, '0').Str(":").Pad(secs / 60 % 60, 2, '0');
  b.Str(":").Pad(secs % 60, 2, '0').Str(".").Pad(ts.tv_nsec / 1000, 6, '0').Str(" ").Int(year);
  const size_t n = b.size() < 31 ? b.size() : 31;
  for (size_t i = 0; i < n; ++i) out32[i] = b.data()[i];
  out32[n] = '\0';
}

void DebugRecord(const char* file, long line, long err, const char* msg) {
  if (gnTavrDoDebug == 0 || ghTavrDebugInfo == -1) return;
  if (!TryLockDebug()) return;  // the crash report still carries what matters
  const int fd = ghTavrDebugInfo;
  const off_t end = lseek(fd, 0, SEEK_END);
  // The size is checked only before a record, so the last one may run past the limit.
  if (end > static_cast<off_t>(glMaxDebugFileSize)) {
    lseek(fd, 0, SEEK_SET);
    if (ftruncate(fd, 0) != 0) { /* written anyway */ }
  }
  char when[32];
  TimeText(when);
  Buf b;
  b.Str("PROCESS_ID: ").Int(gpidNo).Str(", API_REF: ").Int(tavrGetApiRef());
  b.Str("\n\tDate/Time: ").Str(when).Str("\n");
  WriteAll(fd, b);
  b.Clear();
  b.Str("FILE: ").Str(file).Str(", line: ").Int(line);
  if (err != 0) {
    // strerrordesc_np reads a constant table: safe where strerror is not.
    const char* why = strerrordesc_np(static_cast<int>(err));
    b.Str(", error: ").Int(err).Str("\n  msg : [").Str(why ? why : "").Str("]");
  }
  b.Str("\n");
  WriteAll(fd, b);
  if (msg != nullptr && *msg != '\0') {
    b.Clear();
    b.Str("  info: [").Str(msg).Str("]\n\n");
    WriteAll(fd, b);
  }
  UnlockDebug();
}

}  // namespace qrx::sigsafe
