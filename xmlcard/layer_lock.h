// The layer's one process-wide lock. It guards every lazy creation (bridge,
// document handler, cards, transcoders, cached names) and nothing else; it
// is not recursive, so a holder never takes it again.
#pragma once

namespace xmlcard {

int lockLayer();    // 0 on success
int unlockLayer();  // 0 on success

// Starts the XML library once for the process (idempotent, thread-safe);
// false when the library could not be started.
bool ensureLibraryStarted();
// Stops it again when it was started by ensureLibraryStarted. While bridges
// or document handlers still hold the library's objects the stop waits for
// the last of them (a map or instance ended after the library would
// otherwise free into a library that is gone).
bool stopLibrary();
void libraryUserMade();
void libraryUserGone();

}  // namespace xmlcard
