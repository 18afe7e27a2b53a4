// A card's source or target text as the event server shows it in its logs,
// reports and monitor answers: an adapter card's command text can carry a
// password, which is masked; a file card's name is shown as it is.
#pragma once

#include <stdint.h>

#include <string>

namespace qrx::launcher {

std::string ShownCardText(uint16_t cardType, const char* text);

}  // namespace qrx::launcher
