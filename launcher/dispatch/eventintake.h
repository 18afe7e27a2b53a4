// Event intake from the resource manager: the event callback, wildcard
// resolution and mask matching, and the one function that puts the texts
// events bring into card names and commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/eventtext.h"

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

// The one way the event server puts an event's text (what a card's wildcard
// stood for) into a card's name or command, a backup or an audit name: the
// configured text with its first character out of `wildcards` replaced, read
// as a card of `type` reads it (a file name, or an adapter's command, where
// the text stays part of one word's value; an input card's values may be
// patterns, so wildcard characters are no text there). Refused, with the reason, when
// the text could not stay a value there or the result would not fit a card
// name (it is never cut). `aliasContext` names the alias context in which
// the result is resolved afterwards (null when it is not): the text must then
// read the same as if the configured text's aliases had been resolved first,
// so that no alias value (a quote, a blank) can change how it reads.
base::Substituted CardTextWithEvent(const char* configured, const char* wildcards, std::string_view text,
                                    uint16_t type, bool input = false, const char* aliasContext = nullptr);

// The alias context in which the card texts and audit name of watch `w` are
// resolved after the event's text is in them, or null (no alias table).
const char* EventAliasContext(uint32_t w);

// Whether a card of `type` has its aliases resolved after the event's text
// is in its name or command (an adapter's command does; a file name does not).
bool AliasesFollow(uint16_t type);

// Why an event's text cannot be put into the cards, backups and audit name
// of watch `w` (card `card` brought it), or "" when it can.
std::string EventTextProblem(uint16_t w, uint16_t card, std::string_view text);

// Has the resource manager ask anew about every event a pause holds: an
// event the intake did not want while the server paused may complete a
// waiting instance now that it runs again.
void AskAgainAboutHeldEvents();

// The text of the first trigger input of an instance that brought one, or "".
std::string FirstTriggerText(const THREADPARAM* tp, const EVENT_TRIGGER& e);
