// The name of the resource manager's call journal (QRX_RM_JOURNAL), judged
// at start-up: every call appends a line to it and gives it mode 0600, so a
// name that reaches a file the server reads or keeps (a map, a system file,
// the INI) or an operator's file would be changed in silence, and a start
// after a map or a system file was so changed would fail.
// Threads: start-up's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qrx::launcher {

// Why the journal named `path` may not be written, or "": one of `known`
// (the server's files read before any call is journaled, each with what it
// is), by name or by device and inode, or an existing file whose first
// line is no journal line (a map, a system file, an operator's file).
std::string RmJournalProblem(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& known);

}  // namespace qrx::launcher
