// The validation thread pool (see vthreadpool.h). Nothing in the system
// creates the pool, so the engine runs validation inline.
#include "runtime/exits/vthreadpool.h"

namespace {
void* prvt = nullptr;
}  // namespace

extern "C" void* ValidationPool(void) { return prvt; }
