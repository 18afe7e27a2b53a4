// Name rules of the type tree tool: valid characters, and unique column
// names within one script.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/qrixicu.h"
#include "tools/qtsmaker/dbqts.h"

#define QTS_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxName = 255;  // bytes before the terminating zero

bool IsValidChar(unsigned char c) {
  if (c == 0 || c >= 0x80) return false;
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("~#%\\?'_", c) != nullptr;
}

// Stores text into a name block, cut to limit bytes. A unique form may run
// past the 255 bytes of a valid name by its "_N" suffix: the blocks have
// DBU_NAME_CAPACITY bytes for that.
void Store(char* name, const std::string& text, size_t limit = kMaxName) {
  size_t n = text.size() < limit ? text.size() : limit;
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
}

}  // namespace

QTS_API int MakeNameValid(char* name, int) {
  std::string in = name;
  std::string out;
  unsigned char first = in.empty() ? 0 : static_cast<unsigned char>(in[0]);
  if (!IsValidChar(first) || (first >= '0' && first <= '9')) out.push_back('#');
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(IsValidChar(c) ? ch : (c == ' ' || c == '-') ? '_' : '#');
  }
  // Everything left is ASCII, so conversion to UTF-8 cannot grow it. When
  // the locale's code set cannot be converted the valid form is kept as it
  // is: an empty name would break the script.
  char utf8[kMaxName + 1];
  if (qrixICU_convertPlatformToUTF8(out.c_str(), utf8, sizeof utf8) < 0)
    Store(name, out);
  else
    Store(name, utf8);
  return 0;
}

QTS_API int MakeColumnNamesValid(Column_Def* columns, int optionWord, const char*) {
  for (Column_Def* c = columns; c; c = c->next) MakeNameValid(c->name, optionWord);
  return 0;
}

// Duplicates get NAME_2, NAME_3, ... and the first of them NAME_1, skipping
// any candidate another column already bears. A count of every name keeps the
// "already borne" test constant-time, so large lists of equal names stay fast.
QTS_API int MakeColumnNamesUnique(Column_Def* columns) {
  std::vector<Column_Def*> cols;
  std::unordered_map<std::string, int> count;
  for (Column_Def* c = columns; c; c = c->next) {
    cols.push_back(c);
    ++count[c->name];
  }
  auto renameColumn = [&](Column_Def* c, const std::string& to) {
    --count[c->name];
    Store(c->name, to, DBU_NAME_CAPACITY - 1);
    ++count[c->name];
  };
  for (size_t a = 0; a < cols.size(); ++a) {
    const std::string base = cols[a]->name;
    if (count[base] < 2) continue;
    int counter = 1;
    bool renamed = false;
    for (size_t b = a + 1; b < cols.size(); ++b) {
      if (base != cols[b]->name) continue;
      std::string candidate;
      do {
        candidate = base + "_" + std::to_string(++counter);
      } while (count[candidate] > 0);
      renameColumn(cols[b], candidate);
      renamed = true;
    }
    if (renamed && count[base + "_1"] == 0) renameColumn(cols[a], base + "_1");
  }
  return 0;
}

QTS_API void AddReleasesToFileName(const char* text, char* out, int size) {
  if (size <= 0) return;
  int n = 0;
  for (const char* p = text; *p && n < size - 1; ++p) {
    if (std::strchr(",];{}", *p)) {
      if (n + 2 > size - 1) break;  // never split an escape from its character
      out[n++] = '\\';
    }
    out[n++] = *p;
  }
  out[n] = '\0';
}
