// The one trigger table of the process (core/triggertable.h).
#include "launcher/core/triggertable.h"

extern "C" {
TIMETORUN ttr[5000];
}
