// Puts a map's echo items in card order (inputs first, then outputs), so
// the run meets each card's item where it opens the card. A second item for
// the same card, and items no card takes, keep their relative order after
// the placed ones; every item stays in the list exactly once.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/commandrun/cmdparser.h"

namespace {

// Moves the first unplaced item for (input, card) to position next.
bool PlaceFor(EchoEntry* work, int n, int input, int card, std::vector<EchoEntry>& out) {
  for (int i = 0; i < n; ++i) {
    EchoEntry& e = work[i];
    if (e.bPlaced || (e.bInput != 0) != (input != 0) || e.wCard != card) continue;
    e.bPlaced = 1;
    out.push_back(e);
    return true;
  }
  return false;
}

}  // namespace

extern "C" int SortEchoData(MAPSTORUN* m) {
  if (m == nullptr || m->nEcho <= 1 || m->lpEcho == nullptr) return 1;
  const int n = m->nEcho;
  std::vector<EchoEntry> sorted;
  try {
    sorted.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (int i = 0; i < n; ++i) m->lpEcho[i].bPlaced = 0;
  const int cards = static_cast<int>(m->optBlock.dwCardCount);
  const int inputs = m->nInputCards;
  for (int c = 0; c < cards; ++c) {
    bool input = c < inputs;
    PlaceFor(m->lpEcho, n, input, input ? c + 1 : c - inputs + 1, sorted);
  }
  for (int i = 0; i < n; ++i)
    if (!m->lpEcho[i].bPlaced) sorted.push_back(m->lpEcho[i]);
  std::memcpy(m->lpEcho, sorted.data(), sorted.size() * sizeof(EchoEntry));
  return 1;
}
