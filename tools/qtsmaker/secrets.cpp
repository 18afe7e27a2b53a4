// Masking of passwords in connection texts (see secrets.h).
#include "tools/qtsmaker/secrets.h"

#include <cctype>

namespace {

void MaskUriPassword(std::string& s) {
  size_t scheme = s.find("://");
  if (scheme == std::string::npos) return;
  size_t start = scheme + 3;
  size_t end = s.find_first_of("/?#", start);
  size_t at = s.rfind('@', end == std::string::npos ? s.size() : end);
  if (at == std::string::npos || at < start) return;
  size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return;
  s.replace(colon + 1, at - colon - 1, "****");
}

void MaskPasswordSettings(std::string& s) {
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("password="); at != std::string::npos;
       at = lower.find("password=", at + 1)) {
    size_t value = at + 9;
    size_t end = s.find_first_of(" &;", value);
    if (end == std::string::npos) end = s.size();
    s.replace(value, end - value, "****");
    lower.replace(value, end - value, "****");
  }
}

}  // namespace

std::string MaskSecrets(const std::string& text) {
  std::string s = text;
  MaskUriPassword(s);
  MaskPasswordSettings(s);
  return s;
}

namespace {

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string MaskDatabaseMessage(const std::string& text, const std::string& password) {
  std::string s = text;
  if (password.empty()) return MaskSecrets(s);
  // Only where the password stands as a word of its own: a short password
  // must not cut up the words of the message ("p" inside "type").
  for (size_t at = s.find(password); at != std::string::npos; at = s.find(password, at + 1)) {
    size_t end = at + password.size();
    bool alone = (at == 0 || !WordChar(s[at - 1]) || !WordChar(password.front())) &&
                 (end == s.size() || !WordChar(s[end]) || !WordChar(password.back()));
    if (!alone) continue;
    s.replace(at, password.size(), "****");
    at += 3;
  }
  return MaskSecrets(s);
}
