// The option engine's parse: reset, echo options, splitting, matching (exact,
// "~~~" prefix, glued sub-options), taking occurrences and storing values.
#include "flags.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/secrets.h"
#include "flags_internal.h"

namespace {

bool HasWord(const char* w) { return w != nullptr && w != FLAG_CATCHALL && w[0] != '\0' && strcmp(w, "-") != 0; }

bool EqualsCI(const char* a, size_t alen, const char* b) {
  return strlen(b) == alen && strncasecmp(a, b, alen) == 0;
}

bool StartsWithCI(const char* a, size_t alen, const char* b) {
  const size_t n = strlen(b);
  return n <= alen && strncasecmp(a, b, n) == 0;
}

struct Arg {
  char* text;
  int len;
  bool value = false;  // quoted, or an element's content: never an option
};

struct Parse {
  std::vector<Arg> args;
  size_t next = 0;
  int flags = 0;
  bool catchAllTaken = false;
  FlagDef* top = nullptr;  // the table the parse started with
  std::string refusal;     // the first refusal: a value missing, too long, too many
  bool repeatPending = false;  // a sub-option came again: its option's next occurrence starts
};

// The first refusal of the calling thread's last parse.
thread_local std::string tLastRefusal;

// One way an argument matched an entry.
struct Match {
  int index = -1;
  std::string word;  // the argument as written (empty for a glued sub-option)
  bool prefix = false;
  const char* prefixValue = nullptr;
  int prefixLen = 0;
  std::vector<int> glued;
};

// Strips sub-option words from the end of `rest`; false when a tail fits none.
bool StripGlued(const FlagDef* subs, std::string rest, std::vector<int>* marks) {
  int nsub = 0;
  while (subs[nsub].name != nullptr && nsub < 15) ++nsub;
  while (!rest.empty()) {
    bool stripped = false;
    for (int j = 0; j < nsub && !stripped; ++j) {
      for (const char* w : {subs[j].name, subs[j].abbrev}) {
        if (!HasWord(w)) continue;
        const char* word = w[0] == '-' ? w + 1 : w;
        const size_t n = strlen(word);
        if (n == 0 || n > rest.size()) continue;
        if (strncasecmp(rest.c_str() + rest.size() - n, word, n) == 0) {
          rest.resize(rest.size() - n);
          marks->push_back(j);
          stripped = true;
          break;
        }
      }
    }
    if (!stripped) return false;
  }
  return true;
}

bool MatchEntry(const FlagDef& e, const Arg& a, Match* m) {
  for (const char* w : {e.name, e.abbrev}) {
    if (!HasWord(w)) continue;
    if (EqualsCI(a.text, a.len, w)) return true;
    const size_t n = strlen(w);
    if (n > 3 && strcmp(w + n - 3, "~~~") == 0) {
      const std::string stem(w, n - 3);
      if (StartsWithCI(a.text, a.len, stem.c_str())) {
        m->prefix = true;
        m->prefixValue = a.text + stem.size();
        m->prefixLen = a.len - static_cast<int>(stem.size());
        return true;
      }
    }
  }
  if (e.subFlags != nullptr && a.len < 64) {
    for (const char* w : {e.name, e.abbrev}) {
      if (!HasWord(w) || !StartsWithCI(a.text, a.len, w)) continue;
      std::vector<int> marks;
      if (StripGlued(e.subFlags, std::string(a.text + strlen(w), a.len - strlen(w)), &marks)) {
        m->glued = marks;
        return true;
      }
    }
  }
  return false;
}

// The entry an option argument selects, or -1.
Match Find(FlagDef* table, const Arg& a) {
  Match m;
  if (a.value || a.len < 2 || a.text[0] != '-') return m;
  for (int i = 0; table[i].name != nullptr; ++i) {
    if (table[i].name == FLAG_CATCHALL) continue;
    Match cand;
    if (MatchEntry(table[i], a, &cand)) {
      cand.index = i;
      cand.word.assign(a.text, static_cast<size_t>(a.len));
      return cand;
    }
  }
  return m;
}

int CatchAllIndex(FlagDef* table) {
  for (int i = 0; table[i].name != nullptr; ++i)
    if (table[i].name == FLAG_CATCHALL) return i;
  return -1;
}

bool TakesValue(const FlagDef& e) { return e.values != nullptr || (e.maxCount == 0 && e.valuesOut != nullptr); }

// Grows the arrays of an unlimited entry to `n` elements.
bool Grow(FlagDef& e, int n) {
  const size_t width = e.size > 0 ? static_cast<size_t>(e.size) : e.size == -2 ? sizeof(int32_t) : sizeof(char*);
  void* v = realloc(e.values, width * static_cast<size_t>(n));
  if (v == nullptr) return false;
  memset(static_cast<char*>(v) + width * (n - 1), 0, width);
  e.values = v;
  if (e.valuesOut) *e.valuesOut = v;
  if (e.lengths != nullptr || e.lengthsOut != nullptr) {
    void* l = realloc(e.lengths, sizeof(int32_t) * static_cast<size_t>(n));
    if (l == nullptr) return false;
    static_cast<int32_t*>(l)[n - 1] = 0;
    e.lengths = static_cast<int32_t*>(l);
    if (e.lengthsOut) *e.lengthsOut = e.lengths;
  }
  return true;
}

void TakeOccurrence(FlagDef* table, int index, int instance, Parse& p, const Match* how,
                    const Arg* catchValue);

// The first entry of a run of pseudonyms: where an occurrence is counted.
int Canonical(const FlagDef* table, int index) {
  while (index > 0 && FlagsArePseudonyms(table[index - 1], table[index])) --index;
  return index;
}

// Scans following arguments as sub-options of occurrence `occ`; returns how
// many it took. Where the option's table says so (FLAGSTAT_SUBS_REPEAT), a
// sub-option with a value met a second time in one occurrence ends the scan
// and asks for the option's next occurrence, which takes it: its first
// value is kept, never replaced. `seen` marks the sub-options this
// occurrence has taken.
int ScanSubs(FlagDef* subs, int occ, Parse& p, bool repeatOpens, std::vector<char>& seen) {
  int taken = 0;
  while (p.next < p.args.size()) {
    Match m = Find(subs, p.args[p.next]);
    if (m.index < 0) return taken;
    const int at = Canonical(subs, m.index);
    if (seen.size() <= static_cast<size_t>(at)) seen.resize(static_cast<size_t>(at) + 1, 0);
    if (repeatOpens && seen[static_cast<size_t>(at)] && TakesValue(subs[at])) {
      p.repeatPending = true;
      return taken;
    }
    seen[static_cast<size_t>(at)] = 1;
    ++p.next;
    ++taken;
    TakeOccurrence(subs, m.index, occ, p, &m, nullptr);
  }
  return taken;
}

// Whether an argument is an option word of the table in hand or of the
// table the parse started with.
bool IsOptionWord(const FlagDef* table, const Parse& p, const Arg& a) {
  if (Find(const_cast<FlagDef*>(table), a).index >= 0) return true;
  return p.top != nullptr && Find(p.top, a).index >= 0;
}

// A value the option cannot do without is missing: the text ends, or the
// next word is an option. Taking that option as the value would silently
// change what both mean, so the parse is refused, naming the option; the
// next word is left to be read as the option it is.
void RefuseMissingValue(Parse& p, const FlagDef& e, const Match* how, const Arg* next) {
  if (!p.refusal.empty()) return;
  // The word as the user wrote it: a pseudonym's first entry has another.
  std::string name = how != nullptr && !how->word.empty() ? how->word : "";
  if (name.empty()) name = HasWord(e.name) ? e.name : HasWord(e.abbrev) ? e.abbrev : "-";
  if (name.size() > 40) name.resize(40);
  p.refusal = "Option " + name + " refused: its value is missing";
  // The word that follows is named, unless the refused option is a
  // password's: that word may be the password itself.
  if (next != nullptr && base::IsSecretOption(name)) p.refusal += " (a word follows)";
  else if (next != nullptr) p.refusal += " (" + std::string(next->text, static_cast<size_t>(std::min(next->len, 40))) + " follows)";
  p.refusal += ".";
}

// The word a refusal names: as the user wrote it, else the entry's own.
std::string NameOf(const FlagDef& e, const Match* how) {
  std::string name = how != nullptr && !how->word.empty() ? how->word : "";
  if (name.empty()) name = HasWord(e.name) ? e.name : HasWord(e.abbrev) ? e.abbrev : "the command's words";
  if (name.size() > 40) name.resize(40);
  return name;
}

// An option with a number of slots given once more than it has: the extra
// occurrence would overwrite an earlier one, so the parse is refused. The
// slots fill from the option's own occurrences and from its sub-options
// given again (-to -addr a -addr b is two), so the text counts values, not
// how often the option's word was written.
void RefuseTooMany(Parse& p, const FlagDef& e, const Match* how) {
  if (!p.refusal.empty()) return;
  p.refusal = "Option " + NameOf(e, how) + " refused: it holds up to " + std::to_string(e.maxCount) +
              " values (each of its occurrences and each repeat of its sub-options is one), and more were given.";
}

// A value longer than the option's buffer holds would be cut: refused.
void RefuseTooLong(Parse& p, const FlagDef& e, const Match* how, int valueLen) {
  if (!p.refusal.empty()) return;
  p.refusal = "Option " + NameOf(e, how) + " refused: its value is " + std::to_string(valueLen) +
              " characters, over the limit of " + std::to_string(e.size - 1) + ".";
}

// One occurrence of an entry; true when a sub-option given again asks for
// the entry's next occurrence (its caller then takes it, in a loop, so that
// a long run of repeats never deepens the stack).
bool TakeOneOccurrence(FlagDef* table, int index, int instance, Parse& p, const Match* how,
                       const Arg* catchValue) {
  FlagDef& e = table[index];
  e.status |= FLAGSTAT_PREPARED | (e.subFlags ? FLAGSTAT_GLUED : 0);
  int occ = e.count;
  // A repeated single option replaces its value (the later word wins); an
  // option with several slots is never wrapped onto its first ones.
  const bool tooMany = e.maxCount > 1 && occ >= e.maxCount && instance >= 0;
  if (tooMany) RefuseTooMany(p, e, how);
  if ((e.maxCount == 1 && (p.flags & DOFLAGS_WRAP_SINGLE)) ||
      (e.maxCount > 1 && (p.flags & DOFLAGS_WRAP_MULTI)))
    occ %= e.maxCount;
  ++e.count;
  if (e.countOut) *e.countOut = e.count;
  // An occurrence beyond the slots (instance < 0 for the sub-options of one)
  // is consumed but stored nowhere, its sub-options included.
  bool storable = !tooMany && instance >= 0 && (e.maxCount == 0 || occ < e.maxCount);
  if (storable && e.maxCount == 0 && TakesValue(e) && !Grow(e, e.count)) storable = false;

  int subsTaken = 0;
  const bool repeatOpens = (e.status & FLAGSTAT_SUBS_REPEAT) != 0;
  std::vector<char> seen;
  if (how != nullptr && e.subFlags != nullptr) {
    const int subInstance = storable ? occ : -1;
    for (int j : how->glued) {
      Match none;
      TakeOccurrence(e.subFlags, j, subInstance, p, &none, nullptr);
      ++subsTaken;
    }
    subsTaken += ScanSubs(e.subFlags, subInstance, p, repeatOpens, seen);
  }

  const char* value = nullptr;
  int valueLen = 0;
  bool append = false;
  if (catchValue != nullptr) {
    value = catchValue->text;
    valueLen = catchValue->len;
    append = p.catchAllTaken && e.maxCount == 1 && (e.size == -1 || e.size > 0);
    p.catchAllTaken = true;
    if (append) occ = 0;
  } else if (how != nullptr && how->prefix) {
    if (how->prefixLen > 0) {
      value = how->prefixValue;
      valueLen = how->prefixLen;
    }
  } else if (TakesValue(e) && !p.repeatPending) {
    const Arg* a = p.next < p.args.size() ? &p.args[p.next] : nullptr;
    const bool optional = e.found != nullptr && e.values != nullptr;
    const bool isOption = a != nullptr && IsOptionWord(table, p, *a);
    // A quoted word is a value however short: an empty one ("") is the
    // option's empty value, never a stray word for the catch-all entry.
    if (a != nullptr && (a->len > 0 || a->value) && !isOption && (!optional || a->value || a->text[0] != '-')) {
      value = a->text;
      valueLen = a->len;
      ++p.next;
    } else if (!optional && subsTaken == 0 && (a == nullptr || isOption)) {
      // Sub-options given in its place (-to -addr x) stand for the value.
      RefuseMissingValue(p, e, how, a);
    }
  }
  if (value != nullptr && e.size > 0 && (storable || append)) {
    const int slot = instance * (e.maxCount ? e.maxCount : 0) + occ;
    const char* old = static_cast<const char*>(e.values) + static_cast<size_t>(slot) * e.size;
    const size_t used = append && e.values != nullptr && old[0] != '\0' ? strnlen(old, e.size) + 1 : 0;
    if (used + static_cast<size_t>(valueLen) > static_cast<size_t>(e.size) - 1)
      RefuseTooLong(p, e, how, static_cast<int>(used) + valueLen);
  }
  if (storable || append) {
    const int slot = instance * (e.maxCount ? e.maxCount : 0) + occ;
    if (e.found) e.found[slot] = 1;
    if (TakesValue(e) && (value != nullptr || e.size == 0 || e.size == -1 || e.size == -2))
      FlagsStoreValue(e, slot, value, valueLen, append);
  }
  // Sub-options that follow the value belong to this occurrence too, where
  // the table says so (-bcc "Name" -addr x: the address stays blind).
  if (how != nullptr && e.subFlags != nullptr && (e.status & FLAGSTAT_SUBS_AFTER) && catchValue == nullptr &&
      !p.repeatPending)
    ScanSubs(e.subFlags, storable ? occ : -1, p, repeatOpens, seen);
  const bool again = p.repeatPending && how != nullptr && e.subFlags != nullptr;
  p.repeatPending = false;
  return again;
}

void TakeOccurrence(FlagDef* table, int index, int instance, Parse& p, const Match* how,
                    const Arg* catchValue) {
  index = Canonical(table, index);
  // A sub-option given again opens the option's next occurrence, as if the
  // option's word had been written before it.
  Match again;
  while (TakeOneOccurrence(table, index, instance, p, how, catchValue)) {
    std::string word = how->word;
    again = Match{};
    again.index = index;
    again.word = std::move(word);
    how = &again;
    catchValue = nullptr;
  }
}

void ResetEntries(FlagDef* table, bool clear, int instances);

void ResetEntry(FlagDef& e, bool clear, int instances) {
  e.status |= FLAGSTAT_PREPARED | (e.subFlags ? FLAGSTAT_GLUED : 0);
  if (e.status & FLAGSTAT_ECHO) return;
  const int slots = e.maxCount ? e.maxCount * instances : e.count;
  if (clear) {
    for (int s = 0; s < slots; ++s) {
      if (e.found) e.found[s] = 0;
      if (TakesValue(e) && e.values) FlagsClearValue(e, s);
    }
  }
  const int subInstances = e.maxCount ? e.maxCount * instances : (e.count > 0 ? e.count : 1);
  if (e.maxCount == 0 && TakesValue(e) && e.values != nullptr) {
    // An unlimited option's arrays hold exactly `count` values; a new parse
    // starts them again, so a later source's list replaces an earlier one.
    for (int s = 0; s < e.count; ++s) FlagsClearValue(e, s);
    free(e.values);
    free(e.lengths);
    e.values = nullptr;
    e.lengths = nullptr;
    if (e.valuesOut) *e.valuesOut = nullptr;
    if (e.lengthsOut) *e.lengthsOut = nullptr;
  }
  e.count = 0;
  if (e.countOut) *e.countOut = 0;
  if (e.subFlags) ResetEntries(e.subFlags, clear, subInstances);
}

void ResetEntries(FlagDef* table, bool clear, int instances) {
  for (int i = 0; table[i].name != nullptr; ++i) ResetEntry(table[i], clear, instances);
}

// Where the next word of an option text starts at or after `i` and where it
// ends, as the splitter reads it; *quoted tells whether it is a quoted word.
int NextWord(const char* text, int length, int i, int* end, bool* quoted) {
  while (i < length && isspace(static_cast<unsigned char>(text[i]))) ++i;
  int j = i;
  *quoted = i < length && (text[i] == '"' || text[i] == '\'');
  if (*quoted) {
    const char q = text[j++];
    while (j < length) {
      if (text[j] == q && j + 1 < length && text[j + 1] == q) {
        j += 2;
        continue;
      }
      if (text[j++] == q) break;
    }
  } else {
    while (j < length && !isspace(static_cast<unsigned char>(text[j]))) ++j;
  }
  *end = j;
  return i;
}

// Echo options take the rest of the text verbatim; the text is cut before
// them. Only a word of its own starts one: an echo word inside a quoted value
// is part of that value.
int CutEcho(FlagDef* table, char* text, int length) {
  int bestPos = -1, bestIndex = -1;
  size_t bestLen = 0;
  int end = 0;
  bool quoted = false;
  for (int pos = NextWord(text, length, 0, &end, &quoted); pos < length && bestPos < 0;
       pos = NextWord(text, length, end, &end, &quoted)) {
    if (quoted || (pos > 0 && !isspace(static_cast<unsigned char>(text[pos - 1])))) continue;
    for (int i = 0; table[i].name != nullptr && bestPos < 0; ++i) {
      if (!(table[i].status & FLAGSTAT_ECHO)) continue;
      for (const char* w : {table[i].name, table[i].abbrev}) {
        if (!HasWord(w) || strlen(w) < 2) continue;
        const size_t n = strlen(w);
        if (pos + static_cast<int>(n) >= length || strncasecmp(text + pos, w, n) != 0 ||
            !isspace(static_cast<unsigned char>(text[pos + n])))
          continue;
        bestPos = pos;
        bestIndex = i;
        bestLen = n;
        break;
      }
    }
  }
  if (bestPos < 0) return length;
  FlagDef& e = table[bestIndex];
  const int start = bestPos + static_cast<int>(bestLen) + 1;
  if (e.found) e.found[0] = 1;
  e.count = 1;
  if (e.countOut) *e.countOut = 1;
  if (e.maxCount == 0 && TakesValue(e)) Grow(e, 1);
  if (TakesValue(e)) FlagsStoreValue(e, 0, text + start, length - start, false);
  text[bestPos] = '\0';
  return bestPos;
}

}  // namespace

