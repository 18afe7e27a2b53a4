// Writing a whole text to a descriptor, across short writes and signals:
// the one loop every writer of sysio uses.
// Threads: safe; it holds no state.
// Layer: sysio; the C library only.
#pragma once

#include <cstddef>
#include <string_view>

namespace sysio {

// Writes all of `text` at `fd`: 0, or the errno of the write that failed
// (ENOSPC for a write that took nothing). *done, when given, is how many
// bytes went, so that a caller can tell a cut write from none.
int WriteWhole(int fd, std::string_view text, size_t* done = nullptr);

}  // namespace sysio
