// The one lookup of a function by name (see include/sysio/symbols.h).
#include "sysio/symbols.h"

#include <dlfcn.h>

#include <cstring>
#include <initializer_list>

namespace sysio {

namespace {

// Whether the file a symbol was found in is one of the system libraries
// whose calls stay behind sysio/: the C library and its parts, the C++
// library, the loader, and the sanitizers' interceptors of the same calls.
bool SystemLibrary(const char* file) {
  if (file == nullptr) return false;
  const char* slash = std::strrchr(file, '/');
  const char* base = slash != nullptr ? slash + 1 : file;
  for (const char* prefix : {"libc.so", "libc-", "libstdc++", "ld-linux", "ld64.so", "libpthread", "libdl.so",
                             "libdl-", "librt.so", "librt-", "libasan", "libtsan", "libubsan", "liblsan", "libhwasan"})
    if (std::strncmp(base, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

}  // namespace

void* LookUpSymbol(void* handle, const char* name) {
  if (name == nullptr) return nullptr;
  void* found = dlsym(handle, name);
  if (found == nullptr) return nullptr;
  Dl_info where{};
  if (dladdr(found, &where) == 0) return found;  // no object owns it: data of the program itself
  return SystemLibrary(where.dli_fname) ? nullptr : found;
}

}  // namespace sysio
