// Everything the runtime foundation offers, for callers that use most of it.
#pragma once

#include "runtime/foundation/catalogue.h"
#include "runtime/foundation/critsect.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/envsettings.h"
#include "runtime/foundation/fatalsignal.h"
#include "runtime/foundation/logfiles.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/procsem.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/foundation/strutil.h"
#include "runtime/foundation/threaddata.h"
