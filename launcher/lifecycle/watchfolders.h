// The folders that file-triggered watches wait on. A folder that does not
// exist or that the server cannot read would leave its watch idle with no
// word why, so start-up names each such folder (standard error, the report
// log's start-up block, the message log), and the main loop says once more
// when it appears or becomes readable. A folder whose watch deletes its
// inputs is named at start-up too when the server cannot delete from it.
#pragma once

#include <string>
#include <vector>

namespace qrx::launcher {

// Why the server cannot watch dir ("" when it can): missing, not a folder,
// or not readable and searchable by this process.
std::string WatchFolderProblem(const std::string& dir);

// Start-up: finds the watched folders of the loaded watches and reports
// those with a problem. Returns how many distinct folders the watches wait
// on (the status record's count of watched folders). Main thread only,
// after the watches are loaded.
int CheckWatchFolders();

// Notes every watch's map, input folders and other input files for the
// opener of logs (sysio/logopen.h), which never writes a log into them.
// Main thread, once the watches are read.
void NoteWatchFilesForLogs();

// Main loop: looks at the folders reported at start-up again (at most every
// couple of seconds) and reports each one once it can be watched.
void RecheckWatchFolders();

}  // namespace qrx::launcher
