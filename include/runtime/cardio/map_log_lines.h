// What the first bytes of a map's trace file and audit log look like, so
// that the one opener of logs can tell an earlier log of the kind from a
// file that is none (an operator's file, a map, another run's output),
// which no log may be appended to or emptied, and whose mode the server
// never changes.
// Threads: safe from any thread; they only read through the descriptor.
#pragma once

namespace qrx::cardio {

// Whether the file open at `fd` begins as a map trace does: the engine's
// "Map <path> started with N cards" line, or the banner of the map adapter
// trace the runtime writes into the same file. An empty file is one.
bool LooksLikeMapTrace(int fd);

// Whether the file open at `fd` begins as a map audit log does (its
// document's element). An empty file is none: the audit log's placement
// takes an empty file as it stands.
bool LooksLikeAuditLog(int fd);

}  // namespace qrx::cardio
