// Splitting option texts into arguments, in place: the plain form (blanks,
// quotes with doubled quotes inside) and the XML form (one argument per
// element name, then its content or its nested elements); and joining
// arguments back into an option text. A quoted word and an element's content
// are values: the option engine never reads them as options, so that a value
// (an event's file name, say) that starts with '-' stays the value it is.
#include <ctype.h>
#include <string.h>

#include <string>

#include "flags.h"
#include "flags_internal.h"

namespace {

bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

struct ArgSink {
  char** argv;
  int* lengths;
  int max;
  unsigned char* values = nullptr;  // per argument: 1 when it is a value only
  int found = 0;
  void Add(char* arg, int len, bool value = false) {
    if (found < max) {
      if (argv) argv[found] = arg;
      if (lengths) lengths[found] = len;
      if (values) values[found] = value ? 1 : 0;
    }
    ++found;
  }
  int Finish() {
    const int kept = found < max ? found : max;
    if (argv) argv[kept] = nullptr;
    return found;
  }
};

int SplitPlain(char* text, int length, ArgSink& sink) {
  int i = 0;
  while (i < length) {
    while (i < length && IsBlank(text[i])) ++i;
    if (i >= length) break;
    char* out = text + i;
    int w = 0;
    bool quoted = false;
    if (text[i] == '"' || text[i] == '\'') {
      quoted = true;
      const char q = text[i++];
      while (i < length) {
        if (text[i] == q) {
          if (i + 1 < length && text[i + 1] == q) {
            out[w++] = q;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out[w++] = text[i++];
      }
    } else {
      while (i < length && !IsBlank(text[i])) out[w++] = text[i++];
    }
    // Terminate in place: an unquoted argument on its separator (skipped
    // after), a quoted one on the bytes its quotes freed.
    if (out + w < text + length) out[w] = '\0';
    if (!quoted && i < length) ++i;
    sink.Add(out, w, quoted);
  }
  return sink.Finish();
}

// Finds "</tag>" in [from, end); null when absent.
char* FindClose(char* from, char* end, const char* tag, size_t tagLen) {
  for (char* p = from; p + tagLen + 3 <= end; ++p) {
    if (p[0] == '<' && p[1] == '/' && memcmp(p + 2, tag, tagLen) == 0 && p[2 + tagLen] == '>')
      return p;
  }
  return nullptr;
}

bool HoldsElement(const char* from, const char* end) {
  return memchr(from, '<', static_cast<size_t>(end - from)) != nullptr;
}

// Returns false when an element is not closed (the scan stops there).
bool SplitXml(char* from, char* end, ArgSink& sink) {
  char* p = from;
  while (p < end) {
    char* open = static_cast<char*>(memchr(p, '<', static_cast<size_t>(end - p)));
    if (open == nullptr) return true;
    char* gt = static_cast<char*>(memchr(open, '>', static_cast<size_t>(end - open)));
    if (gt == nullptr) return false;
    char* tag = open + 1;
    if (gt > tag && gt[-1] == '/') {  // empty element
      *open = '-';
      gt[-1] = '\0';
      sink.Add(open, static_cast<int>(gt - 1 - open));
      p = gt + 1;
      continue;
    }
    const size_t tagLen = static_cast<size_t>(gt - tag);
    std::string name(tag, tagLen);
    char* close = FindClose(gt + 1, end, name.c_str(), tagLen);
    if (close == nullptr) return false;
    *open = '-';
    *gt = '\0';
    sink.Add(open, static_cast<int>(tagLen + 1));
    char* content = gt + 1;
    char* after = close + tagLen + 3;
    if (HoldsElement(content, close)) {
      if (!SplitXml(content, close, sink)) return false;
    } else {
      *close = '\0';
      sink.Add(content, static_cast<int>(close - content), true);
    }
    p = after;
  }
  return true;
}

}  // namespace

int SplitOptionWords(char* text, int length, bool xml, char** argv, int* lengths, unsigned char* values,
                     int max) {
  if (text == nullptr) return 0;
  ArgSink sink{argv, lengths, max, values};
  if (length < 0) length = static_cast<int>(strlen(text));
  if (xml) {
    SplitXml(text, text + length, sink);
    return sink.Finish();
  }
  return SplitPlain(text, length, sink);
}

extern "C" {

QRX_EXPORT int MakeArgV(char* text, char** argv, int max) {
  if (text == nullptr) return 0;
  ArgSink sink{argv, nullptr, max};
  return SplitPlain(text, static_cast<int>(strlen(text)), sink);
}

QRX_EXPORT int MakeArgVBin(char* text, int length, char** argv, int* lengths, int max) {
  if (text == nullptr) return 0;
  ArgSink sink{argv, lengths, max};
  return SplitPlain(text, length < 0 ? static_cast<int>(strlen(text)) : length, sink);
}

QRX_EXPORT int MakeArgV_XML(char* text, char** argv, int max) {
  if (text == nullptr) return 0;
  ArgSink sink{argv, nullptr, max};
  SplitXml(text, text + strlen(text), sink);
  return sink.Finish();
}

QRX_EXPORT int MakeArgVBin_XML(char* text, int length, char** argv, int* lengths, int max) {
  if (text == nullptr) return 0;
  ArgSink sink{argv, lengths, max};
  SplitXml(text, text + (length < 0 ? static_cast<int>(strlen(text)) : length), sink);
  return sink.Finish();
}

QRX_EXPORT int IsXMLCommand(const char* text) {
  return text ? IsXMLCommandBin(text, static_cast<int>(strlen(text))) : 0;
}

QRX_EXPORT int IsXMLCommandBin(const char* text, int length) {
  if (text == nullptr) return 0;
  for (int i = 0; i < length; ++i) {
    if (IsBlank(text[i])) continue;
    return text[i] == '<' ? 1 : 0;
  }
  return 0;
}

QRX_EXPORT int MakeCmdLine(char* buffer, int size, char** argv) {
  if (buffer == nullptr || size <= 0) return 0;
  std::string line;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
    std::string item = argv[i];
    if (item.find(' ') != std::string::npos || (!item.empty() && (item[0] == '"' || item[0] == '\''))) {
      size_t dq = 0, sq = 0;
      for (char c : item) {
        dq += c == '"';
        sq += c == '\'';
      }
      const char q = (dq == 0 && sq == 0) ? '"' : (dq <= sq ? '"' : '\'');
      std::string quoted(1, q);
      for (char c : item) {
        quoted += c;
        if (c == q) quoted += c;
      }
      quoted += q;
      item = quoted;
    }
    const size_t need = line.size() + (line.empty() ? 0 : 1) + item.size();
    if (need + 1 > static_cast<size_t>(size)) continue;
    if (!line.empty()) line += ' ';
    line += item;
  }
  memcpy(buffer, line.c_str(), line.size() + 1);
  return static_cast<int>(line.size());
}

}  // extern "C"
