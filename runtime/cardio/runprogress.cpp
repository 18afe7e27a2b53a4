// Keeps a run's progress from the engine's status calls (see runprogress.h).
#include "runtime/cardio/runprogress.h"

#include <cstdio>
#include <cstring>

#include "platform/coreapi.h"
#include "platform/tavradpt.h"

namespace {

bool IsFileCard(uint16_t type) {
  return type == ADAPTER_FILE || type == ADAPTER_BACKUP_FILE || type == ADAPTER_FILLED_FILE;
}

// Copies what fits of [text, text + n) and a zero into out (size > 0).
void CopyCut(char* out, size_t size, const char* text, size_t n) {
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

void CardName(const CARDINFO& card, char* out, size_t size) {
  if (IsFileCard(card.wAdapterType)) {
    const char* text = card.szResource;
    // The length is bounded by the field, so a resource without a closing zero is not read past
    // its end. For "/in/a.txt" n is 9, the last slash is at 3, and the 5 bytes of "a.txt" are
    // copied.
    size_t n = strnlen(text, sizeof card.szResource);
    const char* slash = static_cast<const char*>(memrchr(text, '/', n));
    const char* base = slash ? slash + 1 : text;
    CopyCut(out, size, base, n - static_cast<size_t>(base - text));
    return;
  }
  char name[64] = "";
  // An adapter without a name is shown by its number, such as "adapter 7".
  if (GetAdptString(name, card.wAdapterType, 2, sizeof name, nullptr) == nullptr || name[0] == '\0')
    snprintf(name, sizeof name, "adapter %u", static_cast<unsigned>(card.wAdapterType));
  CopyCut(out, size, name, strlen(name));
}

}  // namespace

extern "C" MAPSTORUN* NoteRunProgress(TavrIOState* state, const void* record) {
  if (state == nullptr || record == nullptr || state->lpMapsToRun == nullptr) return nullptr;
  MAPSTORUN* m = state->lpMapsToRun;
  const auto* rec = static_cast<const TavrMapStatus*>(record);
  const int32_t cards = static_cast<int32_t>(m->optBlock.dwCardCount);
  int32_t inputs = 0;  // inputs come first
  // Counts the leading input cards and stops at the first other card, so the result is also the
  // index of the first output.
  while (m->optBlock.lpCards != nullptr && inputs < cards && (m->optBlock.lpCards[inputs].byCardFlags & CARD_FLAG_INPUT))
    ++inputs;
  int32_t card = -1;
  if (rec->dwPhase != 0) {
    m->nProgressCode = RUN_PROGRESS_INPUTS;
    // This phase names the last input; with no inputs the index is -1, which means no card.
    card = inputs - 1;
  } else {
    m->nProgressCode = RUN_PROGRESS_OUTPUTS;
    // The count of objects built is the offset from the first output. With 2 inputs and 3 outputs,
    // 1 built gives card 3; 3 built gives 5, which is cut to 4, the last card.
    card = inputs + static_cast<int32_t>(rec->dwObjectsBuilt);
    if (card >= cards) card = cards - 1;
  }
  if (card < 0 || card >= cards || m->optBlock.lpCards == nullptr) card = -1;
  m->nProgressCard = card;
  if (card >= 0)
    CardName(m->optBlock.lpCards[card], m->szProgressText, sizeof m->szProgressText);
  else
    m->szProgressText[0] = '\0';
  return m;
}

extern "C" int NoteInputRead(MAPSTORUN* m, int32_t card) {
  if (m == nullptr || m->optBlock.lpCards == nullptr || card < 0 ||
      card >= static_cast<int32_t>(m->optBlock.dwCardCount))
    return 0;
  // Returns 0 for a card already noted, so 1 tells the caller that the progress changed.
  // NoteRunProgress sets the same two fields, so a card it noted as an input also counts as a
  // repeat.
  if (m->nProgressCode == RUN_PROGRESS_INPUTS && m->nProgressCard == card) return 0;
  m->nProgressCode = RUN_PROGRESS_INPUTS;
  m->nProgressCard = card;
  CardName(m->optBlock.lpCards[card], m->szProgressText, sizeof m->szProgressText);
  return 1;
}
