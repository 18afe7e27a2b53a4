// The report log's block on a run that ended with errors (errors != 0) or
// warnings, from the instance's run record (runinfo.h); 1 when written.
#pragma once

#include <cstdint>
#include <string>

struct THREADPARAM;

extern "C" int LLogWarningsAndErrors(THREADPARAM* instance, uint32_t elapsedMs, int errors, int status);

// A line of the report log that a run writes on its own (an adapter's
// warning, a source left unsettled), whichever kinds were asked for: within
// the budget of its watch and `kind` (record/reportbudget.h), `what` naming
// such lines in the count that ends a spell ("adapter warnings").
void LLogRunNote(const THREADPARAM* instance, const std::string& kind, const std::string& what, const std::string& text);
// "watch N (component)", as the counts of left-out blocks and lines name it.
std::string WatchShown(uint32_t watch);
// The same for a line about an event of watch `watch` (its index; one the
// server does not have is written as a note of its own).
void LLogWatchNote(uint32_t watch, const std::string& kind, const std::string& what, const std::string& text);
