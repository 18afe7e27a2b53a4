// Arming the fault-call preload library (fault_call_shim.cpp) for the server
// a test home starts. The test programs that include this are given the
// library's path as FAULT_CALL_SHIM by their build.
#pragma once

#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {

// The server of `home` runs with the library, and its fault slot `slot`
// ("", "_2" or "_3") does `action` on the nth call (0: every one) among
// `calls` whose file name holds `name`.
inline void ArmFault(LauncherHome& home, const std::string& calls, const std::string& name,
                     const std::string& action, int nth = 1, const std::string& slot = "") {
  home.SetEnv("LD_PRELOAD", FAULT_CALL_SHIM);
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_FAULT_CALLS" + slot, calls);
  home.SetEnv("QRX_TEST_FAULT_NAME" + slot, name);
  home.SetEnv("QRX_TEST_FAULT_ACTION" + slot, action);
  home.SetEnv("QRX_TEST_FAULT_NTH" + slot, std::to_string(nth));
}

}  // namespace qrx::test
