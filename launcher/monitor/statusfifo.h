// The status server over named pipes: a local monitor writes 24-byte requests
// into <home>/data/LSTATUS_FIFO and gets the 124-byte run statistics (host
// order) in its own FIFO of that folder. Kept for a server that starts it;
// the event server does not. Only the server's user may ask: the folder is
// made 0700 and the FIFO 0600, and a reply is written only into a FIFO named
// by a plain name in that folder, never through a symbolic link.
// Threads: TavrStatPipeProc is a thread of its own; it ends when the stop
// flag is set.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// One request (24 bytes, host order).
struct StatusFifoRequest {
  char szName[20];   // the client's reply FIFO in the FIFO folder
  int32_t nCommand;  // 1 status, 2 the client ends
};
static_assert(sizeof(StatusFifoRequest) == 24, "status FIFO request is 24 bytes");

// Serves status requests until the stop flag is set; returns 0, or -1 when
// the FIFO could not be made or opened.
int TavrStatPipeProc();

// Makes the FIFO `name` (with the process id appended when withPid) in
// <home>/data, which is made when missing, with the given mode (set with
// chmod, whatever the umask); its path goes to *path. 0, or -1 on failure.
int makeFifo(const char* name, std::string* path, unsigned mode, int withPid);

}  // extern "C"