std::string FlagsLastRefusal() { return tLastRefusal; }

bool FlagsArePseudonyms(const FlagDef& first, const FlagDef& second) {
  if (first.name == nullptr || second.name == nullptr) return false;
  if (first.found == nullptr && first.values == nullptr) return false;
  return first.found == second.found && first.values == second.values;
}

void FlagsStoreValue(FlagDef& e, int slot, const char* value, int len, bool append) {
  if (e.values == nullptr) return;
  if (e.size == 0) {
    static_cast<const char**>(e.values)[slot] = value;
  } else if (e.size == -1) {
    char*& s = static_cast<char**>(e.values)[slot];
    if (append && s != nullptr && value != nullptr) {
      const size_t old = strlen(s);
      char* grown = static_cast<char*>(realloc(s, old + 1 + static_cast<size_t>(len) + 1));
      if (grown == nullptr) return;
      grown[old] = ' ';
      memcpy(grown + old + 1, value, static_cast<size_t>(len));
      grown[old + 1 + len] = '\0';
      s = grown;
      len = static_cast<int>(old + 1 + len);
    } else {
      free(s);
      s = nullptr;
      if (value != nullptr) {
        s = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (s != nullptr) {
          memcpy(s, value, static_cast<size_t>(len));
          s[len] = '\0';
        }
      }
    }
  } else if (e.size == -2) {
    int32_t v = 0;
    if (value != nullptr) {
      const std::string text(value, static_cast<size_t>(len));
      if (e.keywords != nullptr) {
        for (const FlagKeyword* k = e.keywords; k->keyword != nullptr; ++k) {
          if (strcasecmp(k->keyword, text.c_str()) == 0) {
            v = k->value;
            break;
          }
        }
      } else {
        v = atoi(text.c_str());
      }
    }
    static_cast<int32_t*>(e.values)[slot] = v;
  } else {
    char* buf = static_cast<char*>(e.values) + static_cast<size_t>(slot) * e.size;
    if (value == nullptr) return;  // no value: the buffer keeps its old text
    size_t used = 0;
    if (append && buf[0] != '\0') {
      used = strnlen(buf, static_cast<size_t>(e.size));
      if (used + 1 >= static_cast<size_t>(e.size)) return;
      buf[used++] = ' ';
    }
    size_t n = static_cast<size_t>(len);
    if (used + n > static_cast<size_t>(e.size) - 1) n = static_cast<size_t>(e.size) - 1 - used;
    memcpy(buf + used, value, n);
    buf[used + n] = '\0';
    len = static_cast<int>(used + n);
  }
  if (e.lengths != nullptr) e.lengths[slot] = value ? len : 0;
}

