// A preload library that records which INI settings a process asks for: each
// call of the INI reader's two getters appends "<section>\t<key>" to the file
// named by QRX_TEST_PROFILE_RECORD, then the call goes on to the real reader.
// The operator's guide test uses it to learn every key the server and the
// libraries it loads read, whether or not the INI check knows them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/qrixpi.h"

namespace {

void Record(const char* section, const char* key) {
  const char* file = getenv("QRX_TEST_PROFILE_RECORD");
  if (file == nullptr || *file == '\0' || section == nullptr || key == nullptr) return;
  char line[512];
  const int n = snprintf(line, sizeof line, "%s\t%s\n", section, key);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
  // One write per line with O_APPEND: lines of several threads never mix.
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A lost line only makes the test see fewer keys; nothing to report here.
  (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int myGetPrivateProfileInt(const char* section, const char* key, int def, HPROFILE prof) {
  Record(section, key);
  using Fn = int (*)(const char*, const char*, int, HPROFILE);
  static const Fn real = Next<Fn>("myGetPrivateProfileInt");
  return real != nullptr ? real(section, key, def, prof) : def;
}

extern "C" int myGetPrivateProfileString(const char* section, const char* key, const char* def, char* buf,
                                         int size, HPROFILE prof) {
  Record(section, key);
  using Fn = int (*)(const char*, const char*, const char*, char*, int, HPROFILE);
  static const Fn real = Next<Fn>("myGetPrivateProfileString");
  if (real != nullptr) return real(section, key, def, buf, size, prof);
  if (buf != nullptr && size > 0) buf[0] = '\0';
  return 0;
}
