// Parsing the text description of a launcher system file: one table of keys
// per record kind, each key with the field it sets.
#include "tools/qslwrite/qsltext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

namespace qrx::qsl {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits "word key=value key="quoted value"" into the word and its pairs.
bool Tokenize(const std::string& line, std::string* word, Pairs* pairs,
              std::string* error) {
  // The word is appended to, so the caller passes it empty, as ParseQslText does for each line.
  size_t i = 0;
  auto skip = [&] { while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i; };
  skip();
  while (i < line.size() && line[i] != ' ' && line[i] != '\t') *word += line[i++];
  for (skip(); i < line.size(); skip()) {
    // The key is everything up to the next '=', blanks included: "on interval=5" gives the key "on
    // interval", which Apply then reports as unknown.
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) return *error = "expected key=value", false;
    std::string key = line.substr(i, eq - i), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // Inside quotes a backslash is dropped and the character after it is kept as it is, so \"
        // does not end the value. Outside quotes a backslash is an ordinary character.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      // The loop above stops at the closing quote or at the end of the line; only the latter gets
      // here with i past the text.
      if (i >= line.size()) return *error = "unterminated quote", false;
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') value += line[i++];
    }
    // Pairs keep the order of the line and may repeat a key; Apply goes through them in that
    // order, so the last value wins.
    pairs->emplace_back(key, value);
  }
  return true;
}