void FlagsClearValue(FlagDef& e, int slot) {
  if (e.values == nullptr) return;
  if (e.size > 0) static_cast<char*>(e.values)[static_cast<size_t>(slot) * e.size] = '\0';
  else FlagsStoreValue(e, slot, nullptr, 0, false);
  if (e.lengths != nullptr) e.lengths[slot] = 0;
}

extern "C" {

QRX_EXPORT int DoFlagsEx(char* text, int length, int parse, FlagDef* table, int flags) {
  if (table == nullptr || text == nullptr || length == 0 || table[0].name == nullptr) return 0;
  if (!parse) return FlagsRebuild(text, length, table, flags);
  tLastRefusal.clear();

  ResetEntries(table, (flags & DOFLAGS_RESET) != 0, 1);
  int len = (flags & DOFLAGS_BINARY) && length >= 0
                ? length
                : static_cast<int>(length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length)));

  // Every word of the command is read: they are counted on a copy first
  // (splitting works in place), then split into arrays of that size.
  const bool xml = IsXMLCommandBin(text, len) != 0;
  if (!xml) len = CutEcho(table, text, len);
  std::string copy(text, static_cast<size_t>(len));
  const int room = SplitOptionWords(copy.data(), len, xml, nullptr, nullptr, nullptr, 0) + 1;
  std::vector<char*> argv(static_cast<size_t>(room) + 1);
  std::vector<int> lens(static_cast<size_t>(room) + 1);
  std::vector<unsigned char> values(static_cast<size_t>(room) + 1, 0);
  const int n = SplitOptionWords(text, len, xml, argv.data(), lens.data(), values.data(), room);
  Parse p;
  p.flags = flags;
  p.top = table;
  const int kept = n < room ? n : room;
  for (int i = 0; i < kept; ++i) {
    const auto k = static_cast<size_t>(i);
    p.args.push_back({argv[k], lens[k], values[k] != 0});
  }

  const int catchAll = CatchAllIndex(table);
  while (p.next < p.args.size()) {
    const Arg a = p.args[p.next++];
    Match m = Find(table, a);
    if (m.index >= 0) {
      TakeOccurrence(table, m.index, 0, p, &m, nullptr);
    } else if (a.len == 1 && a.text[0] == '-' && !a.value) {
      continue;
    } else if (catchAll >= 0) {
      TakeOccurrence(table, catchAll, 0, p, nullptr, &a);
    }
  }
  tLastRefusal = p.refusal;
  return n;
}

QRX_EXPORT int DoFlags(char* text, int length, int parse, FlagDef* table) {
  return DoFlagsEx(text, length, parse, table, DOFLAGS_RESET | DOFLAGS_WRAP_SINGLE | DOFLAGS_WRAP_MULTI);
}

}  // extern "C"
