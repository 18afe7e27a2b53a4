// Escapes control characters in names that go to the logs (see shownname.h).
#include "launcher/core/shownname.h"

#include "base/logtext.h"

namespace qrx::launcher {

std::string ShownName(std::string_view name) { return base::EscapeControls(name); }

bool HasControlCharacter(std::string_view name) { return base::HasControlCharacter(name); }

}  // namespace qrx::launcher
