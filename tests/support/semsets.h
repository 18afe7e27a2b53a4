// Finding the server's process semaphore sets from a test: they have no key,
// and each is named by its id file .tavrSem<project> in the temporary
// folder, as the runtime writes it ("<set id> <ready time>\n").
#pragma once

#include <string>

namespace qrx::test {

// The set of project (711..715) that dir (as a QRX_TMP_DIR) names in its id
// file, while that set exists; else -1.
int PublishedSemaphoreSet(const std::string& dir, int project);

}  // namespace qrx::test
