// File, line, text and number helpers (see include/platform/dbcommon.h).
#include "platform/dbcommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysio/logopen.h"
#include "sysio/opener.h"
#include "sysio/paths.h"

#define QTS_API extern "C" __attribute__((visibility("default")))

QTS_API void* AllocAndClear(size_t size) { return std::calloc(1, size ? size : 1); }

// The files named here (query files holding connection passwords, the
// files qtsmaker writes) come from cards and command lines: they are opened
// as any outside-named file is, and a refusal is told on standard error.
static int OpenNamed(const char* path, const sysio::OpenSpec& how) {
  const sysio::Opened o = sysio::OpenFile(path ? path : "", how);
  if (!o.ok() && !o.missing()) (void)fprintf(stderr, "%s\n", o.error.c_str());
  return o.fd;
}

QTS_API int DBOpenFile(const char* path, int mode, int* handle) {
  static const int kFlags[] = {O_WRONLY, O_RDONLY, O_RDWR};
  sysio::OpenSpec how = sysio::ForReading();
  how.access = (mode >= 0 && mode <= 2) ? kFlags[mode] : O_RDONLY;
  *handle = OpenNamed(path, how);
  return *handle < 0 ? DB_FILE_OPEN_FAILED : 0;
}

QTS_API int DBCreateFile(const char* path, int, int* handle) {
  sysio::OpenSpec how;
  how.access = O_RDWR;
  how.create = true;
  how.mode = 0644;
  *handle = OpenNamed(path, how);
  return *handle < 0 ? DB_FILE_CREATE_FAILED : 0;
}

QTS_API int DBDeleteFile(const char* path) {
  (void)sysio::RemoveFile(path ? path : "");  // a part-written script: the failure that led here is what gets reported
  return 0;
}

QTS_API int DBCloseFile(int* handle) {
  if (*handle != 0) {
    if (*handle > 0) (void)close(*handle);
    *handle = 0;
  }
  return 0;
}

QTS_API int DBReadFile(int* handle, void* buffer, int size) {
  return static_cast<int>(read(*handle, buffer, static_cast<size_t>(size)));
}

// Writes all bytes, going on after short writes; the count written, or -1.
QTS_API int DBWriteFile(int* handle, const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  int done = 0;
  while (done < length) {
    ssize_t n = write(*handle, p + done, static_cast<size_t>(length - done));
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int>(n);
  }
  return done;
}

QTS_API int DBFileSeek(int* handle, long offset, int origin) {
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  int whence = (origin >= 0 && origin <= 2) ? kWhence[origin] : SEEK_SET;
  return lseek(*handle, offset, whence) == 0 ? 1 : 0;
}

QTS_API int DBCopyFile(void) { return 1; }

QTS_API void DBInitLineRead(int* handle, DBLineReader* reader) {
  reader->handle = handle;
  reader->count = reader->position = 0;
}

QTS_API int GetDBChar(DBLineReader* reader, char* out) {
  if (reader->position == reader->count) {
    int n = DBReadFile(reader->handle, reader->buffer, DB_LINE_BUFFER_SIZE);
    if (n <= 0) {
      reader->count = reader->position = 0;
      return DB_END_OF_INPUT;
    }
    reader->count = static_cast<uint32_t>(n);
    reader->position = 0;
  }
  *out = reader->buffer[reader->position++];
  return 0;
}

// Drops the rest of an over-long line, up to and including its line feed.
static void SkipRestOfLine(DBLineReader* reader) {
  char c;
  while (GetDBChar(reader, &c) == 0 && c != '\n') {
  }
}

QTS_API int DBReadLine(DBLineReader* reader, char* line, int limit) {
  int n = 0;
  char c;
  for (;;) {
    if (GetDBChar(reader, &c) != 0) {
      line[n] = '\0';
      return DB_END_OF_INPUT;
    }
    if (c == '\n') break;
    if (n + 1 >= limit) {
      SkipRestOfLine(reader);
      line[0] = '\0';
      return DB_LINE_TOO_LONG;
    }
    line[n++] = c;
  }
  if (n > 0 && line[n - 1] == '\r') --n;
  line[n] = '\0';
  return 0;
}

