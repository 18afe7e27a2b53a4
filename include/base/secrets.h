// Masking of secrets in texts before they reach a trace, a log, a monitor
// packet or the user's screen. One masker for every kind of text the product
// shows that may carry a secret:
//   - command texts: the value after -pass, -p, -secret, -pw, -pwd or
//     -password (any case; a quoted value whole, quotes included), and a
//     value joined to one of them but -p ("-PWsecret", "-pass=x"), becomes
//     one '*' per character; in the XML form (the text starts with '<'),
//     the content of the elements pass, p and secret does;
//   - connection texts: the password of a "scheme://user:password@host"
//     address and the value of any "password=" or "pwd=" setting (any
//     case, up to white space, '&' or ';') become "****";
//   - the address a socket listener hands its event's run (the word after
//     -MEM, standing on its own) becomes one '*' per character: it is no
//     password, but an address in the server's memory is shown to no one.
// Everything else is left as it was, character for character.
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string MaskSecrets(std::string_view text);

// The same for the command of a card whose adapter is known (its card type,
// as the system files number them): an option word that only some adapters
// read as a password (-p, the e-mail adapters' short -pass; the socket
// adapter's port and the Oracle-queue adapter's priority elsewhere) is
// masked only on their cards. A type this system does not know masks every
// word, as MaskSecrets does.
std::string MaskCardSecrets(std::string_view text, int adapterType);

// The same secrets masked in a text of any shape, keeping its length: every
// character of a secret becomes '*', the address password and the
// "password=" value too, and the elements pass, p and secret are masked
// wherever they stand, next to option values. This is the form of the log
// writers (a line mixes layout with inserted texts, any of which may hold a
// card) and of a caller that reads on at an offset taken before masking.
std::string MaskSecretsKeepingLength(std::string_view text);

// The same for a text made of lines whose line ends the writer knows (its
// layout, as opposed to a control character inside an inserted text): each
// line is masked on its own, so that a value at a line's end never runs
// into the next line, over its line end and label. lineEnds are the offsets
// of those line ends, in order.
std::string MaskLinesKeepingLength(std::string_view text, const std::vector<size_t>& lineEnds);

// The one rule every command-text masker applies, for one option word (any
// case), as the adapters' option readers recognise it: the word on its own
// takes the next word as its value (a quoted value whole, quotes included);
// a word that begins with it carries a value joined to it, which a reader
// either takes or refuses naming the word it saw. Each character of the
// value becomes '*', so the text keeps its length. A joined value is read
// only for words longer than a dash and one letter.
void MaskOptionValue(std::string& text, std::string_view word);

// True when a command word is a secret option of the list above, on its own
// or with a value joined to it: a reader that echoes such a word, or the
// word after it, shows it masked.
bool IsSecretOption(std::string_view word);
// The same for a C text; null gives the empty text.
std::string MaskSecrets(const char* text);

}  // namespace base
