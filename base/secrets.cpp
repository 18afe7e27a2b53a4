// Masking of secrets in command and connection texts (see base/secrets.h).
#include "base/secrets.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

// The one table of password options of every adapter. -pw is the queue
// adapters' password option, -pwd and -password those of database command
// texts, -pass and its short -p the e-mail adapters'. A word most adapters
// read as something else is a password only on the cards of the adapters
// named with it: -P is the socket adapter's port and the Oracle-queue
// adapter's priority.
constexpr int kEveryAdapter = -1;
constexpr int kMailAdapter = 100;
constexpr int kSocketAdapter = 101;
struct SecretWord {
  std::string_view word;
  int adapter;  // the card type whose password it is, or kEveryAdapter
};
constexpr SecretWord kSecretTable[] = {{"-PASS", kEveryAdapter},   {"-P", kMailAdapter},
                                       {"-SECRET", kEveryAdapter}, {"-PW", kEveryAdapter},
                                       {"-PWD", kEveryAdapter},    {"-PASSWORD", kEveryAdapter}};
// The card types whose options this system knows (the file, database and
// application cards and its own adapters): for a type outside them, every
// word of the table is a password, as for a text whose card is not known.
bool KnownAdapter(int type) { return type == 0 || type == 5 || type == 6 || (type >= 100 && type <= 104); }

// The words that are passwords on a card of adapter type `type`, or on any
// card when the type is not known (kEveryAdapter).
std::vector<std::string_view> SecretWordsOf(int type) {
  std::vector<std::string_view> words;
  for (const SecretWord& w : kSecretTable)
    if (w.adapter == kEveryAdapter || w.adapter == type || type == kEveryAdapter || !KnownAdapter(type))
      words.push_back(w.word);
  return words;
}
const std::string_view kSecretTags[] = {"pass", "p", "secret"};

// Words whose value the server writes onto an event's command line for the
// run that takes it over, and no one may read: -MEM is the address in this
// process of the socket listener's list of handed-over connections. A
// shown text carries a placeholder instead (a raw address is a gift to
// whoever attacks the process); the run reads the line itself, never a
// shown copy. The listener writes the word on its own, so only a word
// standing alone takes a value here, and an option merely beginning with
// it on some other card is left as it is.
constexpr SecretWord kHandOverTable[] = {{"-MEM", kSocketAdapter}};

// How a reader treats quotes: some open a run at a quote anywhere in a word,
// others only at a word's start, ending the word at the closing quote (the
// option engine of the mail adapters), so that a word like o'brien is a
// word of its own for them and a run to the end for the first.
enum class Quotes { kAnywhere, kAtStart };

