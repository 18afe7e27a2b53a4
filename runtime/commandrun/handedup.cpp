// The record RUN sub-maps hand up to their outermost map (see handedup.h).
#include "runtime/commandrun/handedup.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/secrets.h"
#include "platform/tavradpt.h"
#include "runtime/adapters/card_session.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/maprunlife.h"
#include "runtime/foundation/sysreason.h"
#include "sysio/paths.h"

namespace commandrun {
namespace {

// When the first adapter output of this thread's event run went out for good.
thread_local time_t tlsCommittedSince = 0;

// Null when the map, its request or the request's object list is absent; the callers below take
// that as having no record to work with.
MapObjectList* ListOf(const MAPSTORUN* m) {
  return m != nullptr && m->lpRunRequest != nullptr ? m->lpRunRequest->lpObjList : nullptr;
}

}  // namespace

HandedUp::~HandedUp() {
  // Shadows nobody placed hold no one's data; one left is a leftover the
  // next start removes.
  for (const OutputToPlace& o : outputs) (void)sysio::RemoveFile(o.shadow);
  for (HandedSession& s : sessions) {
    // The rollback comes before the release, so a session nobody settled ends undone and its work
    // is not left to whatever the release would do with it.
    qrx::adapters::ForceCardSessionRollback(s.session);
    qrx::adapters::ReleaseCardSession(&s.session);
  }
}

namespace {

using Warnings = std::shared_ptr<std::vector<std::string>>;

// The sign of the code picks the route: positive goes to the shared warnings, negative to the
// thread's reason, zero nowhere. A positive code without text is dropped, while a negative one
// still leaves a trace: -3 with no text gives "what: failed (-3)".
void Note(const Warnings& warnings, const std::string& what, int code, const std::string& text, bool reason) {
  if (code > 0 && !text.empty() && warnings != nullptr)
    warnings->push_back(what + ": " + text + " (" + std::to_string(code) + ")");
  // The run's reason is the first one noted on its thread, which settles it.
  if (code < 0 && reason)
    qrx::runtime::NoteSystemReasonText(what + ": " + (text.empty() ? "failed (" + std::to_string(code) + ")" : text));
}

}  // namespace

void NoteAdapterOutcome(MAPSTORUN* m, const std::string& what, int code, const std::string& text, bool reason) {
  // Only a warning needs the record, so a failure or a success does not create one.
  HandedUp* up = code > 0 ? HandedUpOf(m, true) : nullptr;
  Note(up != nullptr ? up->warnings : nullptr, what, code, text, reason);
}

qrx::adapters::OutcomeSink AdapterOutcomeSink(MAPSTORUN* m, const std::string& what, bool reasons) {
  HandedUp* up = HandedUpOf(m, true);
  Warnings warnings = up != nullptr ? up->warnings : nullptr;
  // The sink holds its own share of the warnings list and no pointer to the map or record, so it
  // can still be called after both are gone.
  return [warnings, what, reasons](int code, const std::string& text, bool settling) {
    Note(warnings, what, code, text, reasons && settling);
  };
}

void NoteCommittedOutput(MAPSTORUN* m, const std::string& what) {
  // Zero means nothing is committed yet, so only the first commit sets the time and later ones
  // leave it. It is set even when the map has no list to hold a record.
  if (tlsCommittedSince == 0) tlsCommittedSince = time(nullptr);
  if (HandedUp* up = HandedUpOf(m, true)) up->committed.push_back(what);
}

void NoteCommittedCard(MAPSTORUN* m, int card, const char* cmdLine) {
  const int type = m->optBlock.lpCards[card].wAdapterType;
  char kind[64] = "";
  GetAdptString(kind, type, ADPT_NAME_DISPLAY, sizeof kind, nullptr);
  // Input cards come first in the array: with 2 inputs, card index 3 is named output 2.
  NoteCommittedOutput(m, "output " + std::to_string(card - m->nInputCards + 1) + " (" + kind + ": " +
                             base::MaskCardSecrets(cmdLine != nullptr ? cmdLine : "", type) + ")");
}

time_t CommittedOnThisThreadSince() { return tlsCommittedSince; }

void ForgetCommittedOnThisThread() { tlsCommittedSince = 0; }

// A map without a list counts as outermost here.
bool IsSubMapLevel(const MAPSTORUN* m) {
  const MapObjectList* list = ListOf(m);
  return list != nullptr && list->wInUse != 0;
}

HandedUp* HandedUpOf(MAPSTORUN* m, bool create) {
  MapObjectList* list = ListOf(m);
  if (list == nullptr) return nullptr;
  if (list->lpHandedUp == nullptr && create) list->lpHandedUp = new HandedUp;
  return static_cast<HandedUp*>(list->lpHandedUp);
}

void DropHandedUp(MAPSTORUN* m) {
  MapObjectList* list = ListOf(m);
  // A sub-map's call leaves the record alone, as the outer levels still need it.
  if (list == nullptr || list->wInUse != 0 || list->lpHandedUp == nullptr) return;
  // The list's pointer is cleared before the record is destroyed on return, so nothing can reach
  // it through the list during the rollbacks.
  std::unique_ptr<HandedUp> gone(static_cast<HandedUp*>(list->lpHandedUp));
  list->lpHandedUp = nullptr;
}

void ConsumeHandedUpInputs(MAPSTORUN* m, std::vector<std::pair<std::string, int>>* failed) {
  HandedUp* h = IsSubMapLevel(m) ? nullptr : HandedUpOf(m, false);
  if (h == nullptr) return;
  for (const InputToConsume& in : h->inputs) {
    int rc = ConsumeInputFile(in.path.c_str(), in.dev, in.ino, in.size, in.ctimeNs);
    if (rc != 0 && failed != nullptr) failed->emplace_back(in.path, rc);
  }
  // Cleared even after failures, so a second call does not try the same files again.
  h->inputs.clear();
}

}  // namespace commandrun
