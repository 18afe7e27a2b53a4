// Names the server keeps for its own bookkeeping: placement journals, undo
// records, aside bookings, its home's lock, its exit status. What stands
// under such a name is trusted as the server's own record, so no file a
// setting, a card or outside text names may ever take one.
//
// Threads: safe from any thread; nothing is shared.
// Layer: sysio; it depends on nothing but the C library.
#pragma once

#include <string_view>

namespace sysio {

// True when `leaf` (a name without its folder) is one of those names.
bool IsBookkeepingName(std::string_view leaf);

}  // namespace sysio