QTS_API int WriteToLog(const char* path, const char* text) {
  // A log: through the one opener of logs, never into a file the process
  // reads or another live log, and never into a file that is no earlier
  // log of the tool (its first line is the heading the opener writes).
  sysio::LogRequest req;
  req.kind = "database utility log";
  req.heading = "qrx database utility log started";
  req.how = sysio::ForAppending(0644);
  req.how.setMode = false;
  const sysio::Opened o = sysio::OpenLog(path ? path : "", req);
  if (!o.ok() && !o.missing()) (void)fprintf(stderr, "%s\n", o.error.c_str());
  int fd = o.fd;
  if (fd < 0) return DB_FILE_CREATE_FAILED;
  int len = static_cast<int>(std::strlen(text));
  DBWriteFile(&fd, text, len);
  DBWriteFile(&fd, "\n", 1);
  (void)close(fd);
  return 0;
}

QTS_API int MYATOI(const char* text) { return std::atoi(text); }
QTS_API long MYATOL(const char* text) { return std::atol(text); }

QTS_API int MYSPRINTF(char* out, int size, const char* format, ...) {
  char work[4096];
  va_list ap;
  va_start(ap, format);
  int full = std::vsnprintf(work, sizeof work, format, ap);
  va_end(ap);
  if (size <= 0) return 0;
  int have = full < 0 ? 0 : (full < static_cast<int>(sizeof work) ? full : sizeof work - 1);
  if (have < size) {
    std::memcpy(out, work, static_cast<size_t>(have) + 1);
    return 1;
  }
  std::memcpy(out, work, static_cast<size_t>(size) - 1);
  out[size - 1] = '\0';
  return 0;
}

QTS_API void GetEnvironmentVar(const char* name, char* out, int size, int* length) {
  const char* v = std::getenv(name);
  if (length) *length = v ? static_cast<int>(std::strlen(v)) : 0;
  if (size <= 0) return;
  out[0] = '\0';
  if (v) std::snprintf(out, static_cast<size_t>(size), "%s", v);
}

// EUC rules: bytes below 128 stand alone, 0x8E is searched as one byte, any
// other high byte leads a two-byte character.
QTS_API char* FindMBChar(const char* text, const char* character) {
  auto u = [](char c) { return static_cast<unsigned char>(c); };
  unsigned char c = u(character[0]);
  for (const char* p = text; *p; ++p) {
    unsigned char b = u(*p);
    if (c < 0x80 || c == 0x8E) {
      if (b == c) return const_cast<char*>(p);
      continue;
    }
    if (b < 0x80 || b == 0x8E) continue;
    if (p[1] == '\0') return nullptr;
    if (b == c && u(p[1]) == u(character[1])) return const_cast<char*>(p);
    ++p;
  }
  return nullptr;
}

QTS_API char* MakeUpper(char* out, const char* in) {
  char* o = out;
  while (*in) {
    unsigned char b = static_cast<unsigned char>(*in);
    if (b >= 0x80) {
      *o++ = *in++;
      if (*in) *o++ = *in++;
      continue;
    }
    *o++ = static_cast<char>(std::toupper(b));
    ++in;
  }
  *o = '\0';
  return out;
}

QTS_API int StringToUppercase(char* text) {
  if (!text) return 0;
  int n = 0;
  for (; text[n]; ++n) text[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[n])));
  return n;
}

QTS_API int StringToLowercase(char* text) {
  if (!text) return 0;
  int n = 0;
  for (; text[n]; ++n) text[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[n])));
  return n;
}

QTS_API int StringKlipLeft(char* text, const char* characters) {
  if (!text || !*text) return 0;
  size_t skip = std::strspn(text, characters);
  if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return static_cast<int>(skip);
}
