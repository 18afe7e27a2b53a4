// Work directory (QRX_TMP_DIR, TAVR_TMP_DIR, "."), default file names after
// the adapter's file name, and path splitting into directory, name, extension.
#include "paths.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "hooks.h"

namespace {

void Copy(char* out, const std::string& s) {
  if (out == nullptr) return;
  snprintf(out, ADPT_PATH_MAX, "%s", s.c_str());
}

}  // namespace

extern "C" {

// Read again on every call: the in-process run API and the event server run
// many jobs in one process, and a folder remembered from the first of them
// (removed since, or meant for another home) would fail every later work
// file. The text lives in a per-thread buffer, so no reader sees another
// thread's copy half written.
QRX_EXPORT const char* GetAdapterPath(void) {
  thread_local char workDir[ADPT_PATH_MAX];
  const char* dir = getenv("QRX_TMP_DIR");
  if (dir == nullptr || *dir == '\0') dir = getenv("TAVR_TMP_DIR");
  if (dir == nullptr || *dir == '\0' || strlen(dir) > 230) dir = ".";
  snprintf(workDir, sizeof workDir, "%s", dir);
  return workDir;
}

QRX_EXPORT char* GetDefaultNameEx(void*, char* buffer, int size, const char* extension,
                                  const char* directory) {
  if (buffer == nullptr || size <= 0) return buffer;
  std::string path = directory ? directory : GetAdapterPath();
  if (path.empty() || path.back() != '/') path += '/';
  path += GetAdapterName();
  char work[2 * ADPT_PATH_MAX + 8];
  snprintf(work, sizeof work, "%s", path.c_str());
  ChangeFileExt(work, extension);
  snprintf(buffer, size, "%s", work);
  return buffer;
}

QRX_EXPORT char* GetDefaultName(void* module, char* buffer, int size, const char* extension) {
  return GetDefaultNameEx(module, buffer, size, extension, nullptr);
}

// REQUIRES: `path` has room for its directory and name (each cut to 260
// bytes), a dot and the extension.
QRX_EXPORT char* ChangeFileExt(char* path, const char* extension) {
  if (path == nullptr) return path;
  char dir[ADPT_PATH_MAX], name[ADPT_PATH_MAX];
  _splitpath(path, nullptr, dir, name, nullptr);
  std::string out = std::string(dir) + name;
  const char* ext = extension ? extension : "";
  if (ext[0] != '\0' && ext[0] != '.') out += '.';
  out += ext;
  strcpy(path, out.c_str());
  return path;
}

QRX_EXPORT void _splitpath(const char* path, char* drive, char* directory, char* name,
                           char* extension) {
  if (drive) drive[0] = '\0';
  if (directory) directory[0] = '\0';
  if (name) name[0] = '\0';
  if (extension) extension[0] = '\0';
  if (path == nullptr) return;
  const std::string p(path);
  const size_t slash = p.rfind('/');
  std::string dir, rest;
  if (slash == std::string::npos) {
    rest = p;
  } else if (slash == 0 && p.size() > 1) {
    // "/name" with no other slash names a folder at the root: all of it is the folder.
    Copy(directory, p);
    return;
  } else {
    dir = p.substr(0, slash + 1);
    rest = p.substr(slash + 1);
  }
  const size_t dot = rest.rfind('.');
  Copy(directory, dir);
  if (dot == std::string::npos) {
    Copy(name, rest);
  } else {
    Copy(name, rest.substr(0, dot));
    Copy(extension, rest.substr(dot));
  }
}

QRX_EXPORT char* GetFilePath(const char* path, char* out) {
  _splitpath(path, nullptr, out, nullptr, nullptr);
  return out;
}

QRX_EXPORT char* GetFileName(const char* path, char* out) {
  char name[ADPT_PATH_MAX], ext[ADPT_PATH_MAX];
  _splitpath(path, nullptr, nullptr, name, ext);
  Copy(out, std::string(name) + ext);
  return out;
}

QRX_EXPORT char* _strupr(char* text) {
  if (text == nullptr) return text;
  for (char* p = text; *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

QRX_EXPORT char* GetAdapterType(void*) {
  // One text per thread: adapters run on many threads at once.
  thread_local char out[32];
  char name[ADPT_PATH_MAX];
  _splitpath(GetAdapterName(), nullptr, nullptr, name, nullptr);
  _strupr(name);
  const char* type = strncmp(name, "T4", 2) == 0 ? name + 2 : name;
  snprintf(out, 32, "%.31s", type);
  return out;
}

QRX_EXPORT char* GetEnginePath(char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return buffer;
}

QRX_EXPORT int IsLauncherEngine(void) { return 0; }
QRX_EXPORT int IsCommandEngine(void) { return 0; }

}  // extern "C"
