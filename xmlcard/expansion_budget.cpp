// The refusal text of the entity expansion budget (see expansion_budget.h).
#include "expansion_budget.h"

namespace xmlcard {

std::string ExpansionBudget::refusal(uint64_t cardBytes) {
  return "Entity references expand to more than " + std::to_string(capFor(cardBytes)) +
         " characters, the most a card of " + std::to_string(cardBytes) + " bytes may expand to (the larger of " +
         std::to_string(kExpandedCharsFloor) + " and " + std::to_string(kExpandedCharsPerByte) +
         " per byte of the card): the card is refused";
}

}  // namespace xmlcard
