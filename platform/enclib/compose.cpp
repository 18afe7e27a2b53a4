// MIME composition for outbound mail: single parts, base64 attachments and
// multipart/mixed bodies, each returned as one malloc'ed text.
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/enclib.h"

namespace {

constexpr size_t kBase64Line = 76;     // characters per encoded line (RFC 2045)
constexpr size_t kSmtpLineMax = 998;   // longest line SMTP carries (RFC 5321)

int Hand(const std::string& text, char** out) {
  *out = static_cast<char*>(malloc(text.size() + 1));
  if (*out == nullptr) return -1;
  memcpy(*out, text.c_str(), text.size() + 1);
  return 0;
}

void AppendLine(std::string& to, const char* line) {
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  to.append(line, n);
  to += "\r\n";
}

void AppendBase64(std::string& to, const unsigned char* data, size_t length) {
  const size_t chunk = kBase64Line / 4 * 3;
  unsigned char encoded[kBase64Line + 1];
  for (size_t at = 0; at < length; at += chunk) {
    const size_t n = length - at < chunk ? length - at : chunk;
    const int k = EVP_EncodeBlock(encoded, data + at, static_cast<int>(n));
    to.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(k));
    to += "\r\n";
  }
}

// The transfer encoding plain text needs: "7bit", "8bit", or "base64" for
// data SMTP would damage.
const char* EncodingOf(const unsigned char* data, size_t length) {
  bool eight = false;
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = data[i];
    if (c == '\n') {
      run = 0;
      continue;
    }
    if (c == 0 || (c == '\r' && (i + 1 >= length || data[i + 1] != '\n'))) return "base64";
    if (c != '\r' && ++run > kSmtpLineMax) return "base64";
    if (c & 0x80) eight = true;
  }
  return eight ? "8bit" : "7bit";
}

bool HasHeader(const char* const* lines, int count, const char* name) {
  const size_t n = strlen(name);
  for (int i = 0; i < count; ++i)
    if (lines[i] != nullptr && strncasecmp(lines[i], name, n) == 0) return true;
  return false;
}

// A file name fit for a quoted header parameter.
std::string SafeName(const char* name) {
  std::string out;
  for (const char* p = name ? name : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') continue;
    out += static_cast<char>(c);
  }
  return out;
}

bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A file-name parameter with the "; " before it: quoted as it is when the
// name is US-ASCII, else encoded as RFC 2231 writes it (charset,
// percent-encoded bytes) on lines of its own, in continuations of about 60
// characters (a character never split), so that no header line grows past
// what SMTP carries.
std::string NameParameter(const char* parameter, const std::string& name) {
  bool eight = false;
  for (char c : name) eight = eight || (static_cast<unsigned char>(c) & 0x80) != 0;
  if (!eight) return std::string("; ") + parameter + "=\"" + name + "\"";
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded = IsUtf8(name) ? "utf-8''" : "unknown-8bit''";
  std::vector<std::string> pieces;
  for (unsigned char c : name) {
    std::string one(1, static_cast<char>(c));
    // attribute-char of RFC 2231: US-ASCII but controls, blanks and tspecials, '*', '\'' and '%'.
    if (c >= 0x80 || c <= 0x20 || strchr("()<>@,;:\\\"/[]?=*'%", c) != nullptr)
      one = std::string("%") + kHex[c >> 4] + kHex[c & 15];
    // A character's bytes stay in one continuation.
    const bool continues = (c & 0xC0) == 0x80;
    if (!continues && encoded.size() + one.size() > 54) {
      pieces.push_back(encoded);
      encoded.clear();
    }
    encoded += one;
  }
  pieces.push_back(encoded);
  if (pieces.size() == 1) return std::string(";\r\n ") + parameter + "*=" + pieces[0];
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i)
    out += ";\r\n " + std::string(parameter) + "*" + std::to_string(i) + "*=" + pieces[i];
  return out;
}

}  // namespace

extern "C" {

QRX_EXPORT int ComposeMIMEObject(const char* const* headerLines, int headerCount, const void* data,
                                 size_t length, int flags, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (flags != 0 || headerCount < 0 || (headerCount > 0 && headerLines == nullptr) ||
      (data == nullptr && length > 0))
    return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (int i = 0; i < headerCount; ++i)
    if (headerLines[i] != nullptr) AppendLine(text, headerLines[i]);
  const char* encoding = EncodingOf(bytes, length);
  if (!HasHeader(headerLines, headerCount, "Content-Transfer-Encoding:"))
    text += std::string("Content-Transfer-Encoding: ") + encoding + "\r\n";
  text += "\r\n";
  if (strcmp(encoding, "base64") == 0) AppendBase64(text, bytes, length);
  else if (length > 0) text.append(reinterpret_cast<const char*>(bytes), length);
  return Hand(text, out);
}

QRX_EXPORT int ComposeMIMEAttachment(const void* data, size_t length, const char* fileName,
                                     const char* contentType, char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (data == nullptr && length > 0) return -1;
  const std::string name = SafeName(fileName);
  std::string type = SafeName(contentType);
  if (type.empty()) type = "application/octet-stream";
  std::string text = "Content-Type: " + type + NameParameter("name", name) + "\r\n" +
                     "Content-Transfer-Encoding: base64\r\n" +
                     "Content-Disposition: attachment" + NameParameter("filename", name) + "\r\n\r\n";
  text.reserve(text.size() + length / 57 * 78 + 80);
  AppendBase64(text, static_cast<const unsigned char*>(data), length);
  return Hand(text, out);
}

QRX_EXPORT int ComposeMIMEMultipart(const char* const* headerLines, int headerCount,
                                    const char* const* parts, int partCount, const char* boundary,
                                    char** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (boundary == nullptr || boundary[0] == '\0' || strlen(boundary) > 70 || headerCount < 0 ||
      (headerCount > 0 && headerLines == nullptr) || partCount < 1 || parts == nullptr)
    return -1;
  std::string text;
  for (int i = 0; i < headerCount; ++i)
    if (headerLines[i] != nullptr) AppendLine(text, headerLines[i]);
  text += "\r\nThis is a multi-part message in MIME format.\r\n";
  for (int i = 0; i < partCount; ++i) {
    if (parts[i] == nullptr) return -1;
    text += std::string("--") + boundary + "\r\n";
    text += parts[i];
    // The line end before a delimiter belongs to the delimiter.
    if (text.back() != '\n') text += "\r\n";
  }
  text += std::string("--") + boundary + "--\r\n";
  return Hand(text, out);
}

}  // extern "C"
