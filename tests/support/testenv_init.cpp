// Linked into every test binary: before main() runs, sets the variables that
// tell tests (and the programs they start) where the build put its programs,
// libraries and sources. A value already in the environment wins.
#include <cstdlib>

namespace {

struct TestEnvInit {
  TestEnvInit() {
    setenv("QRX_BIN_DIR", QRX_TESTENV_BUILD_DIR "/bin", 0);
    setenv("QRX_LIB_DIR", QRX_TESTENV_BUILD_DIR "/lib", 0);
    setenv("QRX_BUILD_DIR", QRX_TESTENV_BUILD_DIR, 0);
    setenv("QRX_SOURCE_DIR", QRX_TESTENV_SOURCE_DIR, 0);
  }
} const init;

}  // namespace
