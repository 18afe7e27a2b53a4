// Event intake from the resource manager: the event callback, wildcard
// resolution and mask matching, and the checks applied to wildcard texts
// that come from outside before they are spliced into card names.
#pragma once

#include <cstdint>

#include "exitparam.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/config/qslfile.h"

extern "C" {

typedef int (*LPFNJOURNAL)(EXITPARAM* call);
extern LPFNJOURNAL lpfnJournalFileTrigger;  // bound when journaling is on

void LaunchAdapter(EXITPARAM* call);
int ResolveWildCardsEx(THREADPARAM* tp, EVENT_TRIGGER* watch, uint16_t card, const char* wildcard,
                       uint32_t length);
int MatchMask(const char* mask, const char* name);

}  // extern "C"

// Why a wildcard text cannot be spliced into a watch's card names, or null
// when it can. It may name part of one file name only: no '/', no control
// character, not "." or "..", and no NUL within its length. A leading '-' is
// refused only when it goes into an adapter's command text, where it would
// read as an option; file card paths are absolute, so there it is ordinary.
const char* WildcardTextProblem(const char* text, uint32_t length, bool intoCommandText);
bool SafeWildcardText(const char* text, uint32_t length, bool intoCommandText = false);
