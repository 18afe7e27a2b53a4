// "-prof=" and "-N=" leading arguments (see profileargs.h).
#include "runtime/commandrun/profileargs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/boundedcopy.h"
#include "runtime/commandrun/parsectx.h"
#include "sysio/opener.h"

namespace {

// After blanks, `prefix` then a file name; the position after it, or null.
const char* TakeNamedArg(const char* text, const char* const* prefixes, std::string* name) {
  const char* p = text;
  while (*p && commandrun::IsBlank(*p)) ++p;
  for (const char* const* pre = prefixes; *pre; ++pre) {
    size_t n = std::strlen(*pre);
    if (std::strncmp(p, *pre, n) != 0) continue;
    commandrun::Cursor cur(p + n, std::strlen(p + n));
    bool quoted = false;
    if (cur.ReadArg(name, PROFILE_NAME_MAX - 1, &quoted) != commandrun::Cursor::Arg::kOk ||
        name->empty())
      return nullptr;
    return p + n + cur.pos();
  }
  return nullptr;
}

// One "KEY=value" line; false when the key differs or the line is too long.
bool ReadLine(FILE* f, const char* key, size_t maxLen, std::string* value) {
  char line[512];
  if (std::fgets(line, sizeof line, f) == nullptr) return false;
  std::string s = line;
  while (!s.empty() && static_cast<unsigned char>(s.back()) < 32) s.pop_back();
  size_t k = std::strlen(key);
  if (s.size() > maxLen || s.compare(0, k, key) != 0) return false;
  *value = s.substr(k);
  return true;
}

bool Number(const std::string& s, long min, long max, long* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

ProfileFlags* ReadProfile(FILE* f) {
  static const char* const kKeys[6] = {"FON=", "TON=", "FVAL=", "TVAL=", "FSON=", "TSON="};
  long v[7];
  std::string value;
  for (int i = 0; i < 6; ++i)
    if (!ReadLine(f, kKeys[i], 49, &value) || !Number(value, 0, 65535, &v[i])) return nullptr;
  if (!ReadLine(f, "DLM=", 49, &value) || !Number(value, INT32_MIN, INT32_MAX, &v[6]))
    return nullptr;
  if (!ReadLine(f, "OUT=", PROFILE_OUT_MAX + 4, &value)) return nullptr;
  void* block = std::calloc(1, sizeof(ProfileFlags) + PROFILE_OUT_MAX + 1);
  if (block == nullptr) return nullptr;
  auto* rec = static_cast<ProfileFlags*>(block);
  uint16_t* fields[6] = {&rec->wFON, &rec->wTON, &rec->wFVAL, &rec->wTVAL, &rec->wFSON,
                         &rec->wTSON};
  for (int i = 0; i < 6; ++i) *fields[i] = static_cast<uint16_t>(v[i]);
  rec->nDLM = static_cast<int32_t>(v[6]);
  rec->lpszOut = static_cast<char*>(block) + sizeof(ProfileFlags);
  // The line reader allows a few characters more than the field: an OUT
  // value longer than the field is refused with the profile, never cut.
  if (!base::CopyBounded(rec->lpszOut, PROFILE_OUT_MAX + 1, value)) {
    std::free(block);
    return nullptr;
  }
  return rec;
}

}  // namespace

extern "C" const char* GetProfileFlags(const char* text, ProfileFlags** record) {
  if (record) *record = nullptr;
  if (text == nullptr) return text;
  static const char* const kPrefix[] = {"-prof=", nullptr};
  std::string name;
  const char* after = TakeNamedArg(text, kPrefix, &name);
  if (after == nullptr) return text;
  // A profile file named on the command line: read as any outside-named
  // file (a pipe there would hold the run).
  std::string why;
  if (FILE* f = sysio::OpenStream(name, sysio::ForReading(), "r", &why)) {
    ProfileFlags* rec = ReadProfile(f);
    (void)std::fclose(f);  // opened for reading: nothing to lose
    if (record) *record = rec;
    else std::free(rec);
  }
  return after;
}

extern "C" const char* GetINIFile(const char* text, char* name) {
  if (text == nullptr || name == nullptr) return text;
  static const char* const kPrefix[] = {"-N=", "-n=", nullptr};
  std::string file;
  const char* after = TakeNamedArg(text, kPrefix, &file);
  if (after == nullptr) return text;
  // A name longer than the field is not taken: the text comes back as
  // given, as when the option is absent, and name is left empty.
  if (!base::CopyBounded(name, PROFILE_NAME_MAX, file)) {
    name[0] = '\0';
    return text;
  }
  return after;
}
