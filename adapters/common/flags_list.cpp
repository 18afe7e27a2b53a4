// Reading a filled option table back: the list of options set, the rebuilt
// option text, the "Options used:" line, the help text and password masking.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/secrets.h"
#include "flags_internal.h"

namespace {

bool HasWord(const char* w) { return w != nullptr && w != FLAG_CATCHALL && w[0] != '\0' && strcmp(w, "-") != 0; }

bool IsPseudonymAt(const FlagDef* t, int i) { return i > 0 && FlagsArePseudonyms(t[i - 1], t[i]); }

// The value in `slot` as text; empty when none.
std::string ValueText(const FlagDef& e, int slot) {
  if (e.values == nullptr) return std::string();
  if (e.size == 0) {
    const char* v = static_cast<const char* const*>(e.values)[slot];
    if (v == nullptr) return std::string();
    if (e.lengths != nullptr) return std::string(v, static_cast<size_t>(e.lengths[slot]));
    return v;
  }
  if (e.size == -1) {
    const char* v = static_cast<const char* const*>(e.values)[slot];
    return v ? v : "";
  }
  if (e.size == -2) {
    const int32_t v = static_cast<const int32_t*>(e.values)[slot];
    if (v == 0) return std::string();
    if (e.keywords != nullptr)
      for (const FlagKeyword* k = e.keywords; k->keyword != nullptr; ++k)
        if (k->value == v) return k->keyword;
    char number[16];
    snprintf(number, sizeof number, "%d", v);
    return number;
  }
  const char* buf = static_cast<const char*>(e.values) + static_cast<size_t>(slot) * e.size;
  return std::string(buf, strnlen(buf, static_cast<size_t>(e.size)));
}

void ListEntries(FlagDef* table, int instance, bool useAbbrev, int flags,
                 std::vector<std::string>& items) {
  for (int i = 0; table[i].name != nullptr; ++i) {
    FlagDef& e = table[i];
    if (IsPseudonymAt(table, i)) continue;
    const int first = e.maxCount ? instance * e.maxCount : 0;
    const int slots = e.maxCount ? e.maxCount : e.count;
    for (int s = first; s < first + slots; ++s) {
      const std::string value = ValueText(e, s);
      const bool set = (e.found != nullptr && e.found[s]) || !value.empty();
      if (!set) continue;
      if (e.name == FLAG_CATCHALL) {
        if (value.empty()) continue;
        if (flags & DOFLAGS_CATCHALL_DASH) items.push_back("-");
        items.push_back(value);
        continue;
      }
      items.push_back(useAbbrev && HasWord(e.abbrev) ? e.abbrev : e.name);
      if (e.subFlags != nullptr) ListEntries(e.subFlags, s, useAbbrev, flags, items);
      if (!value.empty()) items.push_back(value);
    }
  }
}

std::string CutTilde(const char* w) {
  std::string s = w ? w : "";
  const size_t t = s.find("~~~");
  if (t != std::string::npos) s.resize(t);
  return s;
}

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::vector<std::string> FlagsListSet(FlagDef* table, bool useAbbrev, int flags) {
  std::vector<std::string> items;
  if (table != nullptr) ListEntries(table, 0, useAbbrev, flags, items);
  if (items.size() > FLAGS_MAX_ARGS) items.resize(FLAGS_MAX_ARGS);
  return items;
}

int FlagsRebuild(char* text, int length, FlagDef* table, int flags) {
  std::vector<std::string> items = FlagsListSet(table, false, flags);
  std::vector<char*> argv;
  for (auto& s : items) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char> buf(static_cast<size_t>(length) + 1);
  MakeCmdLine(buf.data(), length, argv.data());
  std::string line(buf.data());
  for (size_t t; (t = line.find("~~~")) != std::string::npos;) {
    size_t end = t + 3;
    if (end < line.size() && line[end] == ' ') ++end;
    line.erase(t, end - t);
  }
  snprintf(text, static_cast<size_t>(length), "%s", line.c_str());
  return static_cast<int>(strlen(text));
}

extern "C" {

// Items are heap texts owned by the caller (free each); at most 100, the
// array ends with a null when fewer.
QRX_EXPORT int DoFlagsGetHelper(char** items, FlagDef* table, int useAbbrev, AdapterInstance*,
                                int flags) {
  if (items == nullptr) return 0;
  const std::vector<std::string> list = FlagsListSet(table, useAbbrev != 0, flags);
  int n = 0;
  for (const auto& s : list) items[n++] = strdup(s.c_str());
  if (n < FLAGS_MAX_ARGS) items[n] = nullptr;
  return n;
}

// Numbers are listed from their own text, so nothing needs turning back.
QRX_EXPORT void DoFlagsGetFixNum(FlagDef*) {}

QRX_EXPORT void DumpFlagdefs(AdapterInstance* instance, FlagDef* table) {
  if (instance == nullptr || table == nullptr) return;
  const std::vector<std::string> list = FlagsListSet(table, false, 0);
  std::string line = "Options used: ";
  bool first = true;
  std::string before;
  for (const auto& listed : list) {
    // Masked as it stands after the word before it: a password that looks
    // like an option, and one typed joined to its option and kept by the
    // catch-all, are listed masked or not at all.
    const std::string item = base::MaskSecretsKeepingLength(before + " " + listed).substr(before.size() + 1);
    before = listed;
    if (item.size() < 2 || item[0] != '-') continue;
    const std::string word = CutTilde(item.c_str() + 1);
    const std::string add = (first ? "" : ", ") + word;
    if (line.size() + add.size() >= 512) {
      msg(&instance->trace, "%s", line.c_str());
      line = " " + word;
    } else {
      line += add;
    }
    first = false;
  }
  msg(&instance->trace, "%s", line.c_str());
}

QRX_EXPORT char* GenerateHelpText(FlagDef* table) {
  std::string out;
  for (int i = 0; table != nullptr && table[i].name != nullptr; ++i) {
    const FlagDef& e = table[i];
    if (e.description == nullptr || e.name == FLAG_CATCHALL) continue;
    std::string first = CutTilde(e.name);
    if (!first.empty() && first[0] == '-') first.erase(0, 1);
    std::string second = CutTilde(HasWord(e.abbrev) ? e.abbrev : e.name);
    std::vector<std::string> subDescs;
    for (int j = 0; e.subFlags != nullptr && e.subFlags[j].name != nullptr; ++j) {
      const FlagDef& s = e.subFlags[j];
      if (s.description == nullptr) continue;
      std::string w = CutTilde(HasWord(s.abbrev) ? s.abbrev : s.name);
      if (!w.empty() && w[0] == '-') w.erase(0, 1);
      second += "[" + w + "]";
      subDescs.push_back(s.description);
    }
    std::string line = Pad(first, 20) + Pad(second, 20) + e.description;
    size_t column = strlen(e.description);
    for (const auto& d : subDescs) {
      const std::string piece = " [" + d + "]";
      if (column + piece.size() > 39) {
        line += "\n" + std::string(39, ' ');
        column = 0;
      }
      line += piece;
      column += piece.size();
    }
    out += line + "\n";
  }
  return strdup(out.c_str());
}

QRX_EXPORT char* MaskPasswd(char* text, const char* keyword) {
  if (text == nullptr || keyword == nullptr || keyword[0] == '\0') return text;
  // The one masking rule of every command text (base/secrets.h): the whole
  // text, every occurrence, a value on its own, quoted or joined to the
  // keyword. It keeps the text's length, so the caller's text takes it.
  std::string masked(text);
  base::MaskOptionValue(masked, keyword);
  memcpy(text, masked.data(), masked.size());
  return text;
}

}  // extern "C"
