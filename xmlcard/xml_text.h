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
