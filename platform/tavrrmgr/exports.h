// Every name of the resource-manager interface is exported from the library,
// which otherwise builds with hidden visibility. Include this first.
#pragma once

#pragma GCC visibility push(default)
#include "platform/tavrrmgr.h"
#include "platform/tavrrmgr_test.h"
#pragma GCC visibility pop
