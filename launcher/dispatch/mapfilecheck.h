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

// Why the map file at path is refused (the opener for outside-named files
// would not take it, or it cannot be opened, with the system's reason), or
// an empty text when it may be read. The file is opened without waiting for
// a writer.
std::string MapFileProblem(const char* path);

}  // namespace qrx::launcher