// The end of the token at s[i] read with quotes at its start only: a quoted
// run up to its closing quote (a doubled quote stays inside; an unclosed one
// runs to the end), else up to one of `blanks`.
size_t TokenEndQuotedAtStart(std::string_view s, size_t i, std::string_view blanks) {
  if (s[i] != '"' && s[i] != '\'') {
    while (i < s.size() && blanks.find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  const char quote = s[i++];
  for (; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    if (i + 1 < s.size() && s[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return i;
}

// The end of the token at s[i], as the adapters' command readers split: up
// to one of `blanks`, where a quote opens a run that keeps blanks up to its
// closing quote (so a doubled quote stays inside), and an unclosed one runs
// to the end.
size_t TokenEnd(std::string_view s, size_t i, std::string_view blanks, Quotes quotes) {
  if (quotes == Quotes::kAtStart) return TokenEndQuotedAtStart(s, i, blanks);
  char quote = 0;
  for (; i < s.size(); ++i) {
    if (quote != 0) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (blanks.find(s[i]) != std::string_view::npos) {
      break;
    }
  }
  return i;
}

bool StartsWithNoCase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && Upper(text.substr(0, word.size())) == Upper(word);
}

// How a token stands to an option word: the word itself, the word with a
// value joined to it, or neither. "-P" alone begins too many other options
// (-PORT, -PRIORITY, -PKT) to be read as joined.
enum class Stand { kNone, kWord, kJoined };

Stand StandOf(std::string_view token, std::string_view word) {
  if (!StartsWithNoCase(token, word)) return Stand::kNone;
  if (token.size() == word.size()) return Stand::kWord;
  return word.size() > 2 ? Stand::kJoined : Stand::kNone;
}

// Masks the values of the options `words` in one pass over the tokens: a
// token that is one of the words masks the next token; else one that
// begins with one of them has its joined value masked after the longest.
void MaskValuesSplitAt(std::string& s, const std::string_view* words, size_t count, std::string_view blanks,
                       Quotes quotes, bool readJoined) {
  bool maskNext = false;
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && blanks.find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size()) break;
    const size_t end = TokenEnd(s, i, blanks, quotes);
    const std::string_view token = std::string_view(s).substr(i, end - i);
    if (maskNext) {
      s.replace(i, end - i, end - i, '*');
      maskNext = false;
      i = end;
      continue;
    }
    size_t joined = 0;
    for (size_t w = 0; w < count; ++w) {
      const Stand stand = StandOf(token, words[w]);
      if (stand == Stand::kWord) maskNext = true;
      if (stand == Stand::kJoined && readJoined) joined = std::max(joined, words[w].size());
    }
    if (!maskNext && joined != 0) s.replace(i + joined, end - i - joined, end - i - joined, '*');
    i = end;
  }
}

// Readers split at different blanks (the message-queue adapter at spaces
// only, the others at any white space) and read quotes differently. The text
// is masked every way and what any way masks stays masked, so no reader's
// word escapes.
void MaskValues(std::string& s, const std::string_view* words, size_t count, bool readJoined = true) {
  const std::string plain = s;
  for (std::string_view blanks : {kWhiteSpace, std::string_view(" ")}) {
    for (Quotes quotes : {Quotes::kAnywhere, Quotes::kAtStart}) {
      std::string read = plain;
      MaskValuesSplitAt(read, words, count, blanks, quotes, readJoined);
      for (size_t i = 0; i < s.size(); ++i)
        if (read[i] == '*' && plain[i] != '*') s[i] = '*';
    }
  }
}

// The hand-over words of a card of adapter type `type` (all of them when
// the type is not known).
std::vector<std::string_view> HandOverWordsOf(int type) {
  std::vector<std::string_view> words;
  for (const SecretWord& w : kHandOverTable)
    if (w.adapter == type || type == kEveryAdapter || !KnownAdapter(type)) words.push_back(w.word);
  return words;
}

// Plain form: every secret word's value, on its own or joined, and every
// hand-over word's value.
void MaskOptionValues(std::string& s, int type = kEveryAdapter) {
  const std::vector<std::string_view> words = SecretWordsOf(type);
  MaskValues(s, words.data(), words.size());
  const std::vector<std::string_view> handOver = HandOverWordsOf(type);
  MaskValues(s, handOver.data(), handOver.size(), false);
}

}  // namespace

void MaskOptionValue(std::string& text, std::string_view word) { MaskValues(text, &word, 1); }

bool IsSecretOption(std::string_view token) {
  for (const SecretWord& w : kSecretTable)
    if (StandOf(token, w.word) != Stand::kNone) return true;
  return false;
}

namespace {

// XML form: the content of <pass>...</pass> and its kin; an element left
// open is masked to the end of the text.
void MaskSecretElements(std::string& s) {
  for (std::string_view tag : kSecretTags) {
    const std::string upper = Upper(s);  // afresh: what an earlier tag masked holds no tags
    const std::string open = "<" + Upper(tag) + ">", close = "</" + Upper(tag) + ">";
    for (size_t at = upper.find(open); at != std::string::npos; at = upper.find(open, at)) {
      const size_t start = at + open.size();
      const size_t stop = std::min(upper.find(close, start), s.size());
      s.replace(start, stop - start, stop - start, '*');
      at = stop;
    }
  }
}

// How a connection text's password is hidden: by "****" where the text is
// shown on its own, or one '*' per character where the text must keep its
// length (a log line whose pieces are placed by their offsets, a caller that
// reads on after the masked part).
enum class Cover { kFixed, kPerCharacter };

void Hide(std::string& s, size_t from, size_t count, Cover cover) {
  if (cover == Cover::kFixed) s.replace(from, count, "****");
  else s.replace(from, count, count, '*');
}

// Every "scheme://user:password@host" address in the text, wherever it
// stands.
void MaskAddressPasswords(std::string& s, Cover cover) {
  for (size_t scheme = s.find("://"); scheme != std::string::npos; scheme = s.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = s.find_first_of("/?#", start);
    const size_t blank = s.find_first_of(kWhiteSpace, start);
    end = std::min(end, blank);
    const size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
    if (at == std::string::npos || at < start) continue;
    const size_t colon = s.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    Hide(s, colon + 1, at - colon - 1, cover);
    scheme = colon;
  }
}

// The keys of connection settings whose value is a password.
const std::string_view kSecretSettings[] = {"PASSWORD=", "PWD="};

void MaskPasswordSettings(std::string& s, Cover cover) {
  for (std::string_view key : kSecretSettings) {
    std::string upper = Upper(s);
    for (size_t at = upper.find(key); at != std::string::npos; at = upper.find(key, at + 1)) {
      const size_t value = at + key.size();
      size_t end = s.find_first_of(" \t\r\n&;", value);
      if (end == std::string::npos) end = s.size();
      Hide(s, value, end - value, cover);
      Hide(upper, value, end - value, cover);
    }
  }
}

}  // namespace

std::string MaskCardSecrets(std::string_view text, int adapterType) {
  std::string s(text);
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first != std::string::npos && s[first] == '<') MaskSecretElements(s);
  else MaskOptionValues(s, adapterType);
  MaskAddressPasswords(s, Cover::kFixed);
  MaskPasswordSettings(s, Cover::kFixed);
  return s;
}

std::string MaskSecrets(std::string_view text) { return MaskCardSecrets(text, kEveryAdapter); }

std::string MaskSecretsKeepingLength(std::string_view text) {
  std::string s(text);
  MaskSecretElements(s);
  MaskOptionValues(s);
  MaskAddressPasswords(s, Cover::kPerCharacter);
  MaskPasswordSettings(s, Cover::kPerCharacter);
  return s;
}

std::string MaskLinesKeepingLength(std::string_view text, const std::vector<size_t>& lineEnds) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t end : lineEnds) {
    if (end < from || end >= text.size()) continue;
    out += MaskSecretsKeepingLength(text.substr(from, end - from));
    out += text[end];
    from = end + 1;
  }
  out += MaskSecretsKeepingLength(text.substr(from));
  return out;
}

std::string MaskSecrets(const char* text) {
  return text == nullptr ? std::string() : MaskSecrets(std::string_view(text));
}

}  // namespace base
