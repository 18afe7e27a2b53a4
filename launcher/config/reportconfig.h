// The report log's blocks on the watches of the launcher system files: the
// configuration of each watch as it is read and the separator that closes a
// file (reportconfig.cpp), and the start-up result with the folders the
// watches name that are missing (reportpaths.cpp).
#pragma once

#include <cstdint>

#include "launcher/config/qslfile.h"

extern "C" {

int LLogCfg(EVENT_TRIGGER* watch, const char* fileName, const char* systemName, uint32_t watchIndex);
void LLogConfigEnd();
// The start-up block and result (record/reportlog.h), on success with the
// watches' missing folders, which standard error names too.
void LLogStartUp(int success);

}  // extern "C"
