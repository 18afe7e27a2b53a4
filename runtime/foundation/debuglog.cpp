// The debug log writer. A record is up to three groups of lines (header,
// source line, message line), each issued as one unbuffered write while the
// channel's thread mutex and process semaphore are held, so records from many
// threads and processes never interleave. Before each record the shared file
// is positioned at its end and emptied once it has grown past the size cap.
#include "runtime/foundation/debuglog.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/secrets.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/threaddata.h"

extern "C" {
int gnTavrDoDebug = 0;
int glMaxDebugFileSize = TAVR_DEFAULT_DEBUG_FILE_SIZE;
int gnTavrDoFileLocks = 0;
char gszTavrTmpDir[260] = "";
char* gpszTavrTmpDir = gszTavrTmpDir;
char gszTavrHomeDir[260] = "";
char* gpszTavrHomeDir = gszTavrHomeDir;
int gpidNo = 0;
int ghTavrDebugInfo = -1;
int ghTavrDebugDirMon = -1;
int ghTavrDebugRmgr = -1;
CRITICAL_SECTION gmtDebug = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtDirMon = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtRmgr = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

struct Channel {
  int* fd;
  CRITICAL_SECTION* mutex;
  int* semId;
};

bool SelectChannel(int channel, Channel* out) {
  switch (channel) {
    case 1: *out = {&ghTavrDebugInfo, &gmtDebug, &gnDebugSemID}; return true;
    case 2: *out = {&ghTavrDebugDirMon, &gmtDirMon, &gnDirMonSemID}; return true;
    case 3: *out = {&ghTavrDebugRmgr, &gmtRmgr, &gnRmgrSemID}; return true;
    default: return false;
  }
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n <= 0) return;  // write failures inside a record are ignored
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Every record lands at the end of the shared file; a file past the cap is
// emptied first so it stays bounded.
void PositionForRecord() {
  const int fd = ghTavrDebugInfo;
  if (fd == -1) return;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > static_cast<off_t>(glMaxDebugFileSize)) {
    lseek(fd, 0, SEEK_SET);
    if (ftruncate(fd, 0) != 0) { /* the record is still written */ }
  }
}

// The message line: "  info: [msg]\n\n", "  msg[extra]\n\n" or, when the
// extra text would push the line past 1024 characters, "  msg[... tail]\n\n"
// with the extra text cut from the left. Empty when there is nothing to say.
std::string MessageLine(const char* msg, const char* extra) {
  const std::string m = msg ? msg : "";
  if (extra == nullptr) return m.empty() ? std::string() : "  info: [" + m + "]\n\n";
  const size_t extraLen = strlen(extra);
  const long fixed = 2 + static_cast<long>(m.size()) + 5 + 2 + 1;
  const long room = TAVR_DEBUG_LINE_MAX - fixed;
  if (static_cast<long>(extraLen) > room) {
    const size_t keep = room > 0 ? static_cast<size_t>(room) : 0;
    return "  " + m + "[... " + std::string(extra + extraLen - keep, keep) + "]\n\n";
  }
  return "  " + m + "[" + extra + "]\n\n";
}

}  // namespace

extern "C" {

int tavr_printf(const char* text) {
  (void)fprintf(stderr, "%s", text ? text : "");
  (void)fflush(stderr);
  return 0;
}

int ctimeMS(char* buffer) {
  struct timeval tv;
  char text[64];
  buffer[0] = '\0';
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  const time_t secs = tv.tv_sec;
  if (ctime_r(&secs, text) == nullptr || strlen(text) < 24) return -1;
  // "Www Mmm dd hh:mm:ss yyyy\n": the microseconds go in after the seconds.
  char micro[16];
  snprintf(micro, sizeof micro, ".%06ld", static_cast<long>(tv.tv_usec) % 1000000);
  memmove(text + 26, text + 19, 5);  // " yyyy"
  memcpy(text + 19, micro, 7);
  text[31] = '\0';
  memcpy(buffer, text, 32);
  return 0;
}

int fnDD(const char* file, long line, long err, const char* msg, const char* extra, int fd) {
  if (fd == -1) return -1;
  const long apiRef = tavrGetApiRef();
  PositionForRecord();
  char when[32];
  ctimeMS(when);
  char group[1400];
  int n = snprintf(group, sizeof group, "PROCESS_ID: %ld, API_REF: %ld\n\tDate/Time: %s\n",
                   static_cast<long>(gpidNo), apiRef, when);
  WriteAll(fd, group, static_cast<size_t>(n));
  if (err == 0) {
    n = snprintf(group, sizeof group, "FILE: %s, line: %ld\n", file ? file : "", line);
  } else {
    char errText[256];
    const char* why = strerror_r(static_cast<int>(err), errText, sizeof errText);
    n = snprintf(group, sizeof group, "FILE: %s, line: %ld, error: %ld\n  msg : [%s]\n",
                 file ? file : "", line, err, why);
  }
  if (n >= static_cast<int>(sizeof group)) n = sizeof group - 1;
  WriteAll(fd, group, static_cast<size_t>(n));
  // Masked here, for every record, before the extra text is cut to the
  // line: the message and its extra text may name a card with its password.
  const std::string maskedMsg = base::MaskSecretsKeepingLength(msg ? msg : "");
  const std::string maskedExtra = base::MaskSecretsKeepingLength(extra ? extra : "");
  const std::string message = MessageLine(maskedMsg.c_str(), extra ? maskedExtra.c_str() : nullptr);
  if (!message.empty()) WriteAll(fd, message.data(), message.size());
  return 0;
}

int fnDoDebug(const char* file, long line, long err, const char* msg, const char* extra,
              int channel) {
  if (gnTavrDoDebug == 0) return 0;
  Channel ch;
  if (!SelectChannel(channel, &ch)) return fnDD(file, line, err, msg, extra, -1);
  if (lockProcessResource(ch.mutex, ch.semId) != 0) return -1;
  int rc;
  try {
    rc = fnDD(file, line, err, msg, extra, *ch.fd);
  } catch (...) {  // out of memory for the message line: the record is lost
    rc = -1;
  }
  const int released = unlockProcessResource(ch.mutex, ch.semId);
  return (rc == 0 && released == 0) ? 0 : -1;
}

}  // extern "C"
