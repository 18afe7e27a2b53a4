// Bundle folder resolution: environment override first, then the folder the
// library itself was loaded from, so a build or an installation works without
// any setting.
#include "platform/qrixicu/bundle_dir.h"

#include <dlfcn.h>

#include <cstdlib>

namespace qrx::icu {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The folder of the shared object that contains this function.
std::optional<std::string> LibraryDir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LibraryDir), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::nullopt;
  }
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

}  // namespace

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  return true;
}

bool IsPlainLocale(std::string_view locale) {
  for (char c : locale) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

std::optional<std::string> BundleDir(std::string_view bundle) {
  std::string root;
  const char* env = std::getenv("QRX_RES_DIR");
  if (env != nullptr && *env != '\0') {
    root = env;
  } else {
    auto dir = LibraryDir();
    if (!dir) return std::nullopt;
    root = *dir;
  }
  if (root.back() != '/') root += '/';
  root.append(bundle);
  root += '/';
  return root;
}

}  // namespace qrx::icu
