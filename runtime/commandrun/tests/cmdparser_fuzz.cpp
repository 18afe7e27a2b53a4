// libFuzzer entry for the command parser: the input is a command string of
// stated length (so any byte may occur), parsed as a string and as a
// command file's contents. Built only with clang (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/commandrun/cmdparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int inFile = 0; inFile < 2; ++inFile) {
    RunRequest req{};
    ParseArgsN(reinterpret_cast<const char*>(data), size, &req, inFile);
    bool documented = req.wError == 0 || (req.wError >= 55 && req.wError <= 77 &&
                                          req.wError != 58 && req.wError != 67 &&
                                          req.wError != 69 && req.wError != 73 &&
                                          req.wError != 75 && req.wError != 76);
    if (!documented) std::abort();
    FreeRunRequest(&req);
  }
  return 0;
}
