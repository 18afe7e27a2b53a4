// Loading libraries by base name: "x" becomes "libx.so", found the dynamic
// loader's way and then beside libqrixpi.so, so that stand-ins and adapters
// placed next to this library are found without any setting.
#include <dlfcn.h>
#include <string.h>

#include <string>

#include "platform/qrixpi.h"
#include "sysio/symbols.h"

namespace {

// Opens shared libraries with dlopen and resolves symbols in them. A load turns the name into a
// file name, opens it and fills the caller's table; later lookups and the release work on the
// returned handle. The text of the last failed load is kept per thread, so it has to be asked for
// on the thread that made the load.
thread_local std::string tLastError;

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string FileNameFor(const char* name) {
  std::string s(name);
  // A slash or a ".so" ending means the caller chose the file, so "./x" and "x.so" stay as they
  // are.
  if (s.find('/') != std::string::npos || EndsWith(s, ".so")) return s;
  return "lib" + s + ".so";
}

// The folder holding this library, with a trailing '/', or "" when unknown.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr)
    return "";
  std::string path(info.dli_fname);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void* Open(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr || file.find('/') != std::string::npos) return handle;
  // Reading dlerror clears it and the second dlopen may replace it, so the first message is saved
  // now; it is the one reported if both tries fail.
  const char* first = dlerror();
  std::string firstError = first ? first : "";
  const std::string folder = OwnFolder();
  if (!folder.empty()) handle = dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) tLastError = firstError;
  return handle;
}

}  // namespace

extern "C" {

QRX_EXPORT VPILIB vpiLoadLibrary(const char* name, int /*flags*/, int count,
                                 const char* const* names, void** table) {
  tLastError.clear();
  if (name == nullptr || *name == '\0') {
    tLastError = "no library name";
    return nullptr;
  }
  const std::string file = FileNameFor(name);
  void* handle = Open(file);
  if (handle == nullptr) {
    // For a name with a slash, Open returns without storing a text, so the loader's message is
    // still waiting in dlerror.
    if (tLastError.empty()) {
      const char* err = dlerror();
      tLastError = err ? err : ("cannot load " + file);
    }
    return nullptr;
  }
  if (count > 0 && names != nullptr && table != nullptr) {
    // The table needs room for count entries. A null name gives a null entry, so positions keep
    // matching the names, and the load succeeds whatever the lookups return.
    for (int i = 0; i < count; ++i)
      table[i] = names[i] != nullptr ? sysio::LookUpSymbol(handle, names[i]) : nullptr;
  }
  return handle;
}

QRX_EXPORT void* vpiGetProcAddress(VPILIB lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  return sysio::LookUpSymbol(lib, name);
}

QRX_EXPORT int vpiFreeLibrary(VPILIB lib) {
  if (lib == nullptr) return -1;
  return dlclose(lib) == 0 ? 0 : -1;
}

QRX_EXPORT const char* vpiLibraryError(void) { return tLastError.c_str(); }

}  // extern "C"
