// Conversions between the parser library's XML characters and byte texts
// in the local code page, owned by std::string / RAII.
#pragma once

#include <string>

#include <xercesc/util/XMLString.hpp>

namespace xmlcard {

// XML characters as a byte text in the local code page ("" for null).
inline std::string toLocal(const XMLCh* s) {
  if (!s) return {};
  char* c = xercesc::XMLString::transcode(s);
  std::string out = c ? c : "";
  xercesc::XMLString::release(&c);
  return out;
}

// s == t for a terminated t, in one pass: no length of t measured first
// (lookups compare names on every event).
template <typename C>
inline bool sameText(const std::basic_string<C>& s, const C* t) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i)
    if (s[i] != t[i] || t[i] == 0) return false;
  return t[n] == 0;
}

// A byte text as XML characters, released with the object.
class XmlChars {
 public:
  explicit XmlChars(const std::string& s) : p_(xercesc::XMLString::transcode(s.c_str())) {}
  ~XmlChars() { xercesc::XMLString::release(&p_); }
  XmlChars(const XmlChars&) = delete;
  XmlChars& operator=(const XmlChars&) = delete;
  const XMLCh* get() const { return p_; }

 private:
  XMLCh* p_;
};

}  // namespace xmlcard
