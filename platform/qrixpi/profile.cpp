// The INI (private-profile) reader: the whole file is parsed once into a table
// of sections and keys, and later reads only look values up. Lines of any
// length are read (directory settings can be 260 characters and more), which
// is why a fixed-line-buffer parser is not used here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "base/text.h"
#include "platform/qrixpi.h"
#include "sysio/opener.h"

namespace {

// Case-insensitive ordering, as INI names compare without regard to case.
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

using KeyMap = std::map<std::string, std::string, NoCaseLess>;

}  // namespace

struct QrxProfile {
  std::map<std::string, KeyMap, NoCaseLess> sections;

  const std::string* Find(const char* section, const char* key) const {
    if (section == nullptr || key == nullptr) return nullptr;
    auto s = sections.find(section);
    if (s == sections.end()) return nullptr;
    auto k = s->second.find(key);
    return k == s->second.end() ? nullptr : &k->second;
  }
};

namespace {

// One line: a comment, a "[section]" header or a "key=value" pair. Lines of
// any other shape are skipped so one bad line costs only itself.
void ParseLine(QrxProfile& prof, std::string& section, const std::string& raw) {
  const std::string line(base::Trim(raw));
  if (line.empty() || line[0] == ';' || line[0] == '#') return;
  if (line[0] == '[') {
    const size_t close = line.find(']');
    if (close != std::string::npos) section = base::Trim(line.substr(1, close - 1));
    return;
  }
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  const std::string key(base::Trim(line.substr(0, eq)));
  if (key.empty()) return;
  // The first occurrence of a key counts; later ones are ignored.
  prof.sections[section].emplace(key, base::Trim(line.substr(eq + 1)));
}

void ParseText(const std::string& text, QrxProfile& prof) {
  std::string section;
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    ParseLine(prof, section, text.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

extern "C" {

QRX_EXPORT HPROFILE myOpenPrivateProfile(const char* path, int /*workSize*/) {
  if (path == nullptr || *path == '\0') return nullptr;
  // The INI file's name comes from the command line: a pipe there would
  // hold start-up, and a file others can write could change any setting.
  sysio::FileText file = sysio::ReadWholeFile(path, QRX_PROFILE_MAX_BYTES);
  if (!file.ok || file.truncated) {
    // Several readers open the file (the settings, the resource manager,
    // the report's settings block): its refusal is said once.
    const std::string why = file.ok ? "file '" + std::string(path) + "' not read: it is larger than " +
                                          std::to_string(QRX_PROFILE_MAX_BYTES) + " bytes"
                                    : file.error;
    static std::mutex toldLock;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> g(toldLock);
    if (!file.missing && told.insert(why).second) (void)fprintf(stderr, "INI %s\n", why.c_str());
    return nullptr;
  }
  auto* prof = new (std::nothrow) QrxProfile;
  if (prof == nullptr) return nullptr;
  try {
    ParseText(file.text, *prof);
  } catch (const std::bad_alloc&) {
    delete prof;
    return nullptr;
  }
  return prof;
}

QRX_EXPORT int myGetPrivateProfileInt(const char* section, const char* key, int def,
                                      HPROFILE prof) {
  if (prof == nullptr) return def;
  const std::string* value = prof->Find(section, key);
  if (value == nullptr) return def;
  const char* text = value->c_str();
  char* end = nullptr;
  long n = strtol(text, &end, 10);
  if (end == text) return def;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int>(n);
}

QRX_EXPORT int myGetPrivateProfileString(const char* section, const char* key,
                                         const char* def, char* buf, int size,
                                         HPROFILE prof) {
  if (buf == nullptr || size < 1) return 0;
  const std::string* value = prof ? prof->Find(section, key) : nullptr;
  const char* text = value ? value->c_str() : (def ? def : "");
  size_t n = strlen(text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

QRX_EXPORT void myClosePrivateProfile(HPROFILE prof) { delete prof; }

}  // extern "C"
