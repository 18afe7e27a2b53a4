// The names the server keeps for its own bookkeeping: its home's lock and
// exit status, the folder of its placement journals and the journals,
// bookings and logs of bookings in it, the undo records of appends, the
// names inputs have while they are consumed, and the file-locking
// registry's files and sets. A
// record the server later reads back and acts on is trusted only under one
// of these names, so no output, backup, audit log, log or name that comes
// from outside may ever take one (the placement refuses them), and no watch
// takes one as an input.
//
// Every name that begins ".qrx", ".tavr" or ".launcher" is kept, whatever
// follows, so that a name the server adds later is kept too (the logs of
// bookings, ".qrxasides.<number>", are such names, so that no ordinary
// input or output name is taken from anyone for them); so are the shapes of
// the journals and the one-file bookings of an earlier version
// ("run<digits and underscores>.place", "<digits>.<digits>.aside"), which
// stand in a private folder.
//
// Threads: safe from any thread; nothing is shared.
// Layer: sysio; the C++ library only.
#pragma once

#include <string_view>

namespace sysio {

// True when `leaf` (one entry name, no slash) is a name kept for the
// server's bookkeeping.
bool IsBookkeepingName(std::string_view leaf);

}  // namespace sysio
