// Why a map run failed, for the result of a RUN sub-map (see runfailure.h).
#include "runtime/commandrun/runfailure.h"

#include <cstring>

#include "mapcodes.h"
#include "runtime/cardio/cardreason.h"
#include "runtime/cardio/runfiles.h"

namespace commandrun {
namespace {

thread_local RunFailureCollector* tCollector = nullptr;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A card named by its side and its number on that side, with its reason.
std::string Named(const MAPSTORUN* m, int32_t card, const TavrIOHandle& h) {
  const std::string text = qrx::cardio::CardReason(h);
  if (text.empty() || card < 0) return "";
  const bool input = card < m->nInputCards;
  const int32_t number = input ? card + 1 : card - m->nInputCards + 1;
  return std::string(input ? "input " : "output ") + std::to_string(number) + ": " + text;
}

// The card that failed the run with its adapter's or the system's text: the
// card that ended last where the engine got that far, else the first card
// whose adapter refused it (an output refused by its put stops the engine
// before it is ended).
std::string CardText(const MAPSTORUN* m, TavrIO* io) {
  TavrIOState* st = io != nullptr ? io->lpState : nullptr;
  if (st == nullptr || st->lpHandles == nullptr) return "";
  if (m->nCardsEnded > 0) {
    const int32_t item = FindIOindex(io, m->nCardsEnded - 1);
    if (item > 0 && item < st->wHandles) {
      std::string text = Named(m, m->nCardsEnded - 1, st->lpHandles[item]);
      if (!text.empty()) return text;
    }
  }
  for (uint16_t i = 1; i < st->wHandles; ++i) {
    const TavrIOHandle& h = st->lpHandles[i];
    if (h.nAdapterRC >= 0 || h.wCardIndex == 0xFFFF) continue;
    std::string text = Named(m, h.wCardIndex, h);
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace

std::string RunFailureText(const MAPSTORUN* m, TavrIO* io, int engine) {
  if (m == nullptr) return "";
  std::string text;
  // A function that stopped the map (a RUN of a sub-map that failed among
  // them) gives its code and text: the cause, before any card's.
  if (engine == kMapFailFunction && m->lpEngineResult != nullptr && m->dwEngineResultLen > 0)
    text = Trimmed(std::string(m->lpEngineResult, strnlen(m->lpEngineResult, m->dwEngineResultLen)));
  const std::string card = CardText(m, io);
  if (!card.empty() && text.find(card) == std::string::npos) text += (text.empty() ? "" : "; ") + card;
  return text;
}

RunFailureCollector::RunFailureCollector() : outer_(tCollector) { tCollector = this; }

RunFailureCollector::~RunFailureCollector() { tCollector = outer_; }

void RunFailureCollector::Note(const std::string& failure) {
  if (tCollector != nullptr) tCollector->text_ = failure;
}

}  // namespace commandrun
