// Masking of adapter command texts before the event server shows them.
#include "launcher/core/cardtext.h"

#include "base/secrets.h"

namespace qrx::launcher {

std::string ShownCardText(uint16_t cardType, const char* text) {
  if (text == nullptr) return std::string();
  return cardType == 0 ? std::string(text) : base::MaskCardSecrets(text, cardType);
}

}  // namespace qrx::launcher
