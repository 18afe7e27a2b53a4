// Small string and file-name utilities shared by the runtime.
#include "runtime/foundation/strutil.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/qrixpi.h"
#include "runtime/foundation/debuglog.h"
#include "sysio/paths.h"

extern "C" {
CRITICAL_SECTION gmtTmpName = PTHREAD_MUTEX_INITIALIZER;
}

namespace {

// A fresh name in the system temporary directory: mkstemp makes it unique at
// the moment of the call, and the file is removed again at once.
std::string UniqueSystemName() {
  std::string name;
  sysio::PathResult why;
  const int fd = sysio::CreateTemporary("/tmp", "qrx", "", 0600, &name, &why);
  if (fd == -1) return "";
  (void)close(fd);  // nothing written
  (void)sysio::RemoveFile(name);  // only the name is wanted
  return name;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

extern "C" {

int fnGetTmpNam(const char* directory, char* out) {
  EnterCriticalSection(&gmtTmpName);
  const std::string name = out ? UniqueSystemName() : std::string();
  const int err = errno;
  LeaveCriticalSection(&gmtTmpName);
  if (name.empty()) {
    TAVR_DEBUG(err, "", nullptr);
    return -1;
  }
  const size_t slash = name.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : name.substr(0, slash);
  const std::string finalPart = slash == std::string::npos ? name : name.substr(slash + 1);
  const std::string pid = std::to_string(getpid());
  std::string result;
  if (directory == nullptr) {
    result = dirPart + "/" + pid + finalPart;
  } else if (*directory != '\0') {
    result = directory;
    if (result.back() != '/') result += '/';
    result += pid + finalPart + ".tmp";
  } else {
    result = pid + finalPart;
  }
  if (result.size() >= TAVR_TMPNAM_SIZE) {
    TAVR_DEBUG(ENAMETOOLONG, "fnGetTmpNam(): name too long", result.c_str());
    out[0] = '\0';
    return -1;
  }
  memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

int fnStripWhite(char* source, char* destination) {
  if (source == nullptr || destination == nullptr) {
    TAVR_DEBUG(errno, "", nullptr);
    return -1;
  }
  char* start = source;
  while (*start != '\0' && IsBlank(*start)) ++start;
  char* end = start;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  *end = '\0';  // the word is also ended in place in the source
  memmove(destination, start, static_cast<size_t>(end - start) + 1);
  return 0;
}

char* concatStrings(char** out, const char* first, const char* second, const char* third) {
  if (out != nullptr) *out = nullptr;
  const char* a = first ? first : "";
  const char* b = second ? second : "";
  const char* c = third ? third : "";
  if (*b == '\0') {  // covers "all three empty" as well
    TAVR_DEBUG(errno, "", nullptr);
    return nullptr;
  }
  const size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  auto* joined = static_cast<char*>(GlobalAllocPtr(1, la + lb + lc + 1));
  if (joined == nullptr) {
    TAVR_DEBUG(errno, "concatString(): Unable To Do Malloc.", nullptr);
    return nullptr;
  }
  memcpy(joined, a, la);
  memcpy(joined + la, b, lb);
  memcpy(joined + la + lb, c, lc);
  if (out != nullptr) *out = joined;
  return joined;
}

char* _fstrupr(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

void removeErrorLog(const char* name) {
  if (name == nullptr) return;
  if (strlen(gszTavrTmpDir) + strlen(name) > 259) return;
  const std::string path = std::string(gszTavrTmpDir) + name;
  (void)sysio::RemoveFile(path);  // a log of a former run: a new one replaces it when it stays
}

}  // extern "C"
