// Why a card failed, as a run's report shows it: its adapter's or the
// system's text. A card that its adapter failed without a word is said so,
// with the adapter's return code, so that a failed card never shows as a
// failure without a reason.
#pragma once

#include <string>

#include "tavrio.h"

namespace qrx::cardio {

inline std::string CardReason(const TavrIOHandle& h) {
  std::string text = TavrIOMessage(&h);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() && h.nAdapterRC < 0)
    text = "its adapter failed it with return code " + std::to_string(h.nAdapterRC) + " and gave no reason";
  return text;
}

}  // namespace qrx::cardio
