// The check a watch's map file passes before the engine is asked to read it
// at start-up: the engine opens a map as a plain file and reads it to its
// end, so a named pipe would hold start-up until someone wrote to it, and a
// directory or device is no map either.
// Threads: any.
#pragma once

#include <string>

namespace qrx::launcher {

// Why the map file at path is refused (not a regular file, or it cannot be
// opened, with the system's reason), or an empty text when it is a regular
// file. The file is opened without waiting for a writer.
std::string MapFileProblem(const char* path);

}  // namespace qrx::launcher
