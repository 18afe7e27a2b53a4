// Tag-balance check of the validator stand-ins (see xmlcheck.h).
#include "xmlcheck.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qrx::validators {

namespace {

// Counts the newlines before at, plus one. The bound on the text's size lets callers pass t.size()
// for a fault found at the end.
int LineAt(const std::string& t, size_t at) {
  int line = 1;
  for (size_t i = 0; i < at && i < t.size(); ++i) line += t[i] == '\n';
  return line;
}

std::string Fail(const std::string& t, size_t at, const std::string& what) {
  return "line " + std::to_string(LineAt(t, at)) + ": " + what;
}

// Skips a construct that is not an element, starting at '<'; npos when it
// does not end.
size_t SkipSpecial(const std::string& t, size_t at) {
  // Order matters: "<!" would also match comments and CDATA and end them at their first '>'. "<!--
  // a>b -->" must run to "-->".
  struct Pair {
    const char* open;
    const char* close;
  } pairs[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};
  for (const Pair& p : pairs) {
    if (t.compare(at, std::strlen(p.open), p.open) != 0) continue;
    size_t end = t.find(p.close, at + std::strlen(p.open));
    return end == std::string::npos ? end : end + std::strlen(p.close);
  }
  // An unchanged position tells the caller that an ordinary tag starts here.
  return at;
}

}  // namespace

// Walks the text once, keeping the names of unclosed elements on a stack. For "<a><b/></a>", a is
// pushed, b is not, and "/a" pops a.
std::string CheckMarkup(const std::string& t) {
  std::vector<std::string> open;
  bool rootSeen = false;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '<') {
      if (open.empty() && !std::isspace(static_cast<unsigned char>(t[i])))
        return Fail(t, i, "text outside the root element");
      ++i;
      continue;
    }
    size_t skipped = SkipSpecial(t, i);
    if (skipped == std::string::npos) return Fail(t, i, "unterminated markup");
    if (skipped != i) {
      i = skipped;
      continue;
    }
    size_t end = t.find('>', i);
    if (end == std::string::npos) return Fail(t, i, "unterminated tag");
    std::string tag = t.substr(i + 1, end - i - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    bool empty = !tag.empty() && tag.back() == '/';
    size_t from = closing ? 1 : 0;
    // The search starts after a leading slash, so "/item " stops at 5 and gives the four
    // characters "item".
    size_t stop = tag.find_first_of(" \t\r\n/", from);
    std::string name = tag.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
    if (name.empty()) return Fail(t, i, "tag without a name");
    if (closing) {
      if (open.empty() || open.back() != name) return Fail(t, i, "unexpected end tag </" + name + ">");
      open.pop_back();
    } else {
      // An empty stack after a root was seen means that the root is already closed, or was an
      // empty element.
      if (open.empty() && rootSeen) return Fail(t, i, "second root element <" + name + ">");
      rootSeen = true;
      if (!empty) open.push_back(name);
    }
    i = end + 1;
  }
  if (!open.empty()) return Fail(t, t.size(), "element <" + open.back() + "> not closed");
  if (!rootSeen) return Fail(t, 0, "no root element");
  return "";
}

void ValidateRecord(EXITPARAM* ep, const char* who) {
  const char* data = static_cast<const char*>(ep->lpDataToApp);
  // strnlen keeps the read within dwToLen when no NUL is present. Null data becomes empty text,
  // which fails with "no root element".
  std::string text = data ? std::string(data, strnlen(data, ep->dwToLen)) : "";
  std::string why = CheckMarkup(text);
  if (why.empty()) {
    ep->nReturn = 0;
    return;
  }
  why = std::string(who) + ": " + why;
  ep->nReturn = -1;
  ExitParamSetMessage(ep, why.c_str());
  char* copy = static_cast<char*>(std::malloc(why.size() + 1));
  // The failure is already recorded in nReturn and the message, so only the copy is lost.
  if (copy == nullptr) return;
  std::memcpy(copy, why.c_str(), why.size() + 1);
  ep->lpDataFromApp = copy;
  // The length leaves out the terminating NUL that was copied.
  ep->dwFromLen = uint32_t(why.size());
}

}  // namespace qrx::validators
