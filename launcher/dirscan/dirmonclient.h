// Client of the outside directory-monitor program <home>/bin/ldirmon: the
// server starts it as a child, hands it the directories to watch over a pipe
// and asks it, one request at a time, in which directory a change was seen.
// The event server never starts it (no watch names directories): it is kept
// ready for a server that does.
// Threads: one caller at a time (the pipes and the child are process-wide).
#pragma once

#include <cstdint>

extern "C" {

// One message of either direction of the pipes (1008 bytes, host order).
struct DirMonMessage {
  int32_t nCommand;    // 0
  int32_t nValue;      // 4: length of the text, or a value
  char szText[1000];   // 8: NUL-terminated
};
static_assert(sizeof(DirMonMessage) == 1008, "DirMonMessage is 1008 bytes");

// Commands sent to the monitor.
enum { DIRMON_LAST_DIR = 1, DIRMON_SHUTDOWN = 2, DIRMON_NEXT_CHANGE = 4, DIRMON_DIR = 5 };

// command 0: starts the monitor with the scan delay and the `count`
// directories, then waits for the first change (as command 1); 1: asks for
// the next change and waits for it; 2: tells the monitor to end and closes
// the pipes. Result: the index of the changed directory (commands 0 and 1),
// 0 (command 2), -1 on failure, when the monitor is missing or shutting down
// (it then sets the stop flag), or while the server stops or pauses.
int getChangedDir(int command, int count, const char* const* directories);

}  // extern "C"
