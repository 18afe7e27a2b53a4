// The calls of the interface this library does not serve: query-file
// look-ups. They fail plainly rather than pretend.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dbutil.h"

extern "C" {

QRX_EXPORT int ExtractDBParms(const char* path, const char*, char** user, char** password,
                              char** connect) {
  if (user) *user = nullptr;
  if (password) *password = nullptr;
  if (connect) *connect = nullptr;
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return DBU_FILE_NOT_OPENED;
  close(fd);
  return DBU_NOT_FOUND;
}

QRX_EXPORT void FreeExtractDBParms(char* user, char* password, char* connect) {
  std::free(user);
  std::free(password);
  std::free(connect);
}

}  // extern "C"
