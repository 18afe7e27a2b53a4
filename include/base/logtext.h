// Texts inserted into a line of the server's logs (a file's name, a peer's
// reply, a client's request): the control characters of such a text are
// shown as \xNN, so that it can neither end a line of the log and start a
// forged one, nor send a terminal escape to whoever reads the log.
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A control character: below 0x20, or 0x7f.
bool IsControlCharacter(unsigned char c);
// True when `text` holds a control character.
bool HasControlCharacter(std::string_view text);
// `text` with each control character written as \xNN (two lower-case hex
// digits); every other byte as it is.
std::string EscapeControls(std::string_view text);

}  // namespace base
