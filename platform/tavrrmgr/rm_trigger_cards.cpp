// The card records of map objects: which of a trigger's cards are file
// sources and what their templates are.
#include <cstring>

#include "adapter_listeners.h"
#include "exports.h"
#include "journal.h"
#include "polled_listeners.h"
#include "rm_messages.h"
#include "rm_table.h"

using qrx::rm::FileTemplate;
using qrx::rm::JournalLine;
using qrx::rm::Table;
using qrx::rm::TriggerCard;

namespace {

// Picks the file templates out of a map object's cards and stores them in the shared table under
// its mutex. The list is kept by object, where trigger registration looks it up, and also goes
// straight into a trigger already registered, so cards may be set before or after RMInitTriggers.
// File watching is then updated under the same lock.
constexpr uint8_t kInputFlag = 0x01;
constexpr uint16_t kFileAdapter = 0;

constexpr int kMsgBadTemplate = qrx::rm::kMsgUnusableTemplate;

// Trigger cards are the leading input cards the watch set up as triggers.
// Templates that cannot be watched go to `unusable`.
std::vector<TriggerCard> FileTriggerCards(const CARDINFO* cards, uint16_t count,
                                          std::vector<std::string>& unusable) {
  std::vector<TriggerCard> out;
  for (uint16_t i = 0; i < count; ++i) {
    // With cards file trigger, plain input, file trigger, output, the result holds indexes 0 and
    // 2; nothing after the output card is looked at.
    const CARDINFO& c = cards[i];
    if (!(c.byCardFlags & kInputFlag)) break;
    if (c.nEngine2116 != 1 || c.wAdapterType != kFileAdapter) continue;
    // The length is bounded because a resource that fills the array has no terminating zero.
    std::string text(c.szResource, strnlen(c.szResource, sizeof c.szResource));
    if (auto tmpl = FileTemplate::Parse(text)) {
      out.push_back({i, std::move(*tmpl)});
    } else {
      // The stored index counts from 0, the logged card number from 1.
      unusable.push_back("card " + std::to_string(i + 1) + ": " + text);
    }
  }
  return out;
}

}  // namespace

extern "C" int RMSetTriggerCards(RMOBJ mapObject, const CARDINFO* cards,
                                 uint16_t count) {
  Table& t = Table::Get();
  int rc = -1;
  int watch = -1;
  size_t files = 0;
  if (mapObject != nullptr && (cards != nullptr || count == 0)) {
    std::vector<std::string> unusable;
    std::vector<TriggerCard> found = FileTriggerCards(cards, count, unusable);
    qrx::rm::RememberAdapterCards(mapObject, cards, count);
    qrx::rm::RememberPolledCards(mapObject, cards, count);
    // Counted here because the list may be moved from below.
    files = found.size();
    std::lock_guard<std::mutex> lock(t.mu);
    for (const std::string& text : unusable) {
      t.Log(kMsgBadTemplate, "file template cannot be watched, " + text);
    }
    if (qrx::rm::Trigger* tr = t.FindTrigger(mapObject)) {
      // A copy, since the per-object list still needs the cards.
      tr->cards = found;
      watch = tr->watch;
    }
    if (count == 0) {
      t.objectCards.erase(mapObject);
    } else {
      t.objectCards[mapObject] = std::move(found);
    }
    ++t.sourcesGen;
    // Unusable templates are only logged; they don't make the call fail.
    rc = qrx::rm::UpdateFileWatching(t) ? 0 : -1;
  }
  JournalLine("RMSetTriggerCards").Num("watch", watch)
      .Num("files", static_cast<int64_t>(files)).Num("result", rc).Write();
  return rc;
}