// Reads the whole of s as a number from lo to hi. *v may be written even when the result is false,
// so callers copy it to a field only after success.
bool Number(const std::string& s, long long lo, long long hi, long long* v) {
  // Without this check an empty text would pass as 0: strtoll converts nothing and leaves end on
  // the closing zero byte.
  if (s.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  *v = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && *v >= lo && *v <= hi;
}

// Setter for a number that may take the full range of its field's type: 0 to 65535 for a uint16_t,
// -32768 to 32767 for an int16_t. T must be narrower than 64 bits, or the shifts below overflow.
template <typename T>
std::function<bool(const std::string&)> Num(T* field) {
  // The setter holds a bare pointer to the field, so it must be used while the record stays where
  // it is.
  return [field](const std::string& s) {
    long long v;
    bool isSigned = static_cast<T>(-1) < T(0);
    long long lo = isSigned ? -(1LL << (8 * sizeof(T) - 1)) : 0;
    long long hi = isSigned ? (1LL << (8 * sizeof(T) - 1)) - 1
                            : static_cast<long long>((1ULL << (8 * sizeof(T))) - 1);
    if (!Number(s, lo, hi, &v)) return false;
    *field = static_cast<T>(v);
    return true;
  };
}

// A number that only some values of its field mean something for.
template <typename T>
std::function<bool(const std::string&)> NumIn(T* field, long long lo, long long hi) {
  // The cast is not checked against T, so the caller's bounds must fit the field.
  return [field, lo, hi](const std::string& s) {
    long long v;
    if (!Number(s, lo, hi, &v)) return false;
    *field = static_cast<T>(v);
    return true;
  };
}

// A set of flags: a number whose bits all lie in `mask`; a bit outside it
// means nothing to the server, which would take the rest in silence.
template <typename T>
std::function<bool(const std::string&)> Bits(T* field, unsigned long long mask) {
  return [field, mask](const std::string& s) {
    long long v;
    // The range check stops negative and too large numbers, the mask check the gaps between the
    // flags: with mask 0x11, 0x20 fails the first and 0x2 the second, while 0x1, 0x10 and 0x11
    // pass.
    if (!Number(s, 0, static_cast<long long>(mask), &v) || (static_cast<unsigned long long>(v) & ~mask) != 0)
      return false;
    *field = static_cast<T>(v);
    return true;
  };
}

// An adapter type the event server knows (the table in
// docs/watches-and-cards.md); another number would be a card nothing reads.
template <typename T>
std::function<bool(const std::string&)> AdapterType(T* field) {
  return [field](const std::string& s) {
    long long v;
    // The two conditions work together: 7 is in range but no listed type, and 106 is over the
    // upper bound, which leaves 0, 5, 6 and 100 to 105.
    if (!Number(s, 0, 105, &v) || !(v == 0 || v == 5 || v == 6 || v >= 100)) return false;
    *field = static_cast<T>(v);
    return true;
  };
}

// Takes every text, the empty one too, so a text key never leads to a "bad value" fault.
std::function<bool(const std::string&)> Txt(std::string* field) {
  return [field](const std::string& s) { *field = s; return true; };
}

// "H,M,S" with each part at most its bound.
std::function<bool(const std::string&)> Triple(uint16_t* f, const long long (&most)[3]) {
  return [f, most](const std::string& s) {
    std::istringstream in(s);
    std::string part;
    for (int i = 0; i < 3; ++i) {
      long long v;
      // A missing part fails in getline and an empty one in Number, so "1,2" and "1,,3" are both
      // refused. Parts before the bad one are already stored by then.
      if (!std::getline(in, part, ',') || !Number(part, 0, most[i], &v)) return false;
      f[i] = static_cast<uint16_t>(v);
    }
    // Refuses a fourth part: after "1,2,3" the stream is at its end, but after the third part of
    // "1,2,3,4" the 4 is still waiting.
    return in.peek() == EOF;
  };
}

using Table = std::map<std::string, std::function<bool(const std::string&)>>;

// Like the tables below, this one points into the record it is given. Record builds it for one
// line and drops it before another record is added, which could move the vector's elements.
Table SectionKeys(Section& s) {
  return {{"version", Num(&s.version)}, {"system", Txt(&s.system)}};
}

Table WatchKeys(Watch& w) {
  return {{"map", Txt(&w.mapFile)},           {"name", Txt(&w.mapName)},
          {"priority", NumIn(&w.priority, 1, 5)},     {"maxinstances", Num(&w.maxInstances)},
          {"delay", Num(&w.mapDelayMs)},      {"expiry", Num(&w.pendingExpiry)},
          {"expiryunit", NumIn(&w.pendingExpiryUnit, 0, 2)}, {"flags", Num(&w.watchFlags)},
          {"high", Num(&w.pendingHigh)},      {"low", Num(&w.pendingLow)},
          {"prefix", Num(&w.prefix)}};
}

// A delay may be any length; an alignment is a time a clock shows (a
// minute 75 would carry into the next hour and run hours off its time).
constexpr long long kAnyDelay[3] = {65535, 65535, 65535};
constexpr long long kClockTime[3] = {23, 59, 59};

// The masks give one bit to each of 24 hours and 7 days. Unit 0 is accepted here because a watch
// without a time trigger has it; NeverRunWarnings reports it when an interval is set too.
Table TimeKeys(TimeTrigger& t) {
  return {{"on", Num(&t.on)},           {"interval", Num(&t.interval)},
          {"unit", NumIn(&t.unit, 0, 4)},       {"options", Bits(&t.options, 0x11)},
          {"skipbusy", NumIn(&t.skipIfBusy, 0, 1)}, {"omithours", Bits(&t.omitHours, 0xFFFFFF)},
          {"omitdays", Bits(&t.omitDays, 0x7F)}, {"delay", Triple(t.delay, kAnyDelay)},
          {"onthe", Triple(t.onThe, kClockTime)}};
}

Table ExecKeys(ExecSettings& e) {
  return {{"workmode", Num(&e.workFileMode)}, {"retry", Num(&e.retryPresent)},
          {"retrycount", Num(&e.retryCount)}, {"retrysecs", Num(&e.retrySecs)},
          {"audit", Txt(&e.auditLocation)},   {"trace", Txt(&e.traceLocation)},
          {"workdir", Txt(&e.workDir)}};
}

// Any number that fits is accepted for "trigger", and NeverRunWarnings counts every value but 0 as
// a trigger.
Table InputKeys(InputCard& c) {
  return {{"source", Txt(&c.source)},     {"type", AdapterType(&c.sourceType)},
          {"trigger", Num(&c.trigger)},   {"delete", Num(&c.deleteMode)},
          {"backup", Txt(&c.backup)},     {"retries", Num(&c.retries)},
          {"retrysecs", Num(&c.retrySecs)}, {"reuse", Num(&c.reuseWork)},
          {"rollback", Num(&c.rollback)}, {"fetch", Num(&c.fetchUnit)},
          {"mode", Num(&c.mode)},         {"warningsfail", Num(&c.warningsFail)},
          {"scope", Num(&c.scope)},       {"override", Num(&c.overrideFlags)},
          {"evalue", Num(&c.eValue)}};
}

// Close to the input table but not the same: "append" exists only here, while "trigger" and
// "reuse" on an output line are unknown keys.
Table OutputKeys(OutputCard& c) {
  return {{"target", Txt(&c.target)},     {"type", AdapterType(&c.targetType)},
          {"delete", Num(&c.deleteMode)}, {"append", Num(&c.append)},
          {"backup", Txt(&c.backup)},     {"retries", Num(&c.retries)},
          {"retrysecs", Num(&c.retrySecs)}, {"rollback", Num(&c.rollback)},
          {"fetch", Num(&c.fetchUnit)},   {"mode", Num(&c.mode)},
          {"warningsfail", Num(&c.warningsFail)}, {"scope", Num(&c.scope)},
          {"override", Num(&c.overrideFlags)}, {"evalue", Num(&c.eValue)}};
}

// A word of the description as a fault quotes it: control characters and
// a UTF-8 byte-order mark (which an editor may put before the first word,
// where it would look like nothing) are shown as \xNN, so that the word
// quoted shows why it was not known.
std::string Shown(const std::string& word) {
  static const std::string kBom = "\xEF\xBB\xBF";
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and other UTF-8 text passes through
    // unchanged.
    const auto c = static_cast<unsigned char>(word[i]);
    // Near the end of the word compare sees fewer than three bytes and finds them unequal, so it
    // does not read past the end.
    const bool bom = word.compare(i, kBom.size(), kBom) == 0;
    if (c >= 0x20 && c != 0x7f && !bom) {
      out += word[i];
      continue;
    }
    const size_t n = bom ? kBom.size() : 1;
    for (size_t k = 0; k < n; ++k) {
      // Room for the backslash, the x, two digits and the closing zero byte.
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(word[i + k]));
      out += hex;
    }
    // The loop's own ++i steps over the last byte: a mark of three bytes adds 2 here.
    i += n - 1;
  }
  return out;
}

