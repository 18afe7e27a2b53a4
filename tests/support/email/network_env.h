// A test program's private network namespace (see EnterPrivateNetwork),
// entered by a global test environment before any test starts threads.
#pragma once

#include <string>

namespace qrx::test {

// Registers the environment; call once, at static initialisation. With a
// `workPrefix` the environment also gives the program a fresh work directory
// (QRX_TMP_DIR) under /tmp, removed when the tests are done.
void UsePrivateNetwork(const char* workPrefix = nullptr);
// Why the namespace could not be entered ("" when it was).
const std::string& NoPrivateNetwork();

}  // namespace qrx::test
