// The inputs of a run that arrived through events of watched folders: each is
// tied to the file its event was raised for (the resource manager's booking),
// so that the run reads that file and nothing put under its name since; and
// an input the run refused to read is reported with its reason.
#pragma once

#include <string>

struct THREADPARAM;
struct MAPSTORUN;

// After the card overrides: marks each booked file input of tp in m's card
// records with the file of its event.
void BindEventInputs(const THREADPARAM* tp, MAPSTORUN* m);

// Reports each input of m that was not read because it was not the file of
// its event (a line in the report log and the message log). Call before the
// run's records are released.
void ReportRefusedInputs(const THREADPARAM* tp, const MAPSTORUN* m);

// Reports each input of m that never arrived (its instance's wait expired),
// saying whether the run failed without it or went on.
void ReportMissingInputs(const THREADPARAM* tp, const MAPSTORUN* m, bool runFailed);

// After the run's inputs were consumed (DeleteIOfiles): reports each input
// that was left in place because it changed while its run was in flight,
// or because it could not be removed (with the system's reason): one line
// each in the report log. `unrecorded`: no record of the run's commit is on
// disk, so the next start runs such an input again.
void ReportUnconsumedInputs(const THREADPARAM* tp, const MAPSTORUN* m, bool unrecorded);

// The report's line for an input that could not be removed after its run
// stood, by whether the run's commit is recorded for the next start.
std::string UnremovedInputLine(const std::string& name, int error, const std::string& map, bool unrecorded);
