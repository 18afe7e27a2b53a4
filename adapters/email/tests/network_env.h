// A test program's private network namespace (see EnterPrivateNetwork),
// entered by a global test environment before any test starts threads.
#pragma once

#include <string>

namespace qrx::test {

// Registers the environment; call once, at static initialisation.
void UsePrivateNetwork();
// Why the namespace could not be entered ("" when it was).
const std::string& NoPrivateNetwork();

}  // namespace qrx::test
