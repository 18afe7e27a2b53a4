// The report log's block on a run that ended with errors (errors != 0) or
// warnings, from the instance's run record (runinfo.h); 1 when written.
#pragma once

#include <cstdint>

struct THREADPARAM;

extern "C" int LLogWarningsAndErrors(THREADPARAM* instance, uint32_t elapsedMs, int errors, int status);
