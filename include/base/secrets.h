// Masking of secrets in texts before they reach a trace, a log, a monitor
// packet or the user's screen. One masker for every kind of text the product
// shows that may carry a secret:
//   - command texts: the value after -pass, -p, -secret, -pw, -pwd or
//     -password (any case; a quoted value whole, quotes included) becomes
//     one '*' per character; in the XML form (the text starts with '<'),
//     the content of the elements pass, p and secret does;
//   - connection texts: the password of a "scheme://user:password@host"
//     address and the value of any "password=" setting (any case, up to a
//     blank, '&' or ';') become "****".
// Everything else is left as it was, character for character.
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string MaskSecrets(std::string_view text);
// The same for a C text; null gives the empty text.
std::string MaskSecrets(const char* text);

}  // namespace base
