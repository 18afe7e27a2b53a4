// Masking of the connection's password in database messages (see secrets.h).
#include "tools/qtsmaker/secrets.h"

#include <cctype>

#include "base/secrets.h"

namespace {

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string MaskDatabaseMessage(const std::string& text, const std::string& password) {
  std::string s = text;
  if (password.empty()) return base::MaskSecrets(s);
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
  return base::MaskSecrets(s);
}
