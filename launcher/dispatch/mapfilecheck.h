// The check a watch's map file passes before the engine is asked to read it
// at start-up: the engine opens a map as a plain file and reads it to its
// end, so a named pipe would hold start-up until someone wrote to it, and a
// directory or device is no map either. A map runs commands and writes
// files, so it is taken as any outside-named file is (sysio/opener.h): no
// link followed, and only a file of the server's user that others cannot
// write.
// Threads: any.
#pragma once

#include <string>

namespace qrx::launcher {

// Why the map file at path is refused, or an empty text when the opener
// takes it or it cannot be opened at all (the engine then reports that in
// its own words). The file is opened without waiting for a writer.
std::string MapFileProblem(const char* path);

}  // namespace qrx::launcher
