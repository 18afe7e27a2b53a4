// A name that came from outside (an input file's name, a name a control
// client sent) as the logs show it: control characters become \xNN, so that
// a name can neither break a log line nor forge one of its own.
#pragma once

#include <string>
#include <string_view>

namespace qrx::launcher {

std::string ShownName(std::string_view name);

// True when the name holds a control character (below 0x20, or 0x7f).
bool HasControlCharacter(std::string_view name);

}  // namespace qrx::launcher
