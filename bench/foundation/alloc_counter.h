// Counts heap allocations made by this process, so a benchmark can show that
// a code path allocates nothing.
#pragma once

#include <cstddef>

namespace qrx::bench {

// Allocations (malloc, calloc, realloc, operator new) since the process began.
size_t AllocationCount();

}  // namespace qrx::bench
