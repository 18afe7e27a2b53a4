// The one maker of names the server gives its own entries for a while in a
// folder others may write: shadows of output and input cards, audit-log
// shadows, the temporaries of whole-file replacement, exit and listener
// scratch files, and inputs moved aside to be consumed. Anyone who may
// write such a folder could otherwise take the next name first (a file, a
// link, a folder, which an exclusive create then refuses) and make every
// run fail. Each name carries a number drawn from the kernel's random
// source, fresh for every call, so that no one can know it beforehand.
//
// Threads: safe from any thread; nothing is shared but a fallback counter.
// Layer: sysio; it depends on nothing but the C library.
#pragma once

#include <string>
#include <string_view>

namespace sysio {

// `before`, a fresh number no one can guess (decimal digits only), then
// `after`. The caller keeps whatever its names must show (a prefix that
// start-up recognises, an ending such as ".tmp" that watches skip).
std::string FreshName(std::string_view before, std::string_view after);

// `path` with "_" and a fresh number before the ending of its last name
// ("a/b.log" gives "a/b_<fresh>.log"; a name without a dot ends with it):
// for a finished file whose own name someone else's entry holds, so that it
// lands beside that entry and keeps its ending.
std::string FreshVariant(std::string_view path);

// The same number as `digits` characters of [0-9A-Z], for names that must
// stay short (8.3 shadow names).
std::string FreshShortName(std::string_view before, size_t digits, std::string_view after);

}  // namespace sysio