// What a key with a narrow range takes, for its fault.
std::string Expected(const std::string& key) {
  // Looked up by key alone, so a hint has to fit each record that has the key, as "type" does for
  // input and output. "delay" is one number on a watch but three on a time line, and gets no hint.
  // The ranges repeat those in the key tables and AdapterType; change both together.
  if (key == "priority") return " (1 lowest to 5 highest)";
  if (key == "unit") return " (1 minutes, 2 hours, 3 days, 4 seconds; 0 without a time trigger)";
  if (key == "expiryunit") return " (0 hours, 1 minutes, 2 seconds)";
  if (key == "onthe") return " (hour,minute,second: hour 0 to 23, minute and second 0 to 59)";
  if (key == "type") return " (0 file, 5 database, 6 application, 100 to 105 an adapter)";
  if (key == "options") return " (flags: 0x1 once, 0x10 all or none)";
  if (key == "skipbusy") return " (0 or 1)";
  if (key == "omithours") return " (flags: bit 0 the hour from 0:00 to bit 23 the hour from 23:00)";
  if (key == "omitdays") return " (flags: bit 0 Monday to bit 6 Sunday)";
  return "";
}

// Stops at the first fault; the fields set before it keep their new values, and ParseQslText then
// discards the whole file.
bool Apply(const Table& table, const Pairs& pairs, std::string* error) {
  for (const auto& [key, value] : pairs) {
    auto it = table.find(key);
    if (it == table.end()) return *error = "unknown key '" + Shown(key) + "'", false;
    if (!it->second(value)) return *error = "bad value for '" + Shown(key) + "'" + Expected(key), false;
  }
  return true;
}

// Applies one record line to the file being built.
bool Record(const std::string& word, const Pairs& pairs, QslFile* f,
            std::string* error) {
  // Checked before the order of records, so a misspelt word is called unknown and not misplaced. A
  // new record kind needs an entry here and a branch below, or it would be taken for an output.
  static const char* const kWords[] = {"section", "watch", "time", "exec",
                                       "input", "output"};
  if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
    std::string why = "unknown record '" + Shown(word) + "'";
    // True when the word starts with the mark. ParseQslText does not skip the mark, so even a
    // comment line behind one ends up here.
    if (word.rfind("\xEF\xBB\xBF", 0) == 0)
      why += " (the line starts with a UTF-8 byte-order mark; write the description without one)";
    return *error = why, false;
  }
  if (word == "section") {
    f->sections.emplace_back();
    return Apply(SectionKeys(f->sections.back()), pairs, error);
  }
  if (f->sections.empty()) return *error = "'" + word + "' before any section", false;
  Section& s = f->sections.back();
  if (word == "watch") {
    s.watches.emplace_back();
    return Apply(WatchKeys(s.watches.back()), pairs, error);
  }
  if (s.watches.empty()) return *error = "'" + word + "' before any watch", false;
  Watch& w = s.watches.back();
  // A watch has one time trigger and one set of exec settings, so a second time or exec line
  // changes just the keys it names, while each input or output line adds a new card.
  if (word == "time") return Apply(TimeKeys(w.tt), pairs, error);
  if (word == "exec") return Apply(ExecKeys(w.eo), pairs, error);
  if (word == "input") {
    w.inputs.emplace_back();
    return Apply(InputKeys(w.inputs.back()), pairs, error);
  }
  // Only "output" is left here, as kWords let no other word through.
  w.outputs.emplace_back();
  return Apply(OutputKeys(w.outputs.back()), pairs, error);
}

}  // namespace

