// Run details of the abort report (see abortdetails.h). Everything here may
// run inside a fatal-signal handler: no allocation, no locks, one fixed
// buffer per piece and plain writes.
#include "runtime/cardio/abortdetails.h"

#include "runtime/foundation/fatalsignal.h"
#include "runtime/foundation/sigsafe.h"
#include "runtime/foundation/threaddata.h"
#include "runtime/cardio/maprun_records.h"

using qrx::sigsafe::Buf;
using qrx::sigsafe::WriteAll;

namespace {

// One line per card, in card order, each starting with a newline.
void WriteCards(int fd, const MAPSTORUN* m) {
  const CARDINFO* cards = m->optBlock.lpCards;
  if (cards == nullptr) return;
  int inputs = 0;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i)
    if (cards[i].byCardFlags & CARD_FLAG_INPUT) ++inputs;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    const CARDINFO& c = cards[i];
    bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
    bool active = m->lpCardRun != nullptr && m->lpCardRun[i].bInAdapterCall;
    Buf b;
    b.Str("\n").Str(active ? "ACTIVE->" : "INACTIVE").Str(" ");
    if (input) b.Str("Input Card ").Int(static_cast<long>(i) + 1).Str(":  ");
    else b.Str("Output Card ").Int(static_cast<long>(i) + 1 - inputs).Str(": ");
    b.Pad(c.wAdapterType, 3, ' ').Str(" ");
    // The resource text may be long; it is cut to what the buffer holds.
    char text[900];
    size_t n = 0;
    while (n + 1 < sizeof text && c.szResource[n] != '\0') {
      text[n] = c.szResource[n];
      ++n;
    }
    text[n] = '\0';
    b.Str(text);
    WriteAll(fd, b);
  }
}

void WriteRunDetails(int fd, const TavrThreadStatus* status) {
  const auto* m = static_cast<const MAPSTORUN*>(status->pCurrentRun);
  const auto* sub = static_cast<const MAPSTORUN*>(status->pSubRun);
  Buf b;
  b.Str("Component: ").Str(status->pszComponent ? status->pszComponent : "").Str("\n");
  b.Str("Map:       ").Str(m->szMapPath).Str("\n");
  WriteAll(fd, b);
  WriteCards(fd, m);
  b.Clear();
  b.Str("\n\nEXIT type: ").Int(m->wExitInProgress).Str("\nCleanup: 0\n\nRUN map: ");
  if (sub == nullptr) {
    b.Str("<none>\n");
    WriteAll(fd, b);
    return;
  }
  b.Str(sub->szMapPath).Str("\n");
  WriteAll(fd, b);
  WriteCards(fd, sub);
  b.Clear();
  b.Str("\n\nRUN EXIT type: ").Int(sub->wExitInProgress).Str("\nCleanup: 0\n");
  WriteAll(fd, b);
}

}  // namespace

extern "C" void InstallAbortRunDetails(void) { gpfnAbortRunDetails = WriteRunDetails; }
