// The program's password scrambler and the XML entity table it escapes its
// output with. The scrambler is a keyless, reversible transform that keeps
// passwords from being read at a glance in query files; it is not a cipher.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qdq/blocks.h"

namespace {

struct XmlSub {
  char c;
  char entity[11];
  int length;
};

// stXMLSubs: tried in this order.
constexpr XmlSub stXMLSubs[] = {
    {'&', "&amp;", 5}, {'>', "&gt;", 4},     {'<', "&lt;", 4},
    {'\'', "&apos;", 6}, {'"', "&quot;", 6}, {'\x7f', "&#x7F;", 6},
};

constexpr int kWorkArea = 128;

std::string Escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    const XmlSub* hit = nullptr;
    for (const XmlSub& s : stXMLSubs)
      if (*p == s.c) {
        hit = &s;
        break;
      }
    if (hit)
      out.append(hit->entity, static_cast<size_t>(hit->length));
    else
      out += *p;
  }
  return out;
}

std::string Unescape(const char* text) {
  std::string out;
  for (const char* p = text; *p;) {
    const XmlSub* hit = nullptr;
    if (*p == '&')
      for (const XmlSub& s : stXMLSubs)
        if (std::strncmp(p, s.entity, static_cast<size_t>(s.length)) == 0) {
          hit = &s;
          break;
        }
    if (hit) {
      out += hit->c;
      p += hit->length;
    } else {
      out += *p++;
    }
  }
  return out;
}

// The substitution works on the 95 printable characters: c -> (c * 37 + 11)
// mod 95 over their indices. 37 is prime to 95, so the map is one to one.
constexpr int kPrintable = 95;

char Substitute(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7e) return c;
  return static_cast<char>(0x20 + ((u - 0x20) * 37 + 11) % kPrintable);
}

char Restore(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u > 0x7e) return c;
  // 18 is the inverse of 37 modulo 95 (37 * 18 = 666 = 7 * 95 + 1).
  int i = ((u - 0x20) - 11 + kPrintable) % kPrintable;
  return static_cast<char>(0x20 + (i * 18) % kPrintable);
}

// The fixed order: the characters at even positions first, then those at
// odd positions from the last one back.
std::string Reorder(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) out += s[i];
  for (size_t i = s.size(); i-- > 0;)
    if (i % 2 == 1) out += s[i];
  return out;
}

std::string Unorder(const std::string& s) {
  std::string out(s.size(), '\0');
  size_t k = 0;
  for (size_t i = 0; i < s.size(); i += 2) out[i] = s[k++];
  for (size_t i = s.size(); i-- > 0;)
    if (i % 2 == 1) out[i] = s[k++];
  return out;
}

int CopyBack(char* text, const std::string& result) {
  if (result.size() + 1 > kWorkArea) return -1;
  std::memcpy(text, result.c_str(), result.size() + 1);
  return 0;
}

}  // namespace

namespace qdq {
std::string XmlEscape(const char* text) { return Escape(text); }
}  // namespace qdq

QDQ_API int SubXMLChars(char* text) { return text ? CopyBack(text, Escape(text)) : 0; }

QDQ_API int SubXMLSubs(char* text) { return text ? CopyBack(text, Unescape(text)) : 0; }

QDQ_API int EncodePassword(const char* in, char* out) {
  std::string pw = in ? in : "";
  if (pw.size() > QDQ_PASSWORD_MAX) {
    out[0] = '\0';
    return -1;
  }
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(pw.size()));
  std::string s = Reorder(digits + pw);
  for (char& c : s) c = Substitute(c);
  std::string escaped = Escape(("#" + s).c_str());
  std::memcpy(out, escaped.c_str(), escaped.size() + 1);
  return 0;
}

// The older form (no leading '#') was only reordered. The three-digit length
// is checked against what follows, so a damaged text gives an empty password
// instead of a wrong one.
QDQ_API int DecodePassword(const char* in, char* out) {
  std::string s = Unescape(in ? in : "");
  bool scrambled = !s.empty() && s[0] == '#';
  if (scrambled) s.erase(0, 1);
  if (scrambled)
    for (char& c : s) c = Restore(c);
  s = Unorder(s);
  std::string pw;
  if (s.size() >= 3 && std::to_string(std::atoi(s.substr(0, 3).c_str())).size() <= 3 &&
      static_cast<size_t>(std::atoi(s.substr(0, 3).c_str())) == s.size() - 3)
    pw = s.substr(3);
  std::memcpy(out, pw.c_str(), pw.size() + 1);
  return 0;
}