// Builds the result in a local file and moves it to *out at the very end, so on a fault *out is
// untouched and only *error is set.
bool ParseQslText(const std::string& text, QslFile* out, std::string* error) {
  QslFile f;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines count too, so the number in a fault matches what an editor shows.
    ++number;
    // Takes off the carriage return of a CRLF line end, which would otherwise join the last
    // unquoted value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // A '#' starts a comment only as the first character after blanks; further on it belongs to a
    // key or value.
    if (first == std::string::npos || line[first] == '#') continue;
    std::string word, why;
    Pairs pairs;
    if (!Tokenize(line, &word, &pairs, &why) || !Record(word, pairs, &f, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
  }
  *out = std::move(f);
  return true;
}

// Gives each watch at most two lines: one on what is wrong with its time trigger, and one when
// nothing else can start it either.
std::vector<std::string> NeverRunWarnings(const QslFile& file) {
  std::vector<std::string> said;
  for (size_t si = 0; si < file.sections.size(); ++si) {
    const std::vector<Watch>& watches = file.sections[si].watches;
    for (size_t wi = 0; wi < watches.size(); ++wi) {
      const Watch& w = watches[wi];
      const TimeTrigger& t = w.tt;
      const std::string who = "section " + std::to_string(si + 1) + ", watch " + std::to_string(wi + 1) + " (map " +
                              w.mapFile + "): ";
      const bool once = (t.options & 0x1) != 0;
      const bool knownUnit = t.unit >= 1 && t.unit <= 4;
      // The server clears the interval and options of a trigger that is off.
      const bool timed = t.on != 0 && (once || (t.interval != 0 && knownUnit));
      // Run times stop at "never" when every day, or every hour of a
      // trigger that is not daily, is left out; exactly "once" skips nothing.
      std::string leftOut;
      // Only options of exactly 0x1 escape this check: with omitdays=0x7F, options 0x11 is still
      // reported.
      if (timed && t.options != 0x1) {
        if ((t.omitDays & 0x7fu) == 0x7fu) leftOut = "every day of the week";
        else if (t.unit != 3 && (t.omitHours & 0xffffffu) == 0xffffffu) leftOut = "every hour of the day";
      }
      // The first case that fits is the one reported: on=0 with interval=5 and unit=0 is said to
      // be off, and its unit is not mentioned. A trigger that is off with no interval and no once
      // flag gets no line.
      if (t.on == 0 && (once || t.interval != 0))
        said.push_back(who + "its time trigger " +
                       (once ? std::string("is set to run once")
                             : "has interval " + std::to_string(t.interval) + " with unit " + std::to_string(t.unit)) +
                       " but is off (on=0), which clears it: it is no time trigger");
      else if (!leftOut.empty())
        said.push_back(who + "its time trigger leaves out " + leftOut + ": it never comes due");
      else if (!once && t.interval != 0 && !knownUnit)
        said.push_back(who + "its time trigger has interval " + std::to_string(t.interval) + " with unit " +
                       std::to_string(t.unit) +
                       ", which is no unit (1 minutes, 2 hours, 3 days, 4 seconds): it is no time trigger");
      else if (!once && t.interval == 0 && t.on != 0)
        said.push_back(who + "its time trigger is on with interval 0: it is no time trigger");
      bool trigger = false;
      for (const InputCard& c : w.inputs) trigger = trigger || c.trigger != 0;
      // With on=1, interval=0 and no trigger input, this line follows the one about the interval;
      // with a trigger input that one stands alone, as the watch can still run.
      if (!trigger && !timed)
        said.push_back(who + "no input is a trigger (trigger=1) and it has no time trigger: the watch never runs");
      else if (!trigger && !leftOut.empty())
        said.push_back(who +
                       "no input is a trigger (trigger=1) and its time trigger never comes due: the watch never runs");
    }
  }
  return said;
}

}  // namespace qrx::qsl
