// The adapter's name-to-entry table: every entry the child side of process
// mode can run by name. Ends with a null name.
#pragma once

#include "exitparam.h"
#include "qrx_export.h"

struct JumpEntry {
  const char* name;
  int (*entry)(EXITPARAM*);
};

extern "C" QRX_EXPORT const JumpEntry jumptable[];
