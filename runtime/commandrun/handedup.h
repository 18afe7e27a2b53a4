// What the RUN sub-maps of a run hand up to its outermost map. Only the
// outermost map settles: a sub-map's file outputs stay in their shadows, its
// consumed file inputs and its adapter cards' sessions wait, until the
// outermost map places its own outputs. They are placed with those, all or
// nothing, then the sessions are settled with the outputs' outcome, and the
// inputs consumed only once everything stands. A run that fails (or is cut
// short) drops what was handed up: the shadows go, the sessions roll back,
// the inputs stay.
// Threads: one record belongs to one run's thread (its sub-runs share it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/adapters/card_session.h"
#include "runtime/cardio/maprun_records.h"
#include "runtime/commandrun/outputplacement.h"

namespace commandrun {

// An adapter card's session of a sub-map, settled by the outermost map.
struct HandedSession {
  void* session = nullptr;  // qrx::adapters::CardSession, owned here until settled
  int code = 0;             // the sub-map's own working code (0 success)
  bool source = false;      // an input card (settled with the sources)
  int adapter = 0;          // the card's adapter kind
};

struct HandedUp {
  std::vector<OutputToPlace> outputs;   // shadows to place with the outermost map's
  std::vector<InputToConsume> inputs;   // file inputs to consume once the run stands
  std::vector<HandedSession> sessions;
  // Sources of the run (at any depth) that failed to settle once its
  // outputs stood: each stays, and the host names it.
  std::vector<std::string> unsettled;
  // Warnings the run's adapters answered with (at any depth, each call of
  // a card or a rule function, the logoff at a card's end): the host names
  // each, as the adapter wrote it. Shared with the sessions that report
  // into it, which may end after this record.
  std::shared_ptr<std::vector<std::string>> warnings = std::make_shared<std::vector<std::string>>();
  // Adapter outputs whose commit went through (a message a gateway took, a
  // put committed): if the run still fails, they are not taken back, and
  // the host names each so that the input is not run again blindly.
  std::vector<std::string> committed;
  ~HandedUp();
};

// The record of the run a map belongs to; null for the outermost map when
// nothing was handed up yet, or when `create` is false and none exists.
HandedUp* HandedUpOf(MAPSTORUN* m, bool create);
// True for a RUN sub-map (a map below the run's outermost one).
bool IsSubMapLevel(const MAPSTORUN* m);
// The one way an adapter's answer reaches the report of the run: a warning
// (a positive result with a text) is kept for the host to name; a failure
// that settling met where no card carries it (`reason`: a rule function's
// clean-up) becomes the run's reason, named in its failure report. `what`
// names the card or function that answered.
void NoteAdapterOutcome(MAPSTORUN* m, const std::string& what, int code, const std::string& text,
                        bool reason = false);
inline void NoteAdapterWarning(MAPSTORUN* m, const std::string& what, int code, const std::string& text) {
  if (code > 0) NoteAdapterOutcome(m, what, code, text);
}
// The same for every answer of a card session opened now for `what` of
// map `m`: the session reports each itself (card_session.h), whichever map
// level settles or ends it later.
qrx::adapters::OutcomeSink AdapterOutcomeSink(MAPSTORUN* m, const std::string& what, bool reasons);
// Keeps the name of an adapter output whose commit went through, for the
// host's report should the run fail after all.
void NoteCommittedOutput(MAPSTORUN* m, const std::string& what);
// The same for output card `card` (its index among all cards) of map `m`,
// named by its number, adapter kind and command (secrets masked).
void NoteCommittedCard(MAPSTORUN* m, int card, const char* cmdLine);
// Drops what is left (shadows removed, sessions released unsettled, inputs
// kept) and frees the record; the outermost map's release calls it.
void DropHandedUp(MAPSTORUN* m);
// Consumes the handed-up inputs, each only while it is still the file the
// sub-map read. The errno of each removal that failed goes to *failed.
void ConsumeHandedUpInputs(MAPSTORUN* m, std::vector<std::pair<std::string, int>>* failed);

}  // namespace commandrun
